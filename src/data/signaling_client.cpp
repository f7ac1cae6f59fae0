/*
 * Keeps one WebSocket to the server alive and turns its JSON frames into awaitable calls and
 * signals. connect() opens the socket, _onChallenge answers the server's challenge with a
 * signature, and only the ready frame makes the state online. Incoming frames go through the table
 * in _onFrame: an ack completes the envelope waiting in _acks under its id, a reply completes the
 * request waiting in _awaiting under its type. A lost connection ends in _onDisconnected, which
 * finishes those waiting and starts the reconnect timer. _generation numbers the attempts, so a
 * coroutine or handler left from an earlier one can tell that it is stale.
 */
#include "data/signaling_client.h"

#include "core/codec.h"
#include "wire/client_frames.h"

#include <QCoroFuture>
#include <QCoroSignal>
#include <QDateTime>
#include <QNetworkInformation>
#include <QNetworkRequest>
#include <QPromise>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <sodium.h>

#include <algorithm>
#include <thread>
#include <unordered_map>

namespace tarvelo {

namespace detail {

// One waiting request or envelope: completed once, by a reply, a failure or a delivery.
class SignalingPending : public QObject {
    Q_OBJECT

public:
    // Set before finished is emitted, so whoever looks after the signal has fired still sees the
    // outcome.
    bool done = false;
    Json frame;
    Delivery delivery = Delivery::unreachable;
    // Set only by fail(); a reply or a delivery leaves it empty.
    std::optional<SignalingError> error;

    // The first outcome wins and later ones are ignored: one broken socket can report both an
    // error and a disconnection, and both lead to the same entry.
    void complete(Json reply)
    {
        if (done)
            return;
        done = true;
        frame = std::move(reply);
        emit finished();
    }
    void completeDelivery(Delivery value)
    {
        if (done)
            return;
        done = true;
        delivery = value;
        emit finished();
    }
    void fail(const SignalingError& failure)
    {
        if (done)
            return;
        done = true;
        error = failure;
        emit finished();
    }

signals:
    // Emitted last, after the result is stored, because a waiting coroutine may read it as soon as
    // this fires.
    void finished();
};

} // namespace detail

// Declares no signals of its own, so it needs no Q_OBJECT.
class SignalingClient::Pending : public detail::SignalingPending {};

namespace {

using std::chrono::milliseconds;

const QString offlineCode = QStringLiteral("offline");

// True when the pending entry completed before the time-out.
QCoro::Task<bool> waitDone(std::shared_ptr<detail::SignalingPending> pending, milliseconds timeout)
{
    // A signal already emitted is not repeated, so awaiting a completed entry would last the whole
    // time-out. The shared pointer is taken by value: it keeps the entry alive here after the maps
    // have dropped it.
    if (!pending->done)
        co_await qCoro(pending.get(), &detail::SignalingPending::finished, timeout);
    // The flag decides, not the result of the wait, so an outcome stored just as the time ran out
    // still counts.
    co_return pending->done;
}

std::vector<std::string> stdStrings(const QStringList& items)
{
    std::vector<std::string> out;
    out.reserve(size_t(items.size()));
    for (const auto& item : items)
        out.push_back(item.toStdString());
    return out;
}

QString typeName(const Json& frame)
{
    const auto type = wire::typeOf(frame).value_or(std::string_view());
    return QString::fromUtf8(type.data(), qsizetype(type.size()));
}

} // namespace

// The base is initialised first and builds the what() text, "code: message", while both parameters
// are still whole; only then are they moved into the members.
SignalingError::SignalingError(QString code_, QString message_)
    : std::runtime_error((code_ + QStringLiteral(": ") + message_).toStdString()),
      code(std::move(code_)), message(std::move(message_))
{
}

namespace {

// Without an extra authority OpenSSL looks the system's up on demand, as a connection needs
// them. Naming one more makes Qt need the whole system list beside it, and reading its few
// hundred files takes tens of milliseconds: not on the GUI thread before the first frame.
struct TrustList {
    QFuture<QList<QSslCertificate>> certificates;
    std::thread reader;

