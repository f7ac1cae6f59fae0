#include "signaling_server.h"

#include "async/detach.h"
#include "core/crypto/identity.h"
#include "core/time.h"
#include "phone_codes.h"
#include "session.h"
#include "tls_tickets.h"
#include "wire/phone.h"
#include "wire/server_frames.h"

#include <QFile>
#include <QSslSocket>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QTcpServer>
#include <QUrlQuery>
#include <QWebSocket>

#include <malloc.h>

namespace tarvelo::server {

namespace {

constexpr int listenBacklog = 4096;
// After a wave of departures, freed memory is given back once things are quiet this long.
constexpr int trimDelayMs = 2000;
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
    _http.version = [this](const QHttpServerRequest& request, QTcpSocket* socket) { _version(request, socket); };
    QObject::connect(&_http, &QAbstractHttpServer::newWebSocketConnection, this, &SignalingServer::_onWebSocket);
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
}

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
    auto port = _config.port;
    const auto addresses = _config.listen.isEmpty() ? QList<QHostAddress>{QHostAddress::Any} : _config.listen;
    for (const auto& address : addresses) {
        auto listener = std::make_unique<TlsListener>(tls, limits);
        // A restart brings every client back at once; the kernel holds them until accepted.
        listener->setListenBacklogSize(listenBacklog);
        if (!listener->listen(address, port)) {
            // The IPv6 loopback of a development server is a convenience, not a need.
            if (address == QHostAddress::LocalHostIPv6 && !_listeners.isEmpty())
                continue;
            throw std::runtime_error(("cannot listen on " + address.toString() + " port " + QString::number(port)
                                      + ": " + listener->errorString())
                                         .toStdString());
        }
        port = listener->serverPort();
        _listeners.append(listener.get());
        _http.bind(listener.release());
    }
    return port;
}

QList<QHostAddress> SignalingServer::listeningOn() const
{
    QList<QHostAddress> addresses;
    for (const auto* listener : _listeners)
        addresses << listener->serverAddress();
    return addresses;
}

QSslSocket* SignalingServer::_loggedInSocket(const QWebSocket& socket)
{
    for (auto* listener : _listeners)
        if (auto* tls = listener->loggedIn(socket.peerAddress(), socket.peerPort()))
            return tls;
    return nullptr;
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
    for (auto* listener : _listeners)
        listener->close();
    for (auto* session : QSet<Session*>(_sessions))
        session->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("server stopping"));
}

void SignalingServer::_onWebSocket()
{
    while (_http.hasPendingWebSocketConnections()) {
        auto socket = _http.nextPendingWebSocketConnection();
        if (!socket)
            continue;
        Admission admission;
        QPointer<QSslSocket> tls;
        for (auto* listener : _listeners) {
            if (auto* under = listener->socketOf(socket->peerAddress(), socket->peerPort())) {
                tls = under;
                admission = listener->upgraded(socket->peerAddress(), socket->peerPort());
            }
        }
        if (_stopping || socket->requestUrl().path() != QLatin1String("/ws")) {
            _endedPreLogin(socket->peerAddress(), socket->peerPort());
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("not found"));
            socket.release()->deleteLater();
            if (tls)
                tls->deleteLater();
            continue;
        }
        auto* session = new Session(*this, std::move(socket), tls, admission);
        _sessions.insert(session);
    }
}

void SignalingServer::_endedPreLogin(const QHostAddress& address, quint16 port)
{
    for (auto* listener : _listeners)
        listener->ended(address, port);
}

void SignalingServer::_closed(Session* session)
{
    if (!_sessions.remove(session))
        return;
    if (!session->_loggedIn)
        _endedPreLogin(session->_peerAddress, session->_peerPort);
    // A bus that cannot forget the device now lets its lease run out instead.
    tarvelo::detach(_router.detach(session));
    session->_release();
    _trimSoon();
}

QCoro::Task<> SignalingServer::_loggedIn(Session* session)
{
    co_await _router.attach(session);
    if (session->_closed) {
        // It left while the router took it in; the detach that ran then may have come first.
        co_await _router.detach(session);
        co_return;
    }
    const auto held = co_await _router.takeHeld(session->address());
    for (const auto& frame : held)
        session->send(frame);
}

bool HttpFront::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    for (const auto& [name, value] : request.headers())
        if (name.compare("upgrade", Qt::CaseInsensitive) == 0 && value.trimmed().compare("websocket", Qt::CaseInsensitive) == 0)
            return true; // Qt 6.4 hands an accepted upgrade to newWebSocketConnection
    if (request.url().path() == QLatin1String("/version") && request.method() == QHttpServerRequest::Method::Get
        && version) {
        version(request, socket);
        return true;
    }
    missingHandler(request, socket);
    return true;
}

void HttpFront::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    makeResponder(request, socket).write(QHttpServerResponder::StatusCode::NotFound);
}

void SignalingServer::_version(const QHttpServerRequest& request, QTcpSocket* socket) const
{
    auto responder = HttpFront::makeResponderFor(request, socket);
    const auto platform = QUrlQuery(request.url()).queryItemValue(QStringLiteral("platform"));
    Json document = Json::object();
    QFile file(_config.versionFile);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            qWarning().noquote() << "cannot read the version document" << _config.versionFile;
            responder.write(QHttpServerResponder::StatusCode::InternalServerError);
            return;
        }
        const auto all = Json::parse(file.readAll().toStdString(), nullptr, false);
        if (all.is_discarded() || !all.is_object()) {
            qWarning().noquote() << "the version document" << _config.versionFile << "is not a JSON object";
            responder.write(QHttpServerResponder::StatusCode::InternalServerError);
            return;
        }
        const auto key = platform.toStdString();
        if (!key.empty() && all.contains(key) && all[key].is_object())
            document = all[key];
        else if (all.contains("default") && all["default"].is_object())
            document = all["default"];
    }
    responder.write(QByteArray::fromStdString(document.dump()),
                    {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}});
}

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
