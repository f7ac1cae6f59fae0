/*
 * Runs a signaling server: TLS listeners hand WebSocket upgrades to the server, which wraps each
 * accepted one in a Session, and a small HTTP front answers version queries. A session sends a
 * nonce, checks the client's signature over it, and from then on passes requests through a route
 * table to handlers for envelopes, presence, phone binding, vaults and push. Incoming text is
 * queued and handled one frame at a time, so a handler may suspend on the store or router without
 * a later frame overtaking it. After every suspension the peer may be gone; the _closed flag
 * tells. Teardown goes through SignalingServer::_closed, which detaches the session from the
 * router before releasing it, and a session still busy with a frame is deleted once its queue loop
 * ends.
 */
#include "signaling_server.h"

#include "async/detach.h"
#include "core/codec.h"
#include "core/crypto/identity.h"
#include "core/errors.h"
#include "turn.h"
#include "wire/client_frames.h"
#include "wire/phone.h"
#include "wire/server_frames.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QTcpServer>

#include <QUrlQuery>
#include <QWebSocket>

#include <sodium.h>

#include <malloc.h>

#include <algorithm>

namespace tarvelo::server {

namespace {

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// The argument counts the random bytes drawn, not the characters returned; the encoded text is
// longer.
QString randomText(size_t bytes)
{
    Bytes data(bytes);
    randombytes_buf(data.data(), data.size());
    return QString::fromStdString(b64(data));
}

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

// Keyed with the server's code key, so that a copy of the database alone does not give the
// codes away (six digits are tried in a moment).
QByteArray codeHash(const QByteArray& key, const QByteArray& salt, const QString& address, const QString& phone,
                    const QString& code)
{
    // Address and phone are part of the hashed text, so a code issued to one identity for one
    // number matches for no other pair. The salt needs no separator because _phoneRequest always
    // makes it 16 bytes long.
    const auto text = salt + address.toUtf8() + '|' + phone.toUtf8() + '|' + code.toUtf8();
    QByteArray mac(crypto_auth_hmacsha256_BYTES, Qt::Uninitialized);
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.constData()), size_t(key.size()));
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(text.constData()),
                                  size_t(text.size()));
    crypto_auth_hmacsha256_final(&state, reinterpret_cast<unsigned char*>(mac.data()));
    return mac;
}

// A key file must have exactly this length; loadCodeKey refuses to start with any other.
constexpr size_t codeKeyBytes = 32;

// The code key from its file, created (owner only) on the first start. Without a file name
// (an embedded server) the key lives as long as the process.
QByteArray loadCodeKey(const QString& path)
{
    QByteArray key(codeKeyBytes, Qt::Uninitialized);
    if (path.isEmpty()) {
        // With a key that lives only in memory, codes that are pending in a lasting store stop
        // matching after a restart, since their hashes were made with the old key.
        randombytes_buf(key.data(), size_t(key.size()));
        return key;
    }
    QFile file(path);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error(("cannot read the code key " + path).toStdString());
        key = file.readAll();
        // A file of the wrong length stops the start instead of being replaced: a new key would
        // silently invalidate the pending codes hashed with the right one.
        if (size_t(key.size()) != codeKeyBytes)
            throw std::runtime_error(("the code key " + path + " is not " + QString::number(codeKeyBytes)
                                      + " bytes long").toStdString());
        return key;
    }
    randombytes_buf(key.data(), size_t(key.size()));
    // NewOnly makes the open fail if the file appeared after the exists() check, so two servers
    // starting together cannot overwrite each other's key. The flush brings a write error out
    // here, before any code is hashed with a key that never reached the file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(key) != key.size() || !file.flush())
        throw std::runtime_error(("cannot write the code key " + path).toStdString());
    return key;
}

// Before login only "auth" is possible; a few hundred bytes are all it needs.
constexpr quint64 preLoginMessageBytes = 4096;
// An upper wish only: the kernel caps the backlog at its own limit.
constexpr int listenBacklog = 4096;
// After a wave of departures, freed memory is given back once things are quiet this long.
constexpr int trimDelayMs = 2000;
// Bounds how long a steady trickle of departures can keep pushing the trim back; see _trimSoon.
constexpr qint64 trimMaxDelayMs = 30000;

// These texts are for the user to read; the error code sent beside them is what a client can tell
// cases apart by.
const char* const unknownFrameText = "Неизвестный запрос";
const char* const rateLimitedText = "Слишком много запросов, попробуйте позже";
const char* const serverErrorText = "Ошибка сервера";
const char* const badPhoneText = "Такого номера не бывает";

} // namespace