    TrustList()
    {
        // The future has to be taken here, before the promise moves into the thread and is out of
        // reach.
        QPromise<QList<QSslCertificate>> promise;
        certificates = promise.future();
        promise.start();
        // Mutable because addResult and finish change the captured promise.
        reader = std::thread([promise = std::move(promise)]() mutable {
            auto list = QSslConfiguration::systemCaCertificates();
            // Added to the system's authorities, since the finished list replaces the
            // configuration's own in verifying().
            list += QSslCertificate::fromPath(qEnvironmentVariable("TARVELO_CA_FILE"), QSsl::Pem);
            promise.addResult(std::move(list));
            promise.finish();
        });
    }
    // Destroying a std::thread that is still joinable ends the process, so the reader is always
    // joined.
    ~TrustList() { reader.join(); }
};

bool extraAuthority()
{
    // Read once per process, so the constructor, the destructor and both configuration methods
    // agree even if the variable changes later.
    static const bool named = !qEnvironmentVariableIsEmpty("TARVELO_CA_FILE");
    return named;
}

TrustList& trustList()
{
    // Built on first use and shared by all clients; the first call starts the reading.
    static TrustList list;
    return list;
}

// Null keeps the authorities of the default configuration; a list replaces them entirely.
QSslConfiguration verifying(const QList<QSslCertificate>* authorities)
{
    auto config = QSslConfiguration::defaultConfiguration();
    if (authorities)
        config.setCaCertificates(*authorities);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return config;
}

} // namespace

SignalingClient::SignalingClient(const Identity& identity, QString origin, SignalingTimings timings,
                                 QObject* parent)
    : QObject(parent), _identity(identity), _origin(std::move(origin)), _timings(timings),
      _reconnect(new QTimer(this)), _keepAlive(new QTimer(this)), _handshake(new QTimer(this))
{
    ensureSodium();
    // Called for its side effect: the reading starts now, so that the first connect() waits for
    // less of it or not at all.
    if (extraAuthority())
        trustList();
    // _pingSentAt holds readings of this clock, which wall clock changes do not affect.
    _clock.start();
    _reconnect->setSingleShot(true);
    _handshake->setSingleShot(true);
    QObject::connect(_reconnect, &QTimer::timeout, this, [this] {
        // Started and not awaited: connect() never throws and reports failure by reconnecting.
        connect();
    });
    // Ends a connection that opened but did not reach the ready frame in time.
    QObject::connect(_handshake, &QTimer::timeout, this, [this] {
        if (_state != SignalingState::online)
            _onDisconnected();
    });
    // This timer is not single-shot: each tick sends a ping, and the pong gives the latency.
    QObject::connect(_keepAlive, &QTimer::timeout, this, &SignalingClient::measureLatency);
}

SignalingClient::~SignalingClient()
{
    // The trust list's reader is not left running into the process's exit handlers.
    if (extraAuthority())
        trustList().certificates.waitForFinished();
    // Raised before the socket is torn down, so a handler still carrying the old number does
    // nothing.
    ++_generation;
    QObject::disconnect(_networkWatch);
    if (_channel) {
        // Detached before the abort: otherwise the socket's disconnected signal would run
        // _onDisconnected and start a reconnect on a client being destroyed.
        _channel->disconnect(this);
        _channel->abort();
    }
    // Let every waiting caller finish instead of hanging on a destroyed client.
    for (auto& pending : std::exchange(_acks, {}))
        pending->completeDelivery(Delivery::unreachable);
    for (auto& pending : std::exchange(_awaiting, {}))
        pending->fail(SignalingError(offlineCode, QStringLiteral("Соединение разорвано")));
}

// The blocking form: with an extra authority named, it waits on the calling thread until the
// reader is done. tlsConfigurationReady gives the same configuration without blocking.
QSslConfiguration SignalingClient::tlsConfiguration()
{
    if (!extraAuthority())
        return verifying(nullptr);
    const auto authorities = trustList().certificates.result();
    return verifying(&authorities);
}

QCoro::Task<QSslConfiguration> SignalingClient::tlsConfigurationReady()
{
    if (!extraAuthority())
        co_return verifying(nullptr);
    const auto pending = trustList().certificates;
    const auto authorities = co_await pending;
    co_return verifying(&authorities);
}

QString SignalingClient::stateName() const
{
    switch (_state) {
    case SignalingState::offline: return QStringLiteral("offline");
    case SignalingState::connecting: return QStringLiteral("connecting");
    case SignalingState::online: return QStringLiteral("online");
    }
    return {};
}

double SignalingClient::latencyMs() const
{
    // Microseconds to milliseconds with the fraction kept: a count of 12345 gives 12.345. The
    // value -1 means nothing has been measured on this connection.
    return _latency ? double(_latency->count()) / 1000.0 : -1.0;
}

// Runs only from offline, so a second call while an attempt is under way or online opens no second
// socket. It reports no result: success shows as the online state, failure as a return to offline
// with the timer set.
QCoro::Task<void> SignalingClient::connect()
{
    if (_state != SignalingState::offline)
        co_return;
    _setState(SignalingState::connecting);
    // This attempt's number. Each co_await below is followed by a comparison with _generation,
    // since the attempt may have been abandoned in the meantime.
    const auto generation = ++_generation;

    // The origin may hold only a host and port: "localhost:8443" gives the path "/ws", while
    // "localhost:8443/a" gives "/a/ws" and is refused. A refused origin is handled like a lost
    // connection, so the state does not stay at connecting.
    const QUrl url(QString::fromLatin1("wss://") + _origin + QString::fromLatin1("/ws"), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.path() != QLatin1String("/ws")) {
        _onDisconnected();
        co_return;
    }
    const QPointer<SignalingClient> alive(this);
    const auto tls = co_await tlsConfigurationReady();
    // The pointer is tested first: _generation can't be read once the client is gone.
    if (!alive || generation != _generation)
        co_return;
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    socket->setSslConfiguration(tls);
    _channel = socket;

    auto opened = std::make_shared<detail::SignalingPending>();
    // The lambdas hold a raw pointer, which is sound because the entry is also the context object
    // of their connections: these end when it is destroyed.
    auto* waiter = opened.get();
    QObject::connect(socket, &QWebSocket::connected, waiter, [waiter, socket] {
        // Frames are small and answer each other: without this, a frame written while the one
        // before is unacknowledged waits for the peer's delayed acknowledgement (tens of ms).
        for (QAbstractSocket* tcp : socket->findChildren<QAbstractSocket*>())
            tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        waiter->complete({});
    });
    // The message is empty because this error goes to no caller; below, only its presence is
    // checked.
    const auto failed = [waiter] { waiter->fail(SignalingError(offlineCode, QString())); };
    QObject::connect(socket, &QWebSocket::disconnected, waiter, failed);
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), waiter, failed);
    // Frames are taken from the first byte on: the server's challenge can arrive in the same
    // read as the end of the WebSocket handshake, before this coroutine resumes.
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, &SignalingClient::_onFrame);
    // One failure can raise both error and disconnected. The first to arrive runs _onDisconnected,
    // which raises _generation, so a second one stops at the check and does not count as another
    // failed attempt.
    const auto lost = [this, generation, socket] {
        if (generation != _generation)
            return;
        // Refused or closed by the server before the login: turned away. A busy server answers
        // the upgrade "503" with the time to come back, which Qt's WebSocket reports only in its
        // error text (status code and status line, not the Retry-After header). A close frame
        // before the login names no time (the server's refusals say none); the wider back-off
        // serves.
        if (_state == SignalingState::connecting) {
            // A zero here means "503" without a time: the client still counts as turned away, and
            // reconnectWindow uses the back-off.
            if (const auto asked = refusedUpgrade(socket->errorString())) {
                _turnedAway = true;
                _retryAfter = *asked;
            } else if (socket->closeCode() != QWebSocketProtocol::CloseCodeAbnormalDisconnection) {
                _turnedAway = true;
                _retryAfter = milliseconds(0);
            }
        }
        _onDisconnected();
    };
    QObject::connect(socket, &QWebSocket::disconnected, this, lost);
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, lost);
    // Opened only after the handlers are connected, so that no early outcome is missed.
    socket->open(QNetworkRequest(url));

    const QPointer<SignalingClient> self(this);
    co_await waitDone(opened, _timings.connectTimeout);
    // Whoever raised the number has already released the socket and, unless the client is being
    // destroyed, arranged the next attempt. The local socket pointer must not be used past this
    // point in that case.
    if (!self || generation != _generation)
        co_return; // abandoned while opening
    // The opening is decided; from here on a loss is handled by the "lost" handler alone.
    socket->disconnect(waiter);
    // Not done means the connect time-out passed; an error means the socket failed first.
    if (!opened->done || opened->error) {
        _onDisconnected();
        co_return;
    }

    // The ready frame may have been handled before this coroutine resumed. _onReady has then
    // already stopped the timer, and starting it now would leave it running on a finished login.
    if (_state != SignalingState::online)
        _handshake->start(_timings.handshakeTimeout);
}

