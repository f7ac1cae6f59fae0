#include "data/signaling_client.h"

#include "core/codec.h"

#include <QCoroSignal>
#include <QDateTime>
#include <QNetworkInformation>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <sodium.h>

#include <algorithm>

namespace tarvelo {

namespace detail {

// One waiting request or envelope: completed once, by a reply, a failure or a delivery.
class SignalingPending : public QObject {
    Q_OBJECT

public:
    bool done = false;
    Json frame;
    Delivery delivery = Delivery::unreachable;
    std::optional<SignalingError> error;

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
    void finished();
};

} // namespace detail

class SignalingClient::Pending : public detail::SignalingPending {};

namespace {

using std::chrono::milliseconds;

const QString offlineCode = QStringLiteral("offline");

// True when the pending entry completed before the time-out.
QCoro::Task<bool> waitDone(std::shared_ptr<detail::SignalingPending> pending, milliseconds timeout)
{
    if (!pending->done)
        co_await qCoro(pending.get(), &detail::SignalingPending::finished, timeout);
    co_return pending->done;
}

std::optional<QString> optionalString(const Json& frame, const char* key)
{
    auto it = frame.find(key);
    if (it == frame.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// A required string member: throws the JSON library's type error when missing or mistyped.
QString requiredString(const Json& frame, const char* key)
{
    return QString::fromStdString(frame.at(key).get<std::string>());
}

QStringList stringItems(const Json& frame, const char* key)
{
    QStringList out;
    auto it = frame.find(key);
    if (it == frame.end() || !it->is_array())
        return out;
    for (const auto& item : *it)
        if (item.is_string())
            out << QString::fromStdString(item.get<std::string>());
    return out;
}

Json stringArray(const QStringList& items)
{
    Json out = Json::array();
    for (const auto& item : items)
        out.push_back(item.toStdString());
    return out;
}

} // namespace

SignalingError::SignalingError(QString code_, QString message_)
    : std::runtime_error((code_ + QStringLiteral(": ") + message_).toStdString()),
      code(std::move(code_)), message(std::move(message_))
{
}

SignalingClient::SignalingClient(const Identity& identity, QString origin, SignalingTimings timings,
                                 QObject* parent)
    : QObject(parent), _identity(identity), _origin(std::move(origin)), _timings(timings),
      _reconnect(new QTimer(this)), _keepAlive(new QTimer(this)), _handshake(new QTimer(this))
{
    ensureSodium();
    _clock.start();
    _reconnect->setSingleShot(true);
    _handshake->setSingleShot(true);
    QObject::connect(_reconnect, &QTimer::timeout, this, [this] {
        // Started and not awaited: connect() never throws and reports failure by reconnecting.
        connect();
    });
    QObject::connect(_handshake, &QTimer::timeout, this, [this] {
        if (_state != SignalingState::online)
            _onDisconnected();
    });
    QObject::connect(_keepAlive, &QTimer::timeout, this, &SignalingClient::measureLatency);
}

SignalingClient::~SignalingClient()
{
    ++_generation;
    QObject::disconnect(_networkWatch);
    if (_channel) {
        _channel->disconnect(this);
        _channel->abort();
    }
    // Let every waiting caller finish instead of hanging on a destroyed client.
    for (auto& pending : std::exchange(_acks, {}))
        pending->completeDelivery(Delivery::unreachable);
    for (auto& pending : std::exchange(_awaiting, {}))
        pending->fail(SignalingError(offlineCode, QStringLiteral("Соединение разорвано")));
}

QSslConfiguration SignalingClient::tlsConfiguration()
{
    static const QList<QSslCertificate> trusted = [] {
        auto certificates = QSslConfiguration::systemCaCertificates();
        const auto extra = qEnvironmentVariable("TARVELO_CA_FILE");
        if (!extra.isEmpty())
            certificates += QSslCertificate::fromPath(extra, QSsl::Pem);
        return certificates;
    }();
    auto config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(trusted);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return config;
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
    return _latency ? double(_latency->count()) / 1000.0 : -1.0;
}

QCoro::Task<void> SignalingClient::connect()
{
    if (_state != SignalingState::offline)
        co_return;
    _setState(SignalingState::connecting);
    const auto generation = ++_generation;

    const QUrl url(QString::fromLatin1("wss://") + _origin + QString::fromLatin1("/ws"), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.path() != QLatin1String("/ws")) {
        _onDisconnected();
        co_return;
    }
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    socket->setSslConfiguration(tlsConfiguration());
    _channel = socket;

    auto opened = std::make_shared<detail::SignalingPending>();
    auto* waiter = opened.get();
    QObject::connect(socket, &QWebSocket::connected, waiter, [waiter, socket] {
        // Frames are small and answer each other: without this, a frame written while the one
        // before is unacknowledged waits for the peer's delayed acknowledgement (tens of ms).
        for (QAbstractSocket* tcp : socket->findChildren<QAbstractSocket*>())
            tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        waiter->complete({});
    });
    const auto failed = [waiter] { waiter->fail(SignalingError(offlineCode, QString())); };
    QObject::connect(socket, &QWebSocket::disconnected, waiter, failed);
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), waiter, failed);
    // Frames are taken from the first byte on: the server's challenge can arrive in the same
    // read as the end of the WebSocket handshake, before this coroutine resumes.
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, &SignalingClient::_onFrame);
    const auto lost = [this, generation] {
        if (generation == _generation)
            _onDisconnected();
    };
    QObject::connect(socket, &QWebSocket::disconnected, this, lost);
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, lost);
    socket->open(QNetworkRequest(url));

    const QPointer<SignalingClient> self(this);
    co_await waitDone(opened, _timings.connectTimeout);
    if (!self || generation != _generation)
        co_return; // abandoned while opening
    socket->disconnect(waiter);
    if (!opened->done || opened->error) {
        _onDisconnected();
        co_return;
    }

    if (_state != SignalingState::online)
        _handshake->start(_timings.handshakeTimeout);
}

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
    QObject::disconnect(_networkWatch);
    if (!QNetworkInformation::instance() && !QNetworkInformation::loadDefaultBackend())
        return; // no monitor on this platform: the back-off alone brings the connection back
    _networkWatch = QObject::connect(
        QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, this,
        [this](QNetworkInformation::Reachability reachability) {
            if (reachability != QNetworkInformation::Reachability::Disconnected
                && _state != SignalingState::online)
                reconnectNow();
        });
}