// Refills lazily, from the time passed since the last call, so no timer is needed. A bucket never
// used (atMs is 0) starts full. With capacity 10 and 2 tokens per second, an empty bucket asked
// 1500 ms later holds 3 tokens: a take of 1 succeeds and leaves 2, while a take of 4 is refused
// and leaves all 3.
bool TokenBucket::take(double capacity, double perSecond, qint64 now, double count)
{
    if (atMs == 0)
        tokens = capacity;
    else
        tokens = std::min(capacity, tokens + double(now - atMs) * perSecond / 1000.0);
    // The time moves on even when the take is refused, because the refill for that span is already
    // in tokens; keeping the old time would credit it twice.
    atMs = now;
    if (tokens < count)
        return false;
    tokens -= count;
    return true;
}

SignalingServer::SignalingServer(ServerConfig config, Storage& storage, Router& router, CodeSender& codes,
                                 PushProvider& push, QObject* parent)
    : QObject(parent), _config(std::move(config)), _storage(storage), _router(router), _codes(codes), _push(push)
{
    // Must come before loadCodeKey, which may draw the key from libsodium's random generator.
    ensureSodium();
    _codeKey = loadCodeKey(_config.codeKeyFile);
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

// Runs detached from a timer, with nobody to receive an exception, so a store failure is logged
// here. The router is purged even then, and the next tick tries the store again.
QCoro::Task<> SignalingServer::_purgeExpired()
{
    try {
        co_await _storage.purge(nowMs());
    } catch (const StoreError& error) {
        qWarning().noquote() << error.what();
    }
    _router.purge(nowMs());
}

// The set is emptied before the loop, so a _closed call that arrives during teardown finds nothing
// to remove and returns. Sessions are children of this object, but they are deleted here, while
// the server's members still exist, rather than later by the QObject destructor. The router is
// still called, so it must outlive the server.
SignalingServer::~SignalingServer()
{
    _stopping = true;
    for (auto* session : std::exchange(_sessions, {})) {
        tarvelo::detach(_router.detach(session));
        delete session;
    }
}

// The pointer is stored and never deleted here, so the channel must outlive its use by sessions.
// Clients learn the channel names in the ready frame at login; one added later is unknown to those
// already logged in, although _phoneLink would find it.
void SignalingServer::addLinkChannel(LinkChannel* channel)
{
    _links.append(channel);
}

// Opens one listener per configured address, or one on all addresses if none is configured, and
// returns the port in use. Throws if a listener cannot be opened, apart from the loopback case
// below.
quint16 SignalingServer::listen(const QSslConfiguration& tls)
{
    const ListenerLimits limits{_config.preLoginMax, _config.preLoginPerAddress,
                                std::chrono::seconds(_config.handshakeTimeoutSeconds)};
    auto port = _config.port;
    const auto addresses = _config.listen.isEmpty() ? QList<QHostAddress>{QHostAddress::Any} : _config.listen;
    for (const auto& address : addresses) {
        auto listener = std::make_unique<TlsListener>(tls, limits);
        // A restart brings every client back at once; the kernel holds them until accepted.
        listener->setListenBacklogSize(listenBacklog);
        // The exception for the IPv6 loopback holds only once another address is listening, so the
        // order of the list matters: with the loopback first, its failure stops the start.
        if (!listener->listen(address, port)) {
            // The IPv6 loopback of a development server is a convenience, not a need.
            if (address == QHostAddress::LocalHostIPv6 && !_listeners.isEmpty())
                continue;
            throw std::runtime_error(("cannot listen on " + address.toString() + " port " + QString::number(port)
                                      + ": " + listener->errorString())
                                         .toStdString());
        }
        // The port really bound is carried to the next address. With port 0 the system picks one
        // for the first listener, say 40123, and the others are then asked for 40123 as well, so
        // that one number serves all of them.
        port = listener->serverPort();
        _listeners.append(listener.get());
        // The HTTP server takes over ownership; _listeners keeps plain pointers for closing and
        // for looking up sockets.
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

// Finds the TLS socket beneath a WebSocket by the peer's address and port, as the WebSocket does
// not expose it. The result is null when no listener knows the pair, and _queuedBytes then counts
// the WebSocket's own buffer alone.
QSslSocket* SignalingServer::_loggedInSocket(const QWebSocket& socket)
{
    for (auto* listener : _listeners)
        if (auto* tls = listener->loggedIn(socket.peerAddress(), socket.peerPort()))
            return tls;
    return nullptr;
}

// Each call restarts the single-shot timer, so a trim waits for a quiet spell. With one departure
// a second, starting at 0 s, the timer is pushed back until the call at 30 s leaves it running;
// the start made at 29 s then fires at 31 s.
void SignalingServer::_trimSoon()
{
    // Once departures pause; while they go on without a pause, still every trimMaxDelayMs.
    if (_trim.isActive() && nowMs() - _trimPendingSinceMs >= trimMaxDelayMs)
        return;
    if (!_trim.isActive())
        _trimPendingSinceMs = nowMs();
    _trim.start();
}

// Sets _stopping first, so that upgrades still in the pipeline are turned away by _onWebSocket.
// The loop walks a copy because a closing session removes itself from _sessions. Nothing is
// deleted here: the event loop has to keep running for the close handshakes to finish and the
// sessions to leave through _closed.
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
    // One signal may stand for several waiting connections, hence the loop until none is left.
    while (_http.hasPendingWebSocketConnections()) {
        auto socket = _http.nextPendingWebSocketConnection();
        if (!socket)
            continue;
        // The WebSocket does not say which listener accepted it, so every listener is told.
        for (auto* listener : _listeners)
            listener->upgraded(socket->peerAddress(), socket->peerPort());
        if (_stopping || socket->requestUrl().path() != QLatin1String("/ws")) {
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("not found"));
            // Leaves the deletion to the event loop; otherwise the unique_ptr would destroy the
            // socket at the end of this pass, right after close() was called on it.
            socket.release()->deleteLater();
            continue;
        }
        auto* session = new Session(*this, std::move(socket));
        _sessions.insert(session);
    }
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

// Reports every request as handled. An upgrade gets no answer here whatever its path; _onWebSocket
// checks the path once the WebSocket exists.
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

// Reads the file on each request, so an edited document is served without a restart. Given the
// keys "android" and "default", platform=android gets the first object, while another platform or
// none gets the second. With no file, or no matching object, the answer is an empty JSON object; a
// file that cannot be read or parsed gives status 500 instead, so that a broken document is not
// mistaken for an empty one.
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
        // The false argument turns parse exceptions off; bad input comes back as a discarded
        // value, tested next.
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

// ---------------------------------------------------------------------------------------------

Session::Session(SignalingServer& server, std::unique_ptr<QWebSocket> socket)
    : QObject(&server), _server(server), _socket(std::move(socket))
{
    const auto& config = _server._config;
    _peer = _socket->peerAddress().toString();
    // Tight limits hold until _onAuth raises them to maxMessageBytes, so a peer that has not
    // proved its identity can make the server buffer very little.
    _socket->setMaxAllowedIncomingMessageSize(preLoginMessageBytes);
    _socket->setMaxAllowedIncomingFrameSize(preLoginMessageBytes);
    QObject::connect(_socket.get(), &QWebSocket::textMessageReceived, this, &Session::_onText);
    QObject::connect(_socket.get(), &QWebSocket::binaryMessageReceived, this, [this] {
        if (!_loggedIn)
            close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("login first"));
        else
            _error(wire::error::badFrame, wire::error::badFrameText);
    });
    // _closed is set before the server is told, so a handler suspended at this moment sees it on
    // resuming, and send() drops whatever that handler still wants to say.
    QObject::connect(_socket.get(), &QWebSocket::disconnected, this, [this] {
        _closed = true;
        _loginDeadline.stop();
        _turnRefresh.stop();
        _server._closed(this);
    });
    _loginDeadline.setSingleShot(true);
    QObject::connect(&_loginDeadline, &QTimer::timeout, this, [this] {
        if (!_loggedIn)
            close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("login timed out"));
    });
    _loginDeadline.start(config.loginTimeoutSeconds * 1000);
    _turnRefresh.setSingleShot(true);
    QObject::connect(&_turnRefresh, &QTimer::timeout, this, &Session::_sendTurn);

    // One nonce per connection. The client signs it together with the origin and its timestamp,
    // and _onAuth checks the signature against this stored value.
    _nonce = randomText(24);
    send(wire::challengeFrame(_nonce.toStdString(), config.origin.toStdString()));
}