// Forgets the accumulated back-off. From offline it connects at once; an attempt already under way
// is dropped instead, and the next one follows after the delay for attempt 0.
void SignalingClient::reconnectNow()
{
    if (_state == SignalingState::online)
        return;
    _reconnect->stop();
    _attempt = 0;
    if (_state == SignalingState::connecting)
        _onDisconnected();
    else
        connect(); // not awaited: reports failure by scheduling the next attempt
}

void SignalingClient::watchNetwork()
{
    // Makes a repeated call replace the earlier watch instead of adding a second one.
    QObject::disconnect(_networkWatch);
    if (!QNetworkInformation::instance() && !QNetworkInformation::loadDefaultBackend())
        return; // no monitor on this platform: the back-off alone brings the connection back
    _networkWatch = QObject::connect(
        QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, this,
        [this](QNetworkInformation::Reachability reachability) {
            // Any state but Disconnected will do, a purely local network included, since the
            // server may be on that network.
            if (reachability != QNetworkInformation::Reachability::Disconnected
                && _state != SignalingState::online)
                reconnectNow();
        });
}

void SignalingClient::measureLatency()
{
    if (_state != SignalingState::online)
        return;
    // Only the latest ping's time is kept.
    _pingSentAt = _clock.nsecsElapsed();
    _write(wire::pingFrame());
}

