/*
 * Runs one client connection from the login challenge to its end. Incoming texts queue in an inbox
 * that a single coroutine empties, so frames are handled one at a time and in order even when a
 * handler waits for the store. Until the signed answer to the challenge is accepted, a frame of
 * another type closes the connection; afterwards frames pass a rate limit and go to their handler.
 * One timer serves first as the login deadline and then as the renewal of TURN credentials. The
 * object is deleted only when it has been released and no frame is being handled.
 */
#include "session.h"

#include "async/detach.h"
#include "core/codec.h"
#include "core/crypto/identity.h"
#include "core/errors.h"
#include "core/time.h"
#include "signaling_server.h"
#include "turn.h"
#include "wire/client_frames.h"
#include "wire/phone.h"
#include "wire/server_frames.h"

#include <QTimerEvent>

#include <sodium.h>

#include <algorithm>

namespace tarvelo::server {

namespace {

// Before login only "auth" is possible; a few hundred bytes are all it needs.
constexpr quint64 preLoginMessageBytes = 4096;

// Sent to the client in place of the exception's own text, which goes to the log.
const char* const serverErrorText = "Ошибка сервера";

} // namespace

// The size counts random bytes before encoding, so the text is longer than the number asked for.
QString randomText(size_t bytes)
{
    Bytes data(bytes);
    randombytes_buf(data.data(), data.size());
    return QString::fromStdString(b64(data));
}

Session::Session(SignalingServer& server, std::unique_ptr<Connection> connection)
    : QObject(&server), _server(server), _socket(std::move(connection))
{
    const auto& config = _server._config;
    _peer = _socket->client().toString();
    _socket->setMaxMessageBytes(preLoginMessageBytes);
    _socket->setEvents(this);
    _timer.start(config.loginTimeoutSeconds * 1000, Qt::CoarseTimer, this);

    _nonce = randomText(24);
    send(wire::challengeFrame(_nonce.toStdString(), config.origin.toStdString()));
}

Session::~Session()
{
    if (_socket) {
        // Callbacks are cut off before the abort, so the socket cannot call into a session that is
        // being destroyed.
        _socket->setEvents(nullptr);
        _socket->abort();
        // Its notifiers may be what is being delivered.
        _socket.release()->deleteLater();
    }
}

bool Session::send(const Json& frame)
{
    if (_closed)
        return false;
    // The new frame counts towards the limit: with a limit of 1000 bytes and 900 waiting, 100 more
    // are sent, while 101 drop the connection.
    const auto text = frame.dump();
    // A peer that reads nothing must not make the server keep everything meant for it.
    if (_queuedBytes() + qint64(text.size()) > _server._config.sendQueueBytes) {
        _drop("its send queue is full");
        return false;
    }
    _socket->sendText(text);
    return true;
}

qint64 Session::_queuedBytes() const
{
    return qint64(_socket->bytesToWrite());
}

void Session::_drop(const char* why)
{
    if (_closed)
        return;
    qInfo().noquote() << "dropping the connection of" << (_loggedIn ? shortId(_address) : _peerForLog()) << ":" << why;
    // Set before the calls below, so a send or another drop made during them returns at once.
    _closed = true;
    _timer.stop();
    _socket->abort();
    _server._closed(this);
}

QString Session::_peerForLog() const
{
    return _server._config.logPeerAddresses ? _peer : QStringLiteral("a peer");
}

// Starts the closing only. The closed flag is left to ended() or _drop(), which also tell the
// server.
void Session::close(int code, const QString& reason)
{
    if (_closed)
        return;
    _socket->close(code, reason.toStdString());
}

void Session::_error(const char* code, const std::string& message)
{
    send(wire::errorFrame(code, message));
}

void Session::binaryMessage()
{
    if (!_loggedIn)
        close(ws::closePolicyViolated, QStringLiteral("login first"));
    else
        _error(wire::error::badFrame, wire::error::badFrameText);
}

void Session::ended()
{
    // A running _drain() sees this flag after its current frame and throws the rest of the inbox
    // away.
    _closed = true;
    _timer.stop();
    _server._closed(this);
}

void Session::textMessage(std::string& message)
{
    if (_closed)
        return;
    // Counted before the move, which may leave the string empty. The total covers waiting messages
    // only; _drain() subtracts each one as it takes it out.
    _inboxBytes += qint64(message.size());
    _inbox.enqueue(std::move(message));
    // A peer that sends faster than its frames are handled must not make the server keep them.
    if (_inboxBytes > _server._config.sendQueueBytes) {
        _drop("it sends faster than its frames are handled");
        return;
    }
    // While a drain is running the message just waits, since the loop looks at the inbox again
    // after each frame. A second drain would let frames overtake each other.
    if (!_busy)
        tarvelo::detach(_drain()); // _process answers every failure itself
}

QCoro::Task<> Session::_drain()
{
    _busy = true;
    while (!_inbox.isEmpty() && !_closed) {
        auto message = _inbox.dequeue();
        _inboxBytes -= qint64(message.size());
        co_await _process(std::move(message));
    }
    _inbox.clear();
    _inboxBytes = 0;
    _busy = false;
    // The release came while a frame was being handled, so the deletion put off by _release()
    // happens here.
    if (_released)
        deleteLater();
}

// A suspended handler still uses this object when it resumes. Whichever comes last, the release or
// the end of the drain, schedules the deletion.
void Session::_release()
{
    _released = true;
    if (!_busy)
        deleteLater();
}

QCoro::Task<> Session::_process(std::string message)
{
    const auto frame = wire::readFrame(message);
    const auto type = frame ? wire::typeOf(*frame) : std::nullopt;
    if (!_loggedIn) {
        // An unreadable frame has no type and so differs from auth as well, which is why the frame
        // can be dereferenced below.
        if (type != wire::type::auth) {
            close(ws::closePolicyViolated, QStringLiteral("login first"));
            co_return;
        }
        co_await _onAuth(*frame);
        co_return;
    }
    const auto& config = _server._config;
    // Taken before the type is checked, so malformed frames use up the allowance too. With a burst
    // of 20 and 5 frames a second, a client that has spent its burst gets one more every 200 ms.
    // The steady clock keeps changes of the system time out of this.
    if (!_frames.take(config.frameBurst, config.framesPerSecond, steadyClockMs())) {
        _error(wire::error::rateLimited, rateLimitedText);
        co_return;
    }
    if (!type) {
        _error(wire::error::badFrame, wire::error::badFrameText);
        co_return;
    }
    // A format error is the client's own, so its text is sent back; other failures are logged and
    // answered with a fixed text. The connection stays open in each case.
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

QCoro::Task<> Session::_onAuth(const Json& frame)
{
    const auto& config = _server._config;
    // The close reason is the same for every refusal; the particular cause goes to the log.
    const auto refuse = [this](const char* why) {
        qInfo().noquote() << "refused login from" << _peerForLog() << ":" << why;
        close(ws::closePolicyViolated, QStringLiteral("login refused"));
    };
    wire::AuthRequest auth;
    try {
        auth = wire::readAuth(frame);
    } catch (const FormatError&) {
        refuse("malformed auth");
        co_return;
    }
    const auto now = wallClockMs();
    const auto window = qint64(config.authWindowSeconds) * 1000;
    // Both ends are allowed: with a window of 60 s, a timestamp from 60 s behind to 60 s ahead of
    // this clock passes.
    if (auth.timestampMs < now - window || auth.timestampMs > now + window) {
        refuse("timestamp outside the window");
        co_return;
    }
    // The signed text includes this connection's nonce and the configured origin, so a signature
    // made over another nonce or origin does not verify.
    const auto signed_ = wire::loginText(_nonce.toStdString(), auth.timestampMs, config.origin.toStdString());
    if (!Identity::verify(asBytes(signed_), auth.signKey, auth.signature)) {
        refuse("bad signature");
        co_return;
    }
    try {
        auto& storage = _server._storage;
        // A timestamp may lie a full window ahead and stays acceptable for another window after
        // that. With 60 s, one dated 60 s ahead passes until 120 s from now, so the nonce is
        // remembered that long.
        const auto nonceExpiry = now + 2 * qint64(config.authWindowSeconds) * 1000;
        // Comes after the signature check, so a login with a bad signature writes nothing to the
        // store.
        if (!co_await storage.consumeNonce(_nonce, nonceExpiry)) {
            refuse("nonce used before");
            co_return;
        }
        const auto address = text(auth.address);
        // Counts devices already connected, without this one: with a maximum of 3, the fourth
        // login is refused.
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
        // From here on _process() hands frames to their handlers, and the timer means credential
        // renewal.
        _loggedIn = true;
        _timer.stop();
        _socket->leavePreLogin();
        _socket->setMaxMessageBytes(size_t(config.maxMessageBytes));
        std::vector<std::string> verifyVia;
        for (auto* channel : _server._links)
            verifyVia.push_back(channel->name().toStdString());
        // Expiry is in seconds, while the clock gives milliseconds.
        const auto expiry = now / 1000 + config.turnTtlSeconds;
        send(wire::readyFrame(hasPhone, verifyVia,
                              iceServers(config.stunUrls, config.turnUrls, config.turnSecret, _address, expiry)));
        // 800 ms per second of lifetime is 80 percent of it: credentials valid for 3600 s are
        // replaced after 2880 s, while the old ones still work. The lower bound keeps a tiny
        // lifetime from firing more than once a second.
        _timer.start(std::max(1000, config.turnTtlSeconds * 800), Qt::CoarseTimer, this);
        if (config.logPeerAddresses)
            qInfo().noquote() << "login" << shortId(_address) << "from" << _peer;
        else
            qInfo().noquote() << "login" << shortId(_address);
        // Runs after the ready frame has been sent, so whatever the server sends in this step
        // follows it.
        co_await _server._loggedIn(this);
    } catch (const StoreError& error) {
        qWarning().noquote() << error.what();
        close(ws::closeServerError, QStringLiteral("server error"));
    }
}

void Session::_sendTurn()
{
    const auto& config = _server._config;
    const auto expiry = wallClockMs() / 1000 + config.turnTtlSeconds;
    send(wire::turnFrame(iceServers(config.stunUrls, config.turnUrls, config.turnSecret, _address, expiry)));
    // Arms the next renewal, so the credentials keep being replaced for as long as the session
    // lasts.
    _timer.start(std::max(1000, config.turnTtlSeconds * 800), Qt::CoarseTimer, this);
}

void Session::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != _timer.timerId())
        return QObject::timerEvent(event);
    _timer.stop(); // once, like the single-shot timers it stands for
    // A login still waiting for the store counts as not logged in, so the deadline covers that
    // wait too.
    if (!_loggedIn)
        close(ws::closePolicyViolated, QStringLiteral("login timed out"));
    else
        _sendTurn();
}

} // namespace tarvelo::server