// Signals are cut off before the abort, which could otherwise emit disconnected and call back into
// a half-destroyed session.
Session::~Session()
{
    if (_socket) {
        _socket->disconnect(this);
        _socket->abort();
    }
}

// Returns false if the session is closed or gets dropped by this very call. With a limit of 1000,
// 900 queued and 150 more to send, the peer is dropped and the frame is not sent. Callers may
// still touch the session after a false: its deletion waits for the event loop or for the end of
// _drain.
bool Session::send(const Json& frame)
{
    if (_closed)
        return false;
    const auto text = QString::fromStdString(frame.dump());
    // A peer that reads nothing must not make the server keep everything meant for it.
    if (_queuedBytes() + text.size() > _server._config.sendQueueBytes) {
        _drop("its send queue is full");
        return false;
    }
    _socket->sendTextMessage(text);
    return true;
}

// Data waits in two places: in the WebSocket's buffer and, already encrypted, in the TLS socket.
// The second is known from login on, when _tls is set.
qint64 Session::_queuedBytes() const
{
    return _socket->bytesToWrite() + (_tls ? _tls->encryptedBytesToWrite() : 0);
}

// Cuts the connection without a close handshake, which a peer that has stopped reading would never
// complete. _closed is set before the abort, so nothing more is sent, and the server is told
// directly instead of relying on the disconnected signal alone.
void Session::_drop(const char* why)
{
    if (_closed)
        return;
    qInfo().noquote() << "dropping the connection of" << (_loggedIn ? shortId(_address) : _peerForLog()) << ":" << why;
    _closed = true;
    _loginDeadline.stop();
    _turnRefresh.stop();
    _socket->abort();
    _server._closed(this);
}