// The list is remembered even when the frame can't go out: _onReady sends it again after each
// login. An empty list sends nothing and clears the presence known here.
void SignalingClient::watchPresence(const QStringList& addresses)
{
    _watched = addresses;
    if (!_watched.isEmpty()) {
        _write(wire::watchFrame(stdStrings(_watched)));
        return;
    }
    _online.clear();
    emit presenceChanged();
    emit changed();
}

// Does not throw for a missing connection, unlike the requests. While offline _write drops the
// frame, and the caller gets timeout, or unreachable if _onDisconnected runs first.
QCoro::Task<Delivery> SignalingClient::send(QString cipherText, QString kind, QString to,
                                            std::optional<QString> epk,
                                            std::optional<milliseconds> timeout)
{
    const auto id = _newId();
    auto pending = std::make_shared<Pending>();
    // Registered before the frame is written, so that the ack finds its entry.
    _acks.insert(id, pending);
    _write(wire::envelopeFrame(id.toStdString(), to.toStdString(), kind.toStdString(), cipherText.toStdString(),
                               epk ? std::optional(epk->toStdString()) : std::nullopt));
    const QPointer<SignalingClient> self(this);
    const bool done = co_await waitDone(pending, timeout.value_or(_timings.envelopeTimeout));
    // The destructor completes waiting entries, and the entry outlives the client through the
    // shared pointer; no member may be touched here.
    if (!self)
        co_return pending->done ? pending->delivery : Delivery::unreachable;
    if (!done) {
        // An ack that comes after this finds no entry and is ignored.
        if (_acks.value(id) == pending)
            _acks.remove(id);
        co_return Delivery::timeout;
    }
    co_return pending->delivery;
}

