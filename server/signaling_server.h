#pragma once

#include "config.h"
#include "core/json.h"
#include "listener.h"
#include "providers.h"
#include "router.h"
#include "storage.h"
#include "token_bucket.h"

#include <QHash>
#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QSet>
#include <QSslConfiguration>
#include <QTimer>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <string_view>

class QWebSocket;

namespace tarvelo::server {

class Session;

// The HTTP side of the port: "GET /version"; WebSocket upgrades are left to the WebSocket side.
class HttpFront : public QAbstractHttpServer {
public:
    std::function<void(const QHttpServerRequest&, QTcpSocket*)> version;
    static QHttpServerResponder makeResponderFor(const QHttpServerRequest& request, QTcpSocket* socket)
    {
        return makeResponder(request, socket);
    }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;
};

// The signaling server: one TLS port with the WebSocket protocol on "/ws" and the version
// document on "/version". Storage, routing, code delivery and push are given from outside.
class SignalingServer : public QObject {
    Q_OBJECT

public:
    SignalingServer(ServerConfig config, Storage& storage, Router& router, CodeSender& codes,
                    PushProvider& push, QObject* parent = nullptr);
    ~SignalingServer() override;

    // Registers a messenger integration; "verifyVia" lists it from then on.
    void addLinkChannel(LinkChannel* channel);
    // Starts listening on every configured address (one port). Returns the port; throws
    // std::runtime_error when it cannot listen.
    quint16 listen(const QSslConfiguration& tls);
    QList<QHostAddress> listeningOn() const;
    // Closes every connection ("going away") and stops listening.
    void shutdown();

    // Called by a messenger integration once the user confirmed `phone` for `address`.
    QCoro::Task<> confirmPhoneByLink(const QString& address, const QString& phone, const QString& via);

    const ServerConfig& config() const { return _config; }
    // The origin clients sign at login; set once the port is known when it follows the port.
    void setOrigin(const QString& origin) { _config.origin = origin; }
    int connectionCount() const { return int(_sessions.size()); }

private:
    friend class Session;

    void _onWebSocket();
    void _closed(Session* session);
    void _version(const QHttpServerRequest& request, QTcpSocket* socket) const;
    QCoro::Task<> _loggedIn(Session* session);
    QCoro::Task<> _purgeExpired();
    QSslSocket* _loggedInSocket(const QWebSocket& socket);
    void _trimSoon();


    ServerConfig _config;
    Storage& _storage;
    Router& _router;
    CodeSender& _codes;
    PushProvider& _push;
    QList<LinkChannel*> _links;
    HttpFront _http;
    QList<TlsListener*> _listeners; // owned by _http
    QSet<Session*> _sessions;
    QTimer _purge;
    QTimer _trim; // gives freed connection memory back to the system after a wave of departures
    qint64 _trimPendingSinceMs = 0;
    QByteArray _codeKey; // HMAC key of the one-time code hashes
    bool _stopping = false;
};

// One client connection: login, then one frame at a time.
class Session : public QObject, public Device {
    Q_OBJECT
    friend class SignalingServer;

public:
    Session(SignalingServer& server, std::unique_ptr<QWebSocket> socket);
    ~Session() override;

    const QString& address() const override { return _address; }
    bool deliver(const Json& frame) override { return send(frame); }
    // Queues the frame; false (and the connection is dropped) when the peer lets too much wait.
    bool send(const Json& frame);
    void close(int code, const QString& reason);
    bool loggedIn() const { return _loggedIn; }

private:
    // Frames are handled one at a time in the order they came; one may wait for the store or
    // the bus while later ones queue up behind it.
    void _onText(const QString& text);
    QCoro::Task<> _drain();
    QCoro::Task<> _process(const QString& text);
    QCoro::Task<> _onAuth(const Json& frame);
    // Hands a frame to its request's handler. A handler's reader throws FormatError for a frame
    // that is not what its type needs; the answer is a "bad-frame" error with the reader's text.
    QCoro::Task<> _handle(std::string_view type, const Json& frame);
    void _error(const char* code, const std::string& message);
    struct Route {
        const char* type;
        QCoro::Task<> (Session::*handle)(const Json& frame);
    };
    QCoro::Task<> _envelope(const Json& frame);
    QCoro::Task<> _ping(const Json& frame);
    QCoro::Task<> _watch(const Json& frame);
    QCoro::Task<> _lookup(const Json& frame);
    QCoro::Task<> _vaultGet(const Json& frame);
    QCoro::Task<> _vaultPut(const Json& frame);
    QCoro::Task<> _phoneRequest(const Json& frame);
    QCoro::Task<> _phoneConfirm(const Json& frame);
    QCoro::Task<> _phoneUnbind(const Json& frame);
    QCoro::Task<> _phoneLink(const Json& frame);
    QCoro::Task<> _pushToken(const Json& frame);
    QCoro::Task<> _pushTest(const Json& frame);
    // The server is done with this session: it is freed now, or once its frame has finished.
    void _release();
    void _sendTurn();
    void _drop(const char* why);
    qint64 _queuedBytes() const;
    QString _peerForLog() const;

    SignalingServer& _server;
    std::unique_ptr<QWebSocket> _socket;
    QString _peer;
    QString _nonce;
    QString _address;
    QString _boxAddress;
    bool _loggedIn = false;
    bool _closed = false;
    QTimer _loginDeadline;
    QTimer _turnRefresh;
    QPointer<QSslSocket> _tls; // the connection under the WebSocket, known from login on
    TokenBucket _frames;
    TokenBucket _watches;
    std::optional<QString> _lastPushToken;
    QQueue<QString> _inbox;
    qint64 _inboxBytes = 0;
    bool _busy = false;
    bool _released = false;
};

} // namespace tarvelo::server