QString Session::_peerForLog() const
{
    return _server._config.logPeerAddresses ? _peer : QStringLiteral("a peer");
}

// Starts an orderly close. _closed stays false until the disconnected signal arrives, and the
// cleanup happens there.
void Session::close(int code, const QString& reason)
{
    if (_closed)
        return;
    _socket->close(QWebSocketProtocol::CloseCode(code), reason);
}

void Session::_error(const char* code, const std::string& message)
{
    send(wire::errorFrame(code, message));
}

// Queues the frame and starts _drain unless one is running. While a handler is suspended _busy is
// true, so new frames just wait their turn and two handlers of a session never overlap. The new
// message counts towards the limit before it is checked.
void Session::_onText(const QString& message)
{
    if (_closed)
        return;
    _inboxBytes += message.size();
    _inbox.enqueue(message);
    // A peer that sends faster than its frames are handled must not make the server keep them.
    if (_inboxBytes > _server._config.sendQueueBytes) {
        _drop("it sends faster than its frames are handled");
        return;
    }
    if (!_busy)
        tarvelo::detach(_drain()); // _process answers every failure itself
}

// Handles frames strictly in order: an envelope sent right behind the auth frame waits until the
// login is complete.
QCoro::Task<> Session::_drain()
{
    _busy = true;
    while (!_inbox.isEmpty() && !_closed) {
        const auto message = _inbox.dequeue();
        _inboxBytes -= message.size();
        co_await _process(message);
    }
    // Frames may be left over if the session closed during the loop; they are discarded unhandled.
    _inbox.clear();
    _inboxBytes = 0;
    _busy = false;
    // _release found the session busy and left the deletion to this point, where no handler uses
    // it any more.
    if (_released)
        deleteLater();
}

// Deletes the session when idle; otherwise _drain does so at its end, since a suspended handler
// still needs the object.
void Session::_release()
{
    _released = true;
    if (!_busy)
        deleteLater();
}

// Before login anything but auth closes the connection, and type can equal auth only if the frame
// was readable, so dereferencing frame there is valid. After login failures are answered with an
// error frame and the connection stays open.
QCoro::Task<> Session::_process(const QString& message)
{
    const auto frame = wire::readFrame(message.toStdString());
    const auto type = frame ? wire::typeOf(*frame) : std::nullopt;
    if (!_loggedIn) {
        if (type != wire::type::auth) {
            close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("login first"));
            co_return;
        }
        co_await _onAuth(*frame);
        co_return;
    }
    const auto& config = _server._config;
    // Charged before the type is looked at, so unreadable frames use up the allowance too.
    if (!_frames.take(config.frameBurst, config.framesPerSecond, nowMs())) {
        _error(wire::error::rateLimited, rateLimitedText);
        co_return;
    }
    if (!type) {
        _error(wire::error::badFrame, wire::error::badFrameText);
        co_return;
    }
    // A format error's text goes back to the client, which can act on it; details of store and
    // other failures stay in the log, and the client gets a general text.
    try {
        co_await _handle(*type, *frame);
    } catch (const FormatError& error) {
        _error(wire::error::badFrame, error.what());
    } catch (const StoreError& error) {
        qWarning().noquote() << error.what();
        _error(wire::error::serverError, serverErrorText);
    } catch (const std::exception& error) {
        qWarning().noquote() << "frame from" << shortId(_address) << "failed:" << error.what();
        _error(wire::error::serverError, serverErrorText);
    }
}