void SignalingClient::measureLatency()
{
    if (_state != SignalingState::online)
        return;
    _pingSentAt = _clock.nsecsElapsed();
    _write(Json{{"t", "ping"}});
}

void SignalingClient::watchPresence(const QStringList& addresses)
{
    _watched = addresses;
    if (!_watched.isEmpty()) {
        _write(Json{{"t", "watch"}, {"keys", stringArray(_watched)}});
        return;
    }
    _online.clear();
    emit presenceChanged();
    emit changed();
}

QCoro::Task<Delivery> SignalingClient::send(QString cipherText, QString kind, QString to,
                                            std::optional<QString> epk,
                                            std::optional<milliseconds> timeout)
{
    const auto id = _newId();
    auto pending = std::make_shared<Pending>();
    _acks.insert(id, pending);
    Json frame = {{"t", "envelope"},
               {"id", id.toStdString()},
               {"to", to.toStdString()},
               {"kind", kind.toStdString()},
               {"ct", cipherText.toStdString()}};
    if (epk)
        frame["epk"] = epk->toStdString();
    _write(frame);
    const QPointer<SignalingClient> self(this);
    const bool done = co_await waitDone(pending, timeout.value_or(_timings.envelopeTimeout));
    if (!self)
        co_return pending->done ? pending->delivery : Delivery::unreachable;
    if (!done) {
        if (_acks.value(id) == pending)
            _acks.remove(id);
        co_return Delivery::timeout;
    }
    co_return pending->delivery;
}

