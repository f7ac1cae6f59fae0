#include "signaling_server.h"

#include "async/detach.h"
#include "connection.h"
#include "core/crypto/identity.h"
#include "core/time.h"
#include "http_upgrade.h"
#include "phone_codes.h"
#include "session.h"
#include "tls_stream.h"
#include "tls_tickets.h"
#include "wire/phone.h"
#include "wire/server_frames.h"

#include <QFile>

#include <csignal>

#include <malloc.h>
#include <signal.h>

namespace tarvelo::server {

namespace {

// An upper wish only: the kernel caps the backlog at its own limit.
constexpr int listenBacklog = 4096;
// After a wave of departures, freed memory is given back once things are quiet this long.
constexpr int trimDelayMs = 2000;
// Bounds how long a steady trickle of departures can keep pushing the trim back; see _trimSoon.
constexpr qint64 trimMaxDelayMs = 30000;

} // namespace

SignalingServer::SignalingServer(ServerConfig config, Storage& storage, Router& router, CodeSender& codes,
                                 PushProvider& push, QObject* parent)
    : QObject(parent), _config(std::move(config)), _storage(storage), _router(router), _codes(codes), _push(push)
{
    ensureSodium();
    _codeKey = loadCodeKey(_config.codeKeyFile);
    setTicketSecret(_codeKey);
    _trim.setSingleShot(true);
    _trim.setInterval(trimDelayMs);
    // glibc keeps freed heap pages of a process; thousands of connections that came and went
    // leave most of them free but scattered, so they are handed back explicitly.
    QObject::connect(&_trim, &QTimer::timeout, this, [] { malloc_trim(0); });
    _purge.setInterval(60000);
    QObject::connect(&_purge, &QTimer::timeout, this, [this] { tarvelo::detach(_purgeExpired()); });
    _purge.start();
}

QCoro::Task<> SignalingServer::_purgeExpired()
{
    try {
        co_await _storage.purge(wallClockMs());
    } catch (const StoreError& error) {
        qWarning().noquote() << error.what();
    }
    _router.purge(wallClockMs());
}

SignalingServer::~SignalingServer()
{
    _stopping = true;
    for (auto* session : std::exchange(_sessions, {})) {
        tarvelo::detach(_router.detach(session));
        delete session;
    }
    _listeners.clear(); // with the connections still in their handshake
}

// The pointer is stored and never deleted here, so the channel must outlive its use by sessions.
// Clients learn the channel names in the ready frame at login; one added later is unknown to those
// already logged in, although _phoneLink would find it.
void SignalingServer::addLinkChannel(LinkChannel* channel)
{
    _links.append(channel);
}

quint16 SignalingServer::listen(const QSslConfiguration& tls)
{
    ListenerLimits limits;
    limits.preLoginTotal = _config.preLoginMax;
    limits.perAddressBurst = _config.preLoginPerAddress;
    limits.perAddressPerSecond = _config.preLoginPerAddressPerSecond;
    limits.handshakeTimeout = std::chrono::seconds(_config.handshakeTimeoutSeconds);
    limits.proxyProtocol = _config.proxyProtocol;
    // OpenSSL writes to the sockets with write(2): a peer gone meanwhile must be an error to
    // handle, not a SIGPIPE that ends the process (the executable ignores it too; tests and
    // benches that run the server in their own process may not).
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
        std::signal(SIGPIPE, SIG_IGN);
    const auto context = makeServerContext(tls);
    const TlsListener::Handlers handlers{
        [this](Connection& connection, const http::Request& request) { _onWebSocket(connection, request); },
        [this](const http::Request& request) { return _onRequest(request); },
    };
    auto port = _config.port;
    const auto addresses = _config.listen.isEmpty() ? QList<QHostAddress>{QHostAddress::Any} : _config.listen;
    for (const auto& address : addresses) {
        auto listener = std::make_unique<TlsListener>(context, limits, handlers);
        // A restart brings every client back at once; the kernel holds them until accepted.
        listener->setListenBacklogSize(listenBacklog);
        if (!listener->listen(address, port)) {
            // The IPv6 loopback of a development server is a convenience, not a need.
            if (address == QHostAddress::LocalHostIPv6 && !_listeners.empty())
                continue;
            throw std::runtime_error(("cannot listen on " + address.toString() + " port " + QString::number(port)
                                      + ": " + listener->errorString())
                                         .toStdString());
        }
        port = listener->serverPort();
        _listeners.push_back(std::move(listener));
    }
    return port;
}

QList<QHostAddress> SignalingServer::listeningOn() const
{
    QList<QHostAddress> addresses;
    for (const auto& listener : _listeners)
        addresses << listener->serverAddress();
    return addresses;
}

void SignalingServer::_trimSoon()
{
    // Once departures pause; while they go on without a pause, still every trimMaxDelayMs.
    if (_trim.isActive() && steadyClockMs() - _trimPendingSinceMs >= trimMaxDelayMs)
        return;
    if (!_trim.isActive())
        _trimPendingSinceMs = steadyClockMs();
    _trim.start();
}

void SignalingServer::shutdown()
{
    _stopping = true;
    for (const auto& listener : _listeners)
        listener->close();
    for (auto* session : QSet<Session*>(_sessions))
        session->close(ws::closeGoingAway, QStringLiteral("server stopping"));
}

void SignalingServer::_onWebSocket(Connection& connection, const http::Request& request)
{
    if (_stopping || request.path != "/ws") {
        connection.close(ws::closePolicyViolated, "not found");
        return;
    }
    connection.setParent(nullptr);
    auto* session = new Session(*this, std::unique_ptr<Connection>(&connection));
    _sessions.insert(session);
}

std::string SignalingServer::_onRequest(const http::Request& request) const
{
    if (request.path == "/version" && request.method == "GET")
        return _version(request);
    return http::response(404, "Not Found");
}

// May be called twice for one session: _drop aborts the socket, whose disconnected signal can lead
// here, and then calls this itself. Removal from the set lets the first call alone do the work.
// The detach is started before _release, which may schedule the session's deletion.
void SignalingServer::_closed(Session* session)
{
    if (!_sessions.remove(session))
        return;
    // A bus that cannot forget the device now lets its lease run out instead.
    tarvelo::detach(_router.detach(session));
    session->_release();
    _trimSoon();
}

// Last step of a login, after the ready frame has gone out, so nothing relayed reaches the client
// ahead of that frame.
QCoro::Task<> SignalingServer::_loggedIn(Session* session)
{
    co_await _router.attach(session);
    if (session->_closed) {
        // It left while the router took it in; the detach that ran then may have come first.
        co_await _router.detach(session);
        co_return;
    }
    // Held frames are fetched after attaching: from then on new envelopes find this device
    // directly, and what was put on hold earlier, such as the call offer that woke the phone, is
    // picked up here. A session that closed during the attach returned above and leaves the held
    // frames where they are.
    const auto held = co_await _router.takeHeld(session->address());
    for (const auto& frame : held)
        session->send(frame);
}

std::string SignalingServer::_version(const http::Request& request) const
{
    const auto serverError = [] { return http::response(500, "Internal Server Error"); };
    const auto platform = request.queryItem("platform");
    Json document = Json::object();
    QFile file(_config.versionFile);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            qWarning().noquote() << "cannot read the version document" << _config.versionFile;
            return serverError();
        }
        const auto all = Json::parse(file.readAll().toStdString(), nullptr, false);
        if (all.is_discarded() || !all.is_object()) {
            qWarning().noquote() << "the version document" << _config.versionFile << "is not a JSON object";
            return serverError();
        }
        if (!platform.empty() && all.contains(platform) && all[platform].is_object())
            document = all[platform];
        else if (all.contains("default") && all["default"].is_object())
            document = all["default"];
    }
    return http::response(200, "OK", {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                          document.dump());
}

// Binds a number that was confirmed outside any session, then tells the identity's connected
// devices. The binding comes first, so no device hears of one the store refused. A number that
// does not normalize is ignored, and a store failure is only logged: the caller learns of neither.
// There is no originating session, hence the nullptr.
QCoro::Task<> SignalingServer::confirmPhoneByLink(const QString& address, const QString& phone, const QString& via)
{
    const auto normalized = normalizePhone(phone);
    if (!normalized)
        co_return;
    try {
        co_await _storage.bindPhone(*normalized, address);
        co_await _router.deliver(address, wire::phoneBoundFrame(normalized->toStdString(), via.toStdString()), nullptr);
    } catch (const StoreError& error) {
        qWarning().noquote() << error.what();
    }
}

} // namespace tarvelo::server