// Checks what costs no store access first: form, timestamp, signature. Only a client that passes
// these reaches the nonce store, the device count and the identity record.
QCoro::Task<> Session::_onAuth(const Json& frame)
{
    const auto& config = _server._config;
    // The client always gets the same reason; the specific one goes to the log.
    const auto refuse = [this](const char* why) {
        qInfo().noquote() << "refused login from" << _peerForLog() << ":" << why;
        close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("login refused"));
    };
    wire::AuthRequest auth;
    try {
        auth = wire::readAuth(frame);
    } catch (const FormatError&) {
        refuse("malformed auth");
        co_return;
    }
    const auto now = nowMs();
    const auto window = qint64(config.authWindowSeconds) * 1000;
    if (auth.timestampMs < now - window || auth.timestampMs > now + window) {
        refuse("timestamp outside the window");
        co_return;
    }
    // Built from this connection's own nonce and the configured origin, not from anything the
    // client claims, so a signature made for another connection or origin does not verify.
    const auto signed_ = wire::loginText(_nonce.toStdString(), auth.timestampMs, config.origin.toStdString());
    if (!Identity::verify(asBytes(signed_), auth.signKey, auth.signature)) {
        refuse("bad signature");
        co_return;
    }
    try {
        auto& storage = _server._storage;
        // Twice the window, because a timestamp may lie a full window ahead. With 60 s, one
        // stamped 60 s in the future stays acceptable until 120 s from now, and the nonce has to
        // be remembered that long.
        const auto nonceExpiry = now + 2 * qint64(config.authWindowSeconds) * 1000;
        if (!co_await storage.consumeNonce(_nonce, nonceExpiry)) {
            refuse("nonce used before");
            co_return;
        }
        const auto address = text(auth.address);
        // This session is not attached yet, so the count covers the others: with a limit of 5, the
        // sixth connection is refused. The error frame goes out before the close so that the
        // client can name the cause.
        if (co_await _server._router.devicesOf(address) >= config.maxDevices) {
            _error(wire::error::tooManyDevices, "С этим ключом уже подключено слишком много устройств");
            refuse("too many devices");
            co_return;
        }
        _address = address;
        _boxAddress = text(auth.boxAddress);
        co_await storage.rememberIdentity(_address, _boxAddress);
        const bool hasPhone = (co_await storage.phoneOf(_address)).has_value();
        if (_closed)
            co_return; // gone while the store answered
        // Set after the last store call and the _closed check, so a peer that left meanwhile is
        // never counted as logged in.
        _loggedIn = true;
        _loginDeadline.stop();
        _tls = _server._loggedInSocket(*_socket);
        _socket->setMaxAllowedIncomingMessageSize(quint64(config.maxMessageBytes));
        _socket->setMaxAllowedIncomingFrameSize(quint64(config.maxMessageBytes));
        std::vector<std::string> verifyVia;
        for (auto* channel : _server._links)
            verifyVia.push_back(channel->name().toStdString());
        // now is in milliseconds, the expiry in seconds.
        const auto expiry = now / 1000 + config.turnTtlSeconds;
        send(wire::readyFrame(hasPhone, verifyVia,
                              iceServers(config.stunUrls, config.turnUrls, config.turnSecret, _address, expiry)));
        // Fires at 80 % of the lifetime, before the old credentials lapse: 3600 s gives 2,880,000
        // ms, or 48 minutes. The floor of one second keeps a tiny lifetime from making the timer
        // spin.
        _turnRefresh.start(std::max(1000, config.turnTtlSeconds * 800));
        if (config.logPeerAddresses)
            qInfo().noquote() << "login" << shortId(_address) << "from" << _peer;
        else
            qInfo().noquote() << "login" << shortId(_address);
        co_await _server._loggedIn(this);
    } catch (const StoreError& error) {
        qWarning().noquote() << error.what();
        close(QWebSocketProtocol::CloseCodeAbnormalDisconnection, QStringLiteral("server error"));
    }
}

// Sends fresh relay credentials and rearms the single-shot timer on the same 80 % schedule, so the
// renewals go on for as long as the session lives.
void Session::_sendTurn()
{
    const auto& config = _server._config;
    const auto expiry = nowMs() / 1000 + config.turnTtlSeconds;
    send(wire::turnFrame(iceServers(config.stunUrls, config.turnUrls, config.turnSecret, _address, expiry)));
    _turnRefresh.start(std::max(1000, config.turnTtlSeconds * 800));
}

