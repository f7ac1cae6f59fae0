#pragma once

#include "config.h"
#include "core/json.h"
#include "listener.h"
#include "providers.h"
#include "router.h"
#include "storage.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSslConfiguration>
#include <QTimer>

#include <QCoroTask>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::server {

class Connection;
class Session;
namespace http {
struct Request;
}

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

    void _onWebSocket(Connection& connection, const http::Request& request);
    std::string _onRequest(const http::Request& request) const;
    void _closed(Session* session);
    std::string _version(const http::Request& request) const;
    QCoro::Task<> _loggedIn(Session* session);
    QCoro::Task<> _purgeExpired();
    void _trimSoon();


    ServerConfig _config;
    Storage& _storage;
    Router& _router;
    CodeSender& _codes;
    PushProvider& _push;
    QList<LinkChannel*> _links;
    std::vector<std::unique_ptr<TlsListener>> _listeners;
    QSet<Session*> _sessions;
    QTimer _purge;
    QTimer _trim; // gives freed connection memory back to the system after a wave of departures
    qint64 _trimPendingSinceMs = 0;
    QByteArray _codeKey; // HMAC key of the one-time code hashes
    bool _stopping = false;
};

} // namespace tarvelo::server