// Replies are matched by their type, not by an id, so one request at a time can wait for a given
// type. Throws SignalingError: "offline" without a connection, "timeout" without an answer, or the
// code from the server's error frame.
QCoro::Task<Json> SignalingClient::_awaitReply(Json frame, std::span<const char* const> replies, milliseconds timeout)
{
    if (_state != SignalingState::online)
        throw SignalingError(offlineCode, QString::fromUtf8("Нет связи с сервером"));
    QStringList replyTypes;
    for (const char* reply : replies)
        replyTypes << QString::fromLatin1(reply);
    auto pending = std::make_shared<Pending>();
    // The same entry stands under each type that may answer. The first to arrive completes it, and
    // the loop after the wait removes the others.
    for (const QString& reply : replyTypes)
        _awaiting.insert(reply, pending);
    _write(frame);
    const QPointer<SignalingClient> self(this);
    const bool done = co_await waitDone(pending, timeout);
    if (!self)
        throw SignalingError(offlineCode, QString::fromUtf8("Соединение разорвано"));
    // A later request of the same type may have displaced this one: leave its entries alone.
    for (const QString& reply : replyTypes) {
        if (_awaiting.value(reply) == pending)
            _awaiting.remove(reply);
    }
    if (!done)
        throw SignalingError(QString::fromLatin1("timeout"), QString::fromUtf8("Сервер не ответил"));
    if (pending->error)
        throw *pending->error;
    co_return pending->frame;
}

QCoro::Task<QList<DirectoryMatch>> SignalingClient::lookup(QStringList phones)
{
    QList<DirectoryMatch> matches;
    // With nothing to look up no request is made, so this succeeds even while offline.
    if (phones.isEmpty())
        co_return matches;
    const Json reply = co_await _request<wire::request::lookup>(wire::lookupFrame(stdStrings(phones)),
                                                               _timings.lookupTimeout);
    matches = wire::readLookupResult(reply);
    co_return matches;
}

QCoro::Task<VaultRecord> SignalingClient::vaultGet()
{
    const Json reply = co_await _request<wire::request::vaultGet>(wire::vaultGetFrame(), _timings.requestTimeout);
    // The reader is shared with vaultPut, which returns its whole result; only the blob and
    // version are passed on here.
    const auto vault = wire::readVaultReply(reply);
    co_return VaultRecord{vault.blob, vault.version};
}

QCoro::Task<VaultPutResult> SignalingClient::vaultPut(qint64 version, QString blob)
{
    const Json reply = co_await _request<wire::request::vaultPut>(wire::vaultPutFrame(version, blob.toStdString()),
                                                                 _timings.requestTimeout);
    co_return wire::readVaultReply(reply);
}

// Has two good outcomes: the number when the server answers that it is already bound, or nullopt
// for the other reply, after which confirmPhoneCode takes the code.
QCoro::Task<std::optional<QString>> SignalingClient::requestPhoneCode(QString phone)
{
    const Json reply = co_await _request<wire::request::phoneCode>(wire::phoneRequestFrame(phone.toStdString()),
                                                                  _timings.phoneRequestTimeout);
    std::optional<QString> bound;
    if (wire::typeOf(reply) == wire::type::phoneBound)
        bound = wire::readBoundPhone(reply);
    co_return bound;
}

QCoro::Task<QString> SignalingClient::confirmPhoneCode(QString phone, QString code)
{
    const Json reply = co_await _request<wire::request::phoneConfirm>(
        wire::phoneConfirmFrame(phone.toStdString(), code.toStdString()), _timings.requestTimeout);
    co_return wire::readBoundPhone(reply);
}

QCoro::Task<QString> SignalingClient::requestPhoneLink(QString channel)
{
    const Json reply = co_await _request<wire::request::phoneLink>(wire::phoneLinkFrame(channel.toStdString()),
                                                                  _timings.requestTimeout);
    co_return wire::readLinkUrl(reply);
}

QCoro::Task<void> SignalingClient::unbindPhone()
{
    // The reply's content is not used: its arrival is the success, and a failure throws.
    co_await _request<wire::request::phoneUnbind>(wire::phoneUnbindFrame(), _timings.requestTimeout);
}

QCoro::Task<PushTestResult> SignalingClient::testPush()
{
    const Json reply = co_await _request<wire::request::pushTest>(wire::pushTestFrame(), _timings.pushTestTimeout);
    co_return wire::readPushTestSent(reply);
}