// A new request type needs a row here and a handler of the same signature. The frame belongs to
// _process, which awaits the handler, so the reference stays valid across suspensions. Exceptions
// pass through to _process; an unknown type gets an error and the connection stays open.
QCoro::Task<> Session::_handle(std::string_view type, const Json& frame)
{
    // The requests of a logged-in client, the most frequent first.
    static constexpr Route routes[] = {
        {wire::type::envelope, &Session::_envelope},
        {wire::type::ping, &Session::_ping},
        {wire::type::watch, &Session::_watch},
        {wire::type::lookup, &Session::_lookup},
        {wire::type::vaultGet, &Session::_vaultGet},
        {wire::type::vaultPut, &Session::_vaultPut},
        {wire::type::phoneRequest, &Session::_phoneRequest},
        {wire::type::phoneConfirm, &Session::_phoneConfirm},
        {wire::type::phoneLink, &Session::_phoneLink},
        {wire::type::phoneUnbind, &Session::_phoneUnbind},
        {wire::type::pushToken, &Session::_pushToken},
        {wire::type::pushTest, &Session::_pushTest},
    };
    for (const auto& route : routes) {
        if (type == route.type) {
            co_await (this->*route.handle)(frame);
            co_return;
        }
    }
    _error(wire::error::badFrame, unknownFrameText);
}

// The co_return makes this a coroutine, as the handler signature in the route table requires.
QCoro::Task<> Session::_ping(const Json&)
{
    send(wire::pongFrame());
    co_return;
}

// The version is sent even when there is no blob. Blobs pass through as stored; nothing here
// interprets them.
QCoro::Task<> Session::_vaultGet(const Json&)
{
    const auto vault = co_await _server._storage.vault(_address);
    send(wire::vaultFrame(vault.version, vault.blob ? std::optional(vault.blob->toStdString()) : std::nullopt));
}

QCoro::Task<> Session::_phoneUnbind(const Json&)
{
    co_await _server._storage.unbindPhone(_address);
    qInfo().noquote() << "phone unbound for" << shortId(_address);
    send(wire::phoneUnboundFrame());
}

// Once the id is known, each outcome is acknowledged with it: rejected for a malformed envelope,
// online if some device took it, pushed if a phone is being woken, unreachable otherwise. A
// failing store or router call instead ends in the error frame that _process sends.
QCoro::Task<> Session::_envelope(const Json& frame)
{
    // A frame without a usable id is refused with an error alone: there is nothing to acknowledge.
    const auto id = wire::readEnvelopeId(frame);
    const auto ack = [this, &id](const char* delivery) { send(wire::ackFrame(id, delivery)); };
    wire::EnvelopeRequest envelope;
    try {
        envelope = wire::readEnvelope(frame, size_t(_server._config.maxEnvelopeBytes));
    } catch (const FormatError& error) {
        _error(wire::error::badFrame, error.what());
        ack(wire::delivery::rejected);
        co_return;
    }
    // Has to be read before the next statement moves kind out of the envelope.
    const bool offer = envelope.kind == "offer";
    const auto recipient = text(envelope.to);
    const auto relayed = wire::relayedEnvelopeFrame(_address.toStdString(), std::move(envelope.kind),
                                                    std::move(envelope.cipherText), std::move(envelope.epk));
    if (co_await _server._router.deliver(recipient, relayed, this) > 0) {
        ack(wire::delivery::online);
        co_return;
    }
    // Only a call offer is worth waking a phone for; the woken device fetches it on login.
    if (offer && _server._push.configured()) {
        // The push carries a random ticket and the caller's address, not the envelope itself; that
        // waits in the router.
        const auto ticket = randomText(12);
        int pushed = 0;
        const auto targets = co_await _server._storage.pushTargets(recipient);
        for (const auto& target : targets)
            pushed += _server._push.push(target, Json{{"ticket", ticket.toStdString()}, {"caller", _address.toStdString()}});
        // The offer is held only if at least one push went through. Without one no device would
        // come to fetch it, and the sender hears unreachable at once.
        if (pushed > 0) {
            const auto wait = std::chrono::seconds(_server._config.pushWaitSeconds);
            co_await _server._router.holdForWake(recipient, relayed, wait);
            ack(wire::delivery::pushed);
            co_return;
        }
    }
    ack(wire::delivery::unreachable);
}

// The list is parsed before the allowance is charged, so a malformed one costs no watch token,
// though it has already used a frame token. With watchPerMinute at 30, a client may send 30 lists
// in a burst and regains one every two seconds.
QCoro::Task<> Session::_watch(const Json& frame)
{
    const auto& config = _server._config;
    const auto keys = wire::readWatch(frame, size_t(config.maxWatch));
    // Anyone may watch any address; how fast a connection changes what it watches is bounded.
    if (!_watches.take(config.watchPerMinute, config.watchPerMinute / 60.0, nowMs())) {
        _error(wire::error::rateLimited, rateLimitedText);
        co_return;
    }
    QStringList list;
    list.reserve(qsizetype(keys.size()));
    for (const auto& key : keys)
        list << text(key);
    std::vector<std::string> online;
    const auto onlineNow = co_await _server._router.watch(this, list);
    for (const auto& address : onlineNow)
        online.push_back(address.toStdString());
    send(wire::presenceListFrame(online));
}