QCoro::Task<Json> SignalingClient::_request(Json frame, QString replyType,
                                            std::optional<QString> alsoAccept, milliseconds timeout)
{
    if (_state != SignalingState::online)
        throw SignalingError(offlineCode, QString::fromUtf8("Нет связи с сервером"));
    auto pending = std::make_shared<Pending>();
    _awaiting.insert(replyType, pending);
    if (alsoAccept)
        _awaiting.insert(*alsoAccept, pending);
    _write(frame);
    const QPointer<SignalingClient> self(this);
    const bool done = co_await waitDone(pending, timeout);
    if (!self)
        throw SignalingError(offlineCode, QString::fromUtf8("Соединение разорвано"));
    // A later request of the same type may have displaced this one: leave its entry alone.
    if (_awaiting.value(replyType) == pending)
        _awaiting.remove(replyType);
    if (alsoAccept && _awaiting.value(*alsoAccept) == pending)
        _awaiting.remove(*alsoAccept);
    if (!done)
        throw SignalingError(QString::fromLatin1("timeout"), QString::fromUtf8("Сервер не ответил"));
    if (pending->error)
        throw *pending->error;
    co_return pending->frame;
}

QCoro::Task<QList<DirectoryMatch>> SignalingClient::lookup(QStringList phones)
{
    QList<DirectoryMatch> matches;
    if (phones.isEmpty())
        co_return matches;
    Json frame = {{"t", "lookup"}, {"phones", stringArray(phones)}};
    const Json reply = co_await _request(std::move(frame), QString::fromLatin1("lookup-result"),
                                         std::nullopt, _timings.lookupTimeout);
    auto found = reply.find("found");
    if (found == reply.end() || found->is_null())
        co_return matches;
    for (const auto& entry : *found) {
        if (!entry.is_object())
            continue;
        matches.append(DirectoryMatch{requiredString(entry, "phone"), requiredString(entry, "idSign"),
                                      requiredString(entry, "idBox")});
    }
    co_return matches;
}

QCoro::Task<VaultRecord> SignalingClient::vaultGet()
{
    Json frame = {{"t", "vault-get"}};
    const Json reply = co_await _request(std::move(frame), QString::fromLatin1("vault"), std::nullopt,
                                         _timings.requestTimeout);
    co_return VaultRecord{optionalString(reply, "blob"), reply.at("version").get<qint64>()};
}

QCoro::Task<VaultPutResult> SignalingClient::vaultPut(qint64 version, QString blob)
{
    Json frame = {{"t", "vault-put"}, {"version", version}, {"blob", blob.toStdString()}};
    const Json reply = co_await _request(std::move(frame), QString::fromLatin1("vault"),
                                         QString::fromLatin1("vault-conflict"), _timings.requestTimeout);
    const bool conflict = reply.value("t", std::string()) == "vault-conflict";
    co_return VaultPutResult{optionalString(reply, "blob"), conflict, reply.at("version").get<qint64>()};
}

QCoro::Task<std::optional<QString>> SignalingClient::requestPhoneCode(QString phone)
{
    Json frame = {{"t", "phone-request"}, {"phone", phone.toStdString()}};
    const Json reply = co_await _request(std::move(frame), QString::fromLatin1("phone-pending"),
                                         QString::fromLatin1("phone-bound"), _timings.phoneRequestTimeout);
    std::optional<QString> bound;
    if (reply.value("t", std::string()) == "phone-bound")
        bound = requiredString(reply, "phone");
    co_return bound;
}

QCoro::Task<QString> SignalingClient::confirmPhoneCode(QString phone, QString code)
{
    Json frame = {{"t", "phone-confirm"}, {"phone", phone.toStdString()}, {"code", code.toStdString()}};
    const Json reply = co_await _request(std::move(frame), QString::fromLatin1("phone-bound"),
                                         std::nullopt, _timings.requestTimeout);
    co_return requiredString(reply, "phone");
}