// Sent without waiting for an answer. While offline the frame is dropped and, unlike the watch
// list, _onReady does not send it again.
void SignalingClient::registerPushToken(const QString& platform, const QString& token)
{
    _write(wire::pushTokenFrame(platform.toStdString(), token.toStdString()));
}

std::chrono::milliseconds SignalingClient::backoffBase(int attempt) const
{
    return backoffBase(_timings, attempt);
}

std::chrono::milliseconds SignalingClient::backoffBase(const SignalingTimings& timings, int attempt)
{
    // Doubles per attempt up to 32 times: with a base of 1000 ms, attempt 0 gives 1000, attempt 3
    // gives 8000, and attempt 5 or later 32000, each limited by the cap. The bound on the shift
    // also keeps a long outage from overflowing it.
    const auto factor = qint64(1) << std::min(attempt, 5);
    return std::min<milliseconds>(timings.backoffBase * factor, timings.backoffCap);
}

std::pair<std::chrono::milliseconds, std::chrono::milliseconds>
SignalingClient::reconnectWindow(int attempt, bool turnedAway, milliseconds retryAfter) const
{
    return reconnectWindow(_timings, attempt, turnedAway, retryAfter);
}

// Returns the earliest and latest delay. For example, a retryAfter of 8000 ms with a jitter of 500
// ms gives 8000 to 10000, the quarter (2000) being the largest of the three spreads.
std::pair<std::chrono::milliseconds, std::chrono::milliseconds>
SignalingClient::reconnectWindow(const SignalingTimings& timings, int attempt, bool turnedAway, milliseconds retryAfter)
{
    // A server that said when to come back has already spread those it turned away over its
    // refill (one apart): its time replaces the back-off, and the jitter only spreads those
    // told the same whole second over that second (or a quarter of a long wait).
    if (retryAfter > milliseconds(0))
        return {retryAfter, retryAfter + std::max({timings.backoffJitter, milliseconds(1000), retryAfter / 4})};
    // Otherwise the jitter grows with the delay: clients that lost the server together (a
    // restart) come back spread over a window half as wide as their delay, or as wide when the
    // server turned them away, instead of all within the same half second.
    const auto base = backoffBase(timings, attempt);
    // With a base of 4000 ms and a jitter of 500 ms the window is 4000 to 6000, or 4000 to 8000
    // when turned away. The fixed jitter matters only for short delays: a base of 600 gives 600 to
    // 1100.
    const auto spread = std::max(timings.backoffJitter, turnedAway ? base : base / 2);
    return {base, base + spread};
}

// Nullopt means the error was not a "503". ": 503 (retry after 12 s)" gives 12000 ms; any other
// text after the bracket leaves the group empty, which converts to 0. Four digits at most keep the
// product within an int.
std::optional<std::chrono::milliseconds> SignalingClient::refusedUpgrade(const QString& socketError)
{
    // Qt words it "... status code: 503 (<status line's text>)." (translated around the code
    // and the text, which stay as they are).
    static const QRegularExpression refused(QStringLiteral(": 503 \\((?:retry after (\\d{1,4}) s)?"));
    const auto match = refused.match(socketError);
    if (!match.hasMatch())
        return std::nullopt;
    return milliseconds(match.captured(1).toInt() * 1000);
}

void SignalingClient::_onFrame(const QString& text)
{
    using Handler = void (SignalingClient::*)(const Json&);
    // Built once. The keys are views, so the type names must stay valid for the whole run. The
    // replies are added with emplace, which keeps an existing entry: phoneBound therefore keeps
    // its own handler even if it is listed among the replies.
    static const auto handlers = [] {
        std::unordered_map<std::string_view, Handler> table = {
            {wire::type::challenge, &SignalingClient::_onChallenge},
            {wire::type::ready, &SignalingClient::_onReady},
            {wire::type::pong, &SignalingClient::_onPong},
            {wire::type::turn, &SignalingClient::_onTurn},
            {wire::type::envelope, &SignalingClient::_onEnvelope},
            {wire::type::ack, &SignalingClient::_onAck},
            {wire::type::presenceList, &SignalingClient::_onPresenceList},
            {wire::type::presence, &SignalingClient::_onPresence},
            {wire::type::phoneBound, &SignalingClient::_onPhoneBound}, // also a reply
            {wire::type::error, &SignalingClient::_onError},
        };
        // Every other reply completes the request that waits for it.
        wire::forEachReply([&](const char* reply) { table.emplace(reply, &SignalingClient::_onReply); });
        return table;
    }();
    const auto frame = wire::readFrame(text.toStdString());
    if (!frame)
        return;
    // A frame of an unknown type is ignored and the connection goes on.
    const auto handler = handlers.find(wire::typeOf(*frame).value_or(std::string_view()));
    if (handler == handlers.end())
        return;
    try {
        (this->*handler->second)(*frame);
    } catch (const std::exception&) {
        // A frame whose members have unexpected types changes nothing further.
    }
}

