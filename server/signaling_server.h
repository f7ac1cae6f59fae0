#pragma once

#include "config.h"
#include "core/json.h"
#include "listener.h"
#include "providers.h"
#include "router.h"
#include "storage.h"

#include <QHash>
#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QObject>
#include <QPointer>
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
    void _endedPreLogin(const QHostAddress& address, quint16 port);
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

} // namespace tarvelo::server