QCoro::Task<QString> SignalingClient::requestPhoneLink(QString channel)
{
    Json frame = {{"t", "phone-link"}, {"channel", channel.toStdString()}};
    const Json reply = co_await _request(std::move(frame), QString::fromLatin1("phone-link-url"),
                                         std::nullopt, _timings.requestTimeout);
    co_return requiredString(reply, "url");
}

QCoro::Task<void> SignalingClient::unbindPhone()
{
    Json frame = {{"t", "phone-unbind"}};
    co_await _request(std::move(frame), QString::fromLatin1("phone-unbound"), std::nullopt,
                      _timings.requestTimeout);
}

QCoro::Task<PushTestResult> SignalingClient::testPush()
{
    Json frame = {{"t", "push-test"}};
    const Json reply = co_await _request(std::move(frame), QString::fromLatin1("push-test-sent"),
                                         std::nullopt, _timings.pushTestTimeout);
    PushTestResult result;
    auto devices = reply.find("devices");
    if (devices != reply.end() && !devices->is_null())
        result.devices = devices->get<int>();
    result.error = optionalString(reply, "error");
    result.nonce = optionalString(reply, "nonce").value_or(QString());
    co_return result;
}

void SignalingClient::registerPushToken(const QString& token)
{
    _write(Json{{"t", "push-token"}, {"platform", "android"}, {"token", token.toStdString()}});
}

std::chrono::milliseconds SignalingClient::backoffBase(int attempt) const
{
    const auto factor = qint64(1) << std::min(attempt, 5);
    return std::min<milliseconds>(_timings.backoffBase * factor, _timings.backoffCap);
}

void SignalingClient::_onFrame(const QString& text)
{
    const auto frame = Json::parse(text.toStdString(), nullptr, false);
    if (frame.is_discarded() || !frame.is_object())
        return;
    const auto type = frame.value("t", Json()).is_string() ? frame["t"].get<std::string>() : std::string();
    try {
        if (type == "challenge") {
            _answerChallenge(frame);
        } else if (type == "ready") {
            _attempt = 0;
            _handshake->stop();
            if (!_watched.isEmpty())
                _write(Json{{"t", "watch"}, {"keys", stringArray(_watched)}});
            const auto hasPhone = frame.find("hasPhone");
            _serverKnowsPhone = hasPhone != frame.end() && hasPhone->is_boolean() && hasPhone->get<bool>();
            _verifyVia = stringItems(frame, "verifyVia");
            _iceServers = _parseIceServers(frame.value("iceServers", Json()));
            _setState(SignalingState::online);
            _startKeepAlive();
            emit changed();
        } else if (type == "pong") {
            if (_pingSentAt) {
                const auto elapsed = _clock.nsecsElapsed() - *_pingSentAt;
                _pingSentAt.reset();
                _setLatency(std::chrono::microseconds(elapsed / 1000));
            }
        } else if (type == "turn") {
            _iceServers = _parseIceServers(frame.value("iceServers", Json()));
        } else if (type == "envelope") {
            const auto from = optionalString(frame, "from");
            const auto kind = optionalString(frame, "kind");
            const auto ct = optionalString(frame, "ct");
            if (from && kind && ct)
                emit envelopeReceived(IncomingEnvelope{*from, *kind, *ct, optionalString(frame, "epk")});
        } else if (type == "phone-bound") {
            if (const auto phone = optionalString(frame, "phone")) {
                _serverKnowsPhone = true;
                emit phoneBound(PhoneBinding{*phone, optionalString(frame, "via").value_or(QStringLiteral("code"))});
                emit changed();
            }
            _completeAwaiting(QStringLiteral("phone-bound"), frame);
        } else if (type == "presence-list") {
            _online.clear();
            for (const auto& key : stringItems(frame, "online"))
                _online.insert(key);
            emit presenceChanged();
            emit changed();
        } else if (type == "presence") {
            if (const auto key = optionalString(frame, "key")) {
                const auto online = frame.find("online");
                if (online != frame.end() && online->is_boolean() && online->get<bool>())
                    _online.insert(*key);
                else
                    _online.remove(*key);
                emit presenceChanged();
                emit changed();
            }
        } else if (type == "phone-pending" || type == "vault" || type == "vault-conflict"
                   || type == "phone-unbound" || type == "phone-link-url" || type == "push-test-sent"
                   || type == "lookup-result") {
            _completeAwaiting(QString::fromStdString(type), frame);
        } else if (type == "ack") {
            if (const auto id = optionalString(frame, "id")) {
                if (auto pending = _acks.take(*id)) {
                    const auto delivery = optionalString(frame, "delivery");
                    pending->completeDelivery(delivery == QLatin1String("online")   ? Delivery::online
                                              : delivery == QLatin1String("pushed") ? Delivery::pushed
                                                                                    : Delivery::unreachable);
                }
            }
        } else if (type == "error") {
            const SignalingError failure(optionalString(frame, "code").value_or(QStringLiteral("unknown")),
                                         optionalString(frame, "message").value_or(QStringLiteral("Ошибка сервера")));
            for (auto& pending : std::exchange(_awaiting, {}))
                pending->fail(failure);
        }
    } catch (const std::exception&) {
        // A frame whose members have unexpected types changes nothing further.
    }
}