void SignalingClient::_onChallenge(const Json& frame)
{
    const auto challenge = wire::readChallenge(frame);
    // Read once, because the time that is signed and the time sent in the frame must be the same.
    const auto now = QDateTime::currentMSecsSinceEpoch();
    const auto signature = _identity.sign(asBytes(wire::loginText(challenge.nonce, now, challenge.origin)));
    _write(wire::authFrame(_identity.address(), _identity.boxAddress(), now, b64(signature)));
}

void SignalingClient::_onReady(const Json& frame)
{
    // The back-off starts afresh only after a login, not when the socket opens: a server that
    // accepts connections and then closes them still meets growing delays.
    _attempt = 0;
    _handshake->stop();
    if (!_watched.isEmpty())
        _write(wire::watchFrame(stdStrings(_watched)));
    // What the frame brings is stored before the state changes, so that listeners to stateChanged
    // already read the new values.
    auto ready = wire::readReady(frame);
    _serverKnowsPhone = ready.hasPhone;
    _verifyVia = std::move(ready.verifyVia);
    _iceServers = std::move(ready.iceServers);
    _setState(SignalingState::online);
    _startKeepAlive();
    emit changed();
}

void SignalingClient::_onPong(const Json&)
{
    // A pong with no ping outstanding is ignored.
    if (_pingSentAt) {
        const auto elapsed = _clock.nsecsElapsed() - *_pingSentAt;
        _pingSentAt.reset();
        // Nanoseconds to microseconds: 2500000 becomes 2500, which latencyMs shows as 2.5.
        _setLatency(std::chrono::microseconds(elapsed / 1000));
    }
}

// Replaces the list from the ready frame during the connection. No signal is emitted, so holders
// of an earlier copy are not told.
void SignalingClient::_onTurn(const Json& frame)
{
    _iceServers = wire::readIceServers(frame);
}

void SignalingClient::_onEnvelope(const Json& frame)
{
    if (const auto envelope = wire::readEnvelopeFrame(frame))
        emit envelopeReceived(*envelope);
}

void SignalingClient::_onAck(const Json& frame)
{
    const auto id = wire::frameString(frame, "id");
    if (!id)
        return;
    // Null when the sender has already timed out. Taking the entry also means a repeated ack has
    // no effect.
    if (auto pending = _acks.take(*id)) {
        const auto delivery = wire::frameString(frame, "delivery");
        // A missing or unknown delivery value counts as unreachable.
        pending->completeDelivery(delivery == QLatin1String(wire::delivery::online)   ? Delivery::online
                                  : delivery == QLatin1String(wire::delivery::pushed) ? Delivery::pushed
                                                                                      : Delivery::unreachable);
    }
}

void SignalingClient::_onPresenceList(const Json& frame)
{
    // The frame carries the whole set, so the old one is dropped first; _onPresence then changes
    // single keys.
    _online.clear();
    for (const auto& key : wire::frameStrings(frame, "online"))
        _online.insert(key);
    emit presenceChanged();
    emit changed();
}

void SignalingClient::_onPresence(const Json& frame)
{
    const auto key = wire::frameString(frame, "key");
    if (!key)
        return;
    if (wire::frameFlag(frame, "online"))
        _online.insert(*key);
    else
        _online.remove(*key);
    emit presenceChanged();
    emit changed();
}