// The budget is taken for the whole batch before the first number is looked up, so numbers that
// are malformed or unknown count as well. It is kept by identity, not by connection, so
// reconnecting does not renew it.
QCoro::Task<> Session::_lookup(const Json& frame)
{
    const auto requested = wire::readLookup(frame, size_t(_server._config.lookupBatch));
    const auto count = int(requested.size());
    if (!co_await _server._router.takeLookupBudget(_address, count, _server._config.lookupPerHour)) {
        qInfo().noquote() << "lookup limit reached by" << shortId(_address);
        _error(wire::error::rateLimited, rateLimitedText);
        co_return;
    }
    auto& storage = _server._storage;
    QList<DirectoryMatch> found;
    for (const auto& phone : requested) {
        const auto normalized = normalizePhone(text(phone));
        if (!normalized)
            continue;
        const auto owner = co_await storage.ownerOfPhone(*normalized);
        if (!owner)
            continue;
        const auto box = co_await storage.boxAddressOf(*owner);
        if (!box)
            continue;
        // Returns the number as the client wrote it, not the normalized form, so the client can
        // match it to its own entry. Numbers without a match are simply missing from the reply.
        found.append(DirectoryMatch{text(phone), *owner, *box});
    }
    send(wire::lookupResultFrame(found));
}

// Writes only if the client knew the current version. If two devices both hold version 4 and both
// write, the first is stored; the second, still expecting 4, gets a conflict with the current
// version and blob to merge from. A success returns just the version, as the client already has
// the blob.
QCoro::Task<> Session::_vaultPut(const Json& frame)
{
    const auto put = wire::readVaultPut(frame, size_t(_server._config.maxVaultBytes));
    const auto write = co_await _server._storage.putVault(_address, put.expectedVersion, text(put.blob));
    if (write.stored) {
        send(wire::vaultFrame(write.current.version, std::nullopt));
        co_return;
    }
    send(wire::vaultConflictFrame(write.current.version,
                                  write.current.blob ? std::optional(write.current.blob->toStdString()) : std::nullopt));
}

// The checks run from no cost to the user to most: already bound, sent too recently, daily quotas,
// and then a new code.
QCoro::Task<> Session::_phoneRequest(const Json& frame)
{
    const auto& config = _server._config;
    auto& storage = _server._storage;
    const auto phone = normalizePhone(text(wire::readPhoneRequest(frame)));
    if (!phone) {
        _error(wire::error::badPhone, badPhoneText);
        co_return;
    }
    // A number already bound to this identity is confirmed at once, without spending a message or
    // quota.
    if (co_await storage.phoneOf(_address) == *phone) {
        send(wire::phoneBoundFrame(phone->toStdString(), "code"));
        co_return;
    }
    const auto now = nowMs();
    // Days since the epoch, so the daily quotas start afresh at midnight UTC.
    const auto day = now / 86400000;
    // Two counters limit the messages: one per number, whoever asks, and one per identity,
    // whatever the number. The prefixes keep their keys apart.
    const auto phoneKey = QStringLiteral("phone:") + *phone;
    const auto identityKey = QStringLiteral("identity:") + _address;
    const auto last = co_await storage.lastCodeSentAtMs(phoneKey);
    if (last && now - *last < qint64(config.codeResendSeconds) * 1000) {
        _error(wire::error::smsTooOften, "Код уже отправлен, подождите немного");
        co_return;
    }
    if (co_await storage.codesSent(phoneKey, day) >= config.codesPerPhonePerDay
        || co_await storage.codesSent(identityKey, day) >= config.codesPerIdentityPerDay) {
        _error(wire::error::smsQuota, "На сегодня коды закончились");
        co_return;
    }
    // Uniform over 000000 to 999999 and padded with zeros: 42 becomes "000042". Without the
    // padding the stored hash would not match the six digits that are typed in.
    const auto code = QStringLiteral("%1").arg(randombytes_uniform(1000000), 6, 10, QLatin1Char('0'));
    QByteArray salt(16, Qt::Uninitialized);
    randombytes_buf(salt.data(), size_t(salt.size()));
    const PendingCode pending{salt, codeHash(_server._codeKey, salt, _address, *phone, code),
                              now + qint64(config.codeTtlSeconds) * 1000, config.codeAttempts};
    // Stored and counted before sending, so the code can be confirmed the moment it arrives. If
    // sending fails the pending code is dropped, but the attempt still counts towards the quotas
    // and the resend pause.
    co_await storage.putPendingCode(_address, *phone, pending);
    co_await storage.countCodeSent(phoneKey, day, now);
    co_await storage.countCodeSent(identityKey, day, now);
    if (!_server._codes.send(*phone, code)) {
        co_await storage.dropPendingCode(_address, *phone);
        qWarning().noquote() << "code message to" << maskedPhone(*phone) << "could not be sent";
        _error(wire::error::smsFailed, "Не удалось отправить код");
        co_return;
    }
    qInfo().noquote() << "code sent to" << maskedPhone(*phone) << "for" << shortId(_address);
    send(wire::phonePendingFrame());
}