void SignalingClient::_answerChallenge(const Json& frame)
{
    const auto text = [](const Json& value) {
        if (value.is_string())
            return value.get<std::string>();
        return value.is_null() ? std::string("null") : value.dump();
    };
    const auto nonce = text(frame.value("nonce", Json()));
    const auto origin = text(frame.value("origin", Json()));
    const auto now = QDateTime::currentMSecsSinceEpoch();
    const auto message = "tarvelo-auth-v1|" + nonce + "|" + std::to_string(now) + "|" + origin;
    const auto signature = _identity.sign(asBytes(message));
    _write(Json{{"t", "auth"},
                {"idSign", _identity.address()},
                {"idBox", _identity.boxAddress()},
                {"ts", now},
                {"sig", b64(signature)}});
}

void SignalingClient::_onDisconnected()
{
    _keepAlive->stop();
    _handshake->stop();
    ++_generation;
    if (auto* socket = std::exchange(_channel, nullptr)) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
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

    const auto jitter = _timings.backoffJitter.count() > 0
        ? milliseconds(randombytes_uniform(std::uint32_t(_timings.backoffJitter.count())))
        : milliseconds(0);
    const auto delay = backoffBase(_attempt) + jitter;
    ++_attempt;
    _reconnect->stop();
    _reconnect->start(delay);
}

void SignalingClient::_startKeepAlive()
{
    _keepAlive->stop();
    _keepAlive->start(_timings.keepAlive);
}

void SignalingClient::_write(const Json& frame)
{
    if (!_channel || _state == SignalingState::offline)
        return;
    _channel->sendTextMessage(QString::fromStdString(frame.dump()));
}

QString SignalingClient::_newId()
{
    return QString::fromStdString(b64(randomBytes(9)));
}

void SignalingClient::_setState(SignalingState state)
{
    if (state == _state)
        return;
    _state = state;
    emit stateChanged(state);
    emit changed();
}

void SignalingClient::_setLatency(Latency latency)
{
    if (latency == _latency)
        return;
    _latency = latency;
    emit latencyChanged(latency);
    emit changed();
}

void SignalingClient::_completeAwaiting(const QString& type, const Json& frame)
{
    if (auto pending = _awaiting.take(type))
        pending->complete(frame);
}

QList<IceServer> SignalingClient::_parseIceServers(const Json& value)
{
    QList<IceServer> servers;
    if (!value.is_array())
        return servers;
    for (const auto& item : value) {
        if (!item.is_object())
            continue;
        IceServer server;
        server.urls = stringItems(item, "urls");
        server.username = optionalString(item, "username");
        server.credential = optionalString(item, "credential");
        servers.append(server);
    }
    return servers;
}

} // namespace tarvelo

#include "signaling_client.moc"