// Comes either as the answer to a request or unasked. The signals go out first, so listeners know
// of the binding before the waiting request completes.
void SignalingClient::_onPhoneBound(const Json& frame)
{
    if (const auto phone = wire::frameString(frame, "phone")) {
        _serverKnowsPhone = true;
        emit phoneBound(PhoneBinding{*phone, wire::frameString(frame, "via").value_or(QStringLiteral("code"))});
        emit changed();
    }
    _completeAwaiting(frame);
}

void SignalingClient::_onReply(const Json& frame)
{
    _completeAwaiting(frame);
}

void SignalingClient::_onError(const Json& frame)
{
    const SignalingError failure(wire::frameString(frame, "code").value_or(QStringLiteral("unknown")),
                                 wire::frameString(frame, "message").value_or(QStringLiteral("Ошибка сервера")));
    // The error is tied to no particular request, so every waiting one fails with it; envelopes in
    // _acks go on waiting. The map is emptied before the loop, so a caller that resumes at once
    // and makes a new request does not disturb the iteration.
    for (auto& pending : std::exchange(_awaiting, {}))
        pending->fail(failure);
}

// The common end of a failed attempt and of a lost connection: releases the socket, resets what
// belonged to the connection, finishes everyone waiting and schedules the next attempt.
void SignalingClient::_onDisconnected()
{
    _keepAlive->stop();
    _handshake->stop();
    ++_generation;
    if (auto* socket = std::exchange(_channel, nullptr)) {
        // Detached first, or the abort's own signals would come back into this method. Deletion is
        // deferred because this may be running inside a signal of that very socket.
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    // Set before the waiting callers are finished, so that one which tries again at once finds the
    // client offline.
    _setState(SignalingState::offline);
    _pingSentAt.reset();
    _setLatency(std::nullopt);
    if (!_online.isEmpty()) {
        _online.clear();
        emit presenceChanged();
        emit changed();
    }
    for (auto& pending : std::exchange(_acks, {}))
        pending->completeDelivery(Delivery::unreachable);
    for (auto& pending : std::exchange(_awaiting, {}))
        pending->fail(SignalingError(offlineCode, QStringLiteral("Соединение разорвано")));

    // The exchanges use up the server's refusal: it shapes this one delay and not the following
    // ones.
    const auto [earliest, latest] = reconnectWindow(_attempt, std::exchange(_turnedAway, false),
                                                    std::exchange(_retryAfter, milliseconds(0)));
    const auto spread = (latest - earliest).count();
    // randombytes_uniform(n) gives 0 to n - 1, so a window of 4000 to 6000 ms yields 4000 to 5999.
    const auto delay = earliest + milliseconds(spread > 0 ? randombytes_uniform(std::uint32_t(spread)) : 0);
    // Counted after the delay is computed, so the first retry uses attempt 0.
    ++_attempt;
    _reconnect->stop();
    _reconnect->start(delay);
}

void SignalingClient::_startKeepAlive()
{
    _keepAlive->stop();
    // The first ping leaves one full interval after the login.
    _keepAlive->start(_timings.keepAlive);
}

void SignalingClient::_write(const Json& frame)
{
    // Frames without a connection are dropped silently, not queued. The connecting state passes,
    // because the login frame itself is sent in it.
    if (!_channel || _state == SignalingState::offline)
        return;
    _channel->sendTextMessage(QString::fromStdString(frame.dump()));
}

QString SignalingClient::_newId()
{
    // The server's ack carries this id back, and _onAck finds the waiting sender by it.
    return QString::fromStdString(b64(randomBytes(9)));
}

void SignalingClient::_setState(SignalingState state)
{
    // Setting the same state again notifies nobody.
    if (state == _state)
        return;
    _state = state;
    emit stateChanged(state);
    emit changed();
}

void SignalingClient::_setLatency(Latency latency)
{
    // Two equal measurements in a row notify only once.
    if (latency == _latency)
        return;
    _latency = latency;
    emit latencyChanged(latency);
    emit changed();
}

void SignalingClient::_completeAwaiting(const Json& frame)
{
    // Removes the entry under this type alone; _awaitReply clears its other types. A reply nobody
    // waits for is ignored.
    if (auto pending = _awaiting.take(typeName(frame)))
        pending->complete(frame);
}

} // namespace tarvelo

#include "signaling_client.moc"