QCoro::Task<> Session::_phoneConfirm(const Json& frame)
{
    auto& storage = _server._storage;
    const auto confirm = wire::readPhoneConfirm(frame);
    const auto phone = normalizePhone(text(confirm.phone));
    if (!phone) {
        _error(wire::error::badPhone, badPhoneText);
        co_return;
    }
    const auto pending = co_await storage.pendingCode(_address, *phone);
    // A code is still good in the very millisecond it expires. Missing, expired and used-up codes
    // get the same answer.
    if (!pending || pending->expiresAtMs < nowMs() || pending->attemptsLeft <= 0) {
        if (pending)
            co_await storage.dropPendingCode(_address, *phone);
        _error(wire::error::codeExpired, "Код устарел, запросите новый");
        co_return;
    }
    const auto hash = codeHash(_server._codeKey, pending->salt, _address, *phone, text(confirm.code).trimmed());
    // The sizes are compared first because sodium_memcmp reads the given length from both buffers.
    // Its running time does not depend on where they differ.
    if (hash.size() != pending->hash.size()
        || sodium_memcmp(hash.constData(), pending->hash.constData(), size_t(hash.size())) != 0) {
        // Works on a copy that keeps salt, hash and expiry, so a wrong guess does not extend the
        // code's life. With 3 attempts the count goes 2, 1, 0; at 0 the code is dropped, and a
        // further guess is told that it has expired.
        auto left = *pending;
        left.attemptsLeft -= 1;
        if (left.attemptsLeft <= 0)
            co_await storage.dropPendingCode(_address, *phone);
        else
            co_await storage.putPendingCode(_address, *phone, left);
        _error(wire::error::wrongCode, "Неверный код");
        co_return;
    }
    // Dropped before binding, so a code is spent even if the binding then fails, and the user has
    // to request a new one.
    co_await storage.dropPendingCode(_address, *phone);
    co_await storage.bindPhone(*phone, _address);
    qInfo().noquote() << "phone" << maskedPhone(*phone) << "bound to" << shortId(_address);
    const auto bound = wire::phoneBoundFrame(phone->toStdString(), "code");
    send(bound);
    // Tells the identity's other connections; this one was answered just above and is passed as
    // the origin.
    co_await _server._router.deliver(_address, bound, this);
}

// Only hands out the link for the channel whose name matches exactly; nothing is bound here. A
// confirmation by link is recorded by confirmPhoneByLink.
QCoro::Task<> Session::_phoneLink(const Json& frame)
{
    const auto channel = text(wire::readPhoneLink(frame));
    for (auto* link : _server._links) {
        if (link->name() == channel) {
            send(wire::phoneLinkUrlFrame(link->linkFor(_address).toStdString()));
            co_return;
        }
    }
    _error(wire::error::channelUnavailable, "Этот способ подтверждения сейчас недоступен");
}

QCoro::Task<> Session::_pushToken(const Json& frame)
{
    const auto token = wire::readPushToken(frame);
    const PushTarget target{text(token.platform), text(token.token)};
    // The token this connection registered before goes along, so the store can tell which entry
    // the new one supersedes. _lastPushToken changes only after the store call succeeds; if that
    // throws, the next try still names the old token.
    const auto replacing = _lastPushToken;
    co_await _server._storage.putPushToken(_address, target, replacing);
    _lastPushToken = target.token;
}

// Sends a probe to the push targets of the client's own identity. The nonce in the probe is also
// in the reply, which lets an arriving probe be matched to this test. The reply is sent in every
// case; with no push configured or a count of zero it carries a text saying why.
QCoro::Task<> Session::_pushTest(const Json&)
{
    auto& push = _server._push;
    if (!push.configured()) {
        send(wire::pushTestSentFrame(0, "", std::string("Push-уведомления на этом сервере не настроены")));
        co_return;
    }
    const auto nonce = randomText(12);
    int devices = 0;
    const auto targets = co_await _server._storage.pushTargets(_address);
    for (const auto& target : targets)
        devices += push.push(target, Json{{"type", "probe"}, {"nonce", nonce.toStdString()}});
    send(wire::pushTestSentFrame(devices, nonce.toStdString(),
                                 devices == 0 ? std::optional<std::string>("Нет устройств с push-уведомлениями")
                                              : std::nullopt));
}

} // namespace tarvelo::server
