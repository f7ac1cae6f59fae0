#pragma once

#include "config.h"
#include "core/json.h"
#include "providers.h"
#include "router.h"
#include "storage.h"

#include <QHash>
#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QObject>
#include <QSet>
#include <QSslConfiguration>
#include <QTimer>

#include <functional>
#include <memory>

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
    // Starts listening. Returns the port; throws std::runtime_error when it cannot listen.
    quint16 listen(const QSslConfiguration& tls);
    // Closes every connection ("going away") and stops listening.
    void shutdown();

    // Called by a messenger integration once the user confirmed `phone` for `address`.
    void confirmPhoneByLink(const QString& address, const QString& phone, const QString& via);

    const ServerConfig& config() const { return _config; }
    // The origin clients sign at login; set once the port is known when it follows the port.
    void setOrigin(const QString& origin) { _config.origin = origin; }
    int connectionCount() const { return int(_sessions.size()); }

private:
    friend class Session;

    void _onWebSocket();
    void _closed(Session* session);
    void _version(const QHttpServerRequest& request, QTcpSocket* socket) const;
    void _loggedIn(Session* session);
    bool _takeLookupBudget(const QString& address, int count);
    void _queueForWake(const QString& to, const Json& frame);

    struct Budget {
        double tokens = 0;
        qint64 atMs = 0;
    };
    struct Waiting {
        Json frame;
        qint64 expiresAtMs = 0;
    };

    ServerConfig _config;
    Storage& _storage;
    Router& _router;
    CodeSender& _codes;
    PushProvider& _push;
    QList<LinkChannel*> _links;
    HttpFront _http;
    QSet<Session*> _sessions;
    QHash<QString, Budget> _lookupBudgets;
    QHash<QString, QList<Waiting>> _waiting; // envelopes for devices woken by push
    QTimer _purge;
    bool _stopping = false;
};

// One client connection: login, then one frame at a time.
class Session : public QObject, public Device {
    Q_OBJECT

public:
    Session(SignalingServer& server, std::unique_ptr<QWebSocket> socket);
    ~Session() override;

    const QString& address() const override { return _address; }
    void deliver(const Json& frame) override { send(frame); }
    void send(const Json& frame);
    void close(int code, const QString& reason);
    bool loggedIn() const { return _loggedIn; }

private:
    void _onText(const QString& text);
    void _onAuth(const Json& frame);
    void _handle(const std::string& type, const Json& frame);
    void _error(const QString& code, const QString& message);
    void _envelope(const Json& frame);
    void _watch(const Json& frame);
    void _lookup(const Json& frame);
    void _vaultPut(const Json& frame);
    void _phoneRequest(const Json& frame);
    void _phoneConfirm(const Json& frame);
    void _phoneLink(const Json& frame);
    void _pushToken(const Json& frame);
    void _pushTest();
    void _sendTurn();
    bool _takeFrameBudget();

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
    double _frameTokens = 0;
    qint64 _frameTokensAtMs = 0;
    std::optional<QString> _lastPushToken;
};

} // namespace tarvelo::server
