#include "signaling_server.h"

#include "core/codec.h"
#include "core/crypto/identity.h"
#include "data/phone.h"
#include "turn.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QTcpServer>

#if defined(Q_OS_UNIX)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif
#include <QUrlQuery>
#include <QWebSocket>

#include <sodium.h>

#include <algorithm>

namespace tarvelo::server {

namespace {

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString randomText(size_t bytes)
{
    Bytes data(bytes);
    randombytes_buf(data.data(), data.size());
    return QString::fromStdString(b64(data));
}

// A b64 text of exactly `length` bytes.
bool isKey(const Json& value, size_t length = 32)
{
    if (!value.is_string())
        return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != (length * 4 + 2) / 3)
        return false;
    try {
        return unb64(text).size() == length;
    } catch (const std::exception&) {
        return false;
    }
}

bool isText(const Json& value, size_t minimum, size_t maximum)
{
    if (!value.is_string())
        return false;
    const auto size = value.get_ref<const std::string&>().size();
    return size >= minimum && size <= maximum;
}

const Json& member(const Json& frame, const char* key)
{
    static const Json none;
    auto it = frame.find(key);
    return it == frame.end() ? none : *it;
}

QString text(const Json& value)
{
    return QString::fromStdString(value.get<std::string>());
}

QByteArray codeHash(const QByteArray& salt, const QString& address, const QString& phone, const QString& code)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(salt);
    hash.addData(address.toUtf8() + '|' + phone.toUtf8() + '|' + code.toUtf8());
    return hash.result();
}

const QString badFrame = QStringLiteral("bad-frame");
const QString badFrameText = QStringLiteral("Неверный запрос");

} // namespace

SignalingServer::SignalingServer(ServerConfig config, Storage& storage, Router& router, CodeSender& codes,
                                 PushProvider& push, QObject* parent)
    : QObject(parent), _config(std::move(config)), _storage(storage), _router(router), _codes(codes), _push(push)
{
    ensureSodium();
    _http.version = [this](const QHttpServerRequest& request, QTcpSocket* socket) { _version(request, socket); };
    QObject::connect(&_http, &QAbstractHttpServer::newWebSocketConnection, this, &SignalingServer::_onWebSocket);
    _purge.setInterval(60000);
    QObject::connect(&_purge, &QTimer::timeout, this, [this] {
        try {
            _storage.purge(nowMs());
        } catch (const StoreError& error) {
            qWarning().noquote() << error.what();
        }
        const auto now = nowMs();
        for (auto it = _waiting.begin(); it != _waiting.end();) {
            it->erase(std::remove_if(it->begin(), it->end(), [now](const Waiting& w) { return w.expiresAtMs < now; }),
                      it->end());
            it = it->isEmpty() ? _waiting.erase(it) : std::next(it);
        }
        for (auto it = _lookupBudgets.begin(); it != _lookupBudgets.end();)
            it = now - it->atMs > 3600000 ? _lookupBudgets.erase(it) : std::next(it);
    });
    _purge.start();
}

SignalingServer::~SignalingServer()
{
    _stopping = true;
    for (auto* session : std::exchange(_sessions, {})) {
        _router.detach(session);
        delete session;
    }
}

void SignalingServer::addLinkChannel(LinkChannel* channel)
{
    _links.append(channel);
}

quint16 SignalingServer::listen(const QSslConfiguration& tls)
{
    _http.sslSetup(tls);
    const auto port = _http.listen(_config.listen, _config.port);
    if (port == 0)
        throw std::runtime_error(("cannot listen on " + _config.listen.toString() + " port "
                                  + QString::number(_config.port))
                                     .toStdString());
#if defined(Q_OS_UNIX)
    // Relayed frames are small and come in bursts (a call's candidates): each goes out at
    // once instead of waiting for the client to acknowledge the one before. Accepted
    // connections take the option from the listening socket.
    for (QTcpServer* server : _http.servers()) {
        const int on = 1;
        setsockopt(int(server->socketDescriptor()), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
#endif
    return port;
}

void SignalingServer::shutdown()
{
    _stopping = true;
    for (auto* server : _http.servers())
        server->close();
    for (auto* session : QSet<Session*>(_sessions))
        session->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("server stopping"));
}

void SignalingServer::_onWebSocket()
{
    while (_http.hasPendingWebSocketConnections()) {
        auto socket = _http.nextPendingWebSocketConnection();
        if (!socket)
            continue;
        if (_stopping || socket->requestUrl().path() != QLatin1String("/ws")) {
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("not found"));
            socket.release()->deleteLater();
            continue;
        }
        auto* session = new Session(*this, std::move(socket));
        _sessions.insert(session);
    }
}

void SignalingServer::_closed(Session* session)
{
    if (!_sessions.remove(session))
        return;
    _router.detach(session);
    session->deleteLater();
}

void SignalingServer::_loggedIn(Session* session)
{
    _router.attach(session);
    auto it = _waiting.find(session->address());
    if (it == _waiting.end())
        return;
    const auto waiting = std::move(*it);
    _waiting.erase(it);
    const auto now = nowMs();
    for (const auto& item : waiting)
        if (item.expiresAtMs >= now)
            session->send(item.frame);
}

void SignalingServer::_queueForWake(const QString& to, const Json& frame)
{
    auto& list = _waiting[to];
    if (list.size() >= 16)
        list.removeFirst();
    list.append({frame, nowMs() + qint64(_config.pushWaitSeconds) * 1000});
}

bool SignalingServer::_takeLookupBudget(const QString& address, int count)
{
    const auto now = nowMs();
    const double capacity = _config.lookupPerHour;
    auto it = _lookupBudgets.find(address);
    if (it == _lookupBudgets.end())
        it = _lookupBudgets.insert(address, Budget{capacity, now});
    it->tokens = std::min(capacity, it->tokens + double(now - it->atMs) * capacity / 3600000.0);
    it->atMs = now;
    if (it->tokens < count)
        return false;
    it->tokens -= count;
    return true;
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

void SignalingServer::confirmPhoneByLink(const QString& address, const QString& phone, const QString& via)
{
    const auto normalized = normalizePhone(phone);
    if (!normalized)
        return;
    try {
        _storage.bindPhone(*normalized, address);
    } catch (const StoreError& error) {
        qWarning().noquote() << error.what();
        return;
    }
    _router.deliver(address, Json{{"t", "phone-bound"}, {"phone", normalized->toStdString()}, {"via", via.toStdString()}},
                    nullptr);
}

// ---------------------------------------------------------------------------------------------

Session::Session(SignalingServer& server, std::unique_ptr<QWebSocket> socket)
    : QObject(&server), _server(server), _socket(std::move(socket))
{
    const auto& config = _server._config;
    _peer = _socket->peerAddress().toString();
    _socket->setMaxAllowedIncomingMessageSize(quint64(config.maxMessageBytes));
    _socket->setMaxAllowedIncomingFrameSize(quint64(config.maxMessageBytes));
    _frameTokens = config.frameBurst;
    _frameTokensAtMs = nowMs();
    QObject::connect(_socket.get(), &QWebSocket::textMessageReceived, this, &Session::_onText);
    QObject::connect(_socket.get(), &QWebSocket::binaryMessageReceived, this, [this] {
        if (!_loggedIn)
            close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("login first"));
        else
            _error(badFrame, badFrameText);
    });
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

    _nonce = randomText(24);
    send(Json{{"t", "challenge"}, {"nonce", _nonce.toStdString()}, {"origin", config.origin.toStdString()}});
}

Session::~Session()
{
    if (_socket) {
        _socket->disconnect(this);
        _socket->abort();
    }
}

void Session::send(const Json& frame)
{
    if (_closed)
        return;
    _socket->sendTextMessage(QString::fromStdString(frame.dump()));
}

void Session::close(int code, const QString& reason)
{
    if (_closed)
        return;
    _socket->close(QWebSocketProtocol::CloseCode(code), reason);
}

void Session::_error(const QString& code, const QString& message)
{
    send(Json{{"t", "error"}, {"code", code.toStdString()}, {"message", message.toStdString()}});
}

bool Session::_takeFrameBudget()
{
    const auto& config = _server._config;
    const auto now = nowMs();
    _frameTokens = std::min<double>(config.frameBurst,
                                    _frameTokens + double(now - _frameTokensAtMs) * config.framesPerSecond / 1000.0);
    _frameTokensAtMs = now;
    if (_frameTokens < 1)
        return false;
    _frameTokens -= 1;
    return true;
}

void Session::_onText(const QString& message)
{
    if (_closed)
        return;
    const auto frame = Json::parse(message.toStdString(), nullptr, false);
    const bool valid = !frame.is_discarded() && frame.is_object() && member(frame, "t").is_string();
    if (!_loggedIn) {
        if (!valid || member(frame, "t") != "auth") {
            close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("login first"));
            return;
        }
        _onAuth(frame);
        return;
    }
    if (!_takeFrameBudget()) {
        _error(QStringLiteral("rate-limited"), QStringLiteral("Слишком много запросов, попробуйте позже"));
        return;
    }
    if (!valid) {
        _error(badFrame, badFrameText);
        return;
    }
    try {
        _handle(member(frame, "t").get<std::string>(), frame);
    } catch (const StoreError& error) {
        qWarning().noquote() << error.what();
        _error(QStringLiteral("server-error"), QStringLiteral("Ошибка сервера"));
    } catch (const std::exception& error) {
        qWarning().noquote() << "frame from" << shortId(_address) << "failed:" << error.what();
        _error(QStringLiteral("server-error"), QStringLiteral("Ошибка сервера"));
    }
}

void Session::_onAuth(const Json& frame)
{
    const auto& config = _server._config;
    const auto refuse = [this](const char* why) {
        qInfo().noquote() << "refused login from" << _peer << ":" << why;
        close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("login refused"));
    };
    const auto& idSign = member(frame, "idSign");
    const auto& idBox = member(frame, "idBox");
    const auto& ts = member(frame, "ts");
    const auto& sig = member(frame, "sig");
    if (!isKey(idSign) || !isKey(idBox) || !ts.is_number_integer() || !isKey(sig, 64))
        return refuse("malformed auth");
    const auto timestamp = ts.get<qint64>();
    const auto now = nowMs();
    if (timestamp < now - qint64(config.authWindowSeconds) * 1000 || timestamp > now + qint64(config.authWindowSeconds) * 1000)
        return refuse("timestamp outside the window");
    const auto signed_ = "tarvelo-auth-v1|" + _nonce.toStdString() + "|" + std::to_string(timestamp) + "|"
        + config.origin.toStdString();
    const auto publicKey = unb64(idSign.get<std::string>());
    const auto signature = unb64(sig.get<std::string>());
    if (!Identity::verify(asBytes(signed_), publicKey, signature))
        return refuse("bad signature");
    try {
        if (!_server._storage.consumeNonce(_nonce, now + 2 * qint64(config.authWindowSeconds) * 1000))
            return refuse("nonce used before");
        _address = text(idSign);
        _boxAddress = text(idBox);
        _server._storage.rememberIdentity(_address, _boxAddress);
        const bool hasPhone = _server._storage.phoneOf(_address).has_value();
        _loggedIn = true;
        _loginDeadline.stop();
        Json verifyVia = Json::array();
        for (auto* channel : _server._links)
            verifyVia.push_back(channel->name().toStdString());
        const auto expiry = now / 1000 + config.turnTtlSeconds;
        send(Json{{"t", "ready"},
                  {"hasPhone", hasPhone},
                  {"verifyVia", verifyVia},
                  {"iceServers", iceServers(config.stunUrls, config.turnUrls, config.turnSecret, _address, expiry)}});
        _turnRefresh.start(std::max(1000, config.turnTtlSeconds * 800));
        qInfo().noquote() << "login" << shortId(_address) << "from" << _peer;
        _server._loggedIn(this);
    } catch (const StoreError& error) {
        qWarning().noquote() << error.what();
        close(QWebSocketProtocol::CloseCodeAbnormalDisconnection, QStringLiteral("server error"));
    }
}

void Session::_sendTurn()
{
    const auto& config = _server._config;
    const auto expiry = nowMs() / 1000 + config.turnTtlSeconds;
    send(Json{{"t", "turn"},
              {"iceServers", iceServers(config.stunUrls, config.turnUrls, config.turnSecret, _address, expiry)}});
    _turnRefresh.start(std::max(1000, config.turnTtlSeconds * 800));
}

void Session::_handle(const std::string& type, const Json& frame)
{
    auto& storage = _server._storage;
    if (type == "ping") {
        send(Json{{"t", "pong"}});
    } else if (type == "envelope") {
        _envelope(frame);
    } else if (type == "watch") {
        _watch(frame);
    } else if (type == "lookup") {
        _lookup(frame);
    } else if (type == "vault-get") {
        const auto vault = storage.vault(_address);
        Json reply = {{"t", "vault"}, {"version", vault.version}};
        if (vault.blob)
            reply["blob"] = vault.blob->toStdString();
        send(reply);
    } else if (type == "vault-put") {
        _vaultPut(frame);
    } else if (type == "phone-request") {
        _phoneRequest(frame);
    } else if (type == "phone-confirm") {
        _phoneConfirm(frame);
    } else if (type == "phone-link") {
        _phoneLink(frame);
    } else if (type == "phone-unbind") {
        storage.unbindPhone(_address);
        qInfo().noquote() << "phone unbound for" << shortId(_address);
        send(Json{{"t", "phone-unbound"}});
    } else if (type == "push-token") {
        _pushToken(frame);
    } else if (type == "push-test") {
        _pushTest();
    } else {
        _error(badFrame, QStringLiteral("Неизвестный запрос"));
    }
}

void Session::_envelope(const Json& frame)
{
    const auto& config = _server._config;
    const auto& id = member(frame, "id");
    const auto& to = member(frame, "to");
    const auto& kind = member(frame, "kind");
    const auto& ct = member(frame, "ct");
    const auto& epk = member(frame, "epk");
    if (!isText(id, 1, 64)) {
        _error(badFrame, badFrameText);
        return;
    }
    const auto ack = [this, &id](const char* delivery) {
        send(Json{{"t", "ack"}, {"id", id}, {"delivery", delivery}});
    };
    if (!isKey(to) || !isText(kind, 1, 32) || !isText(ct, 1, size_t(config.maxEnvelopeBytes))
        || !(epk.is_null() || isKey(epk))) {
        _error(badFrame, badFrameText);
        ack("rejected");
        return;
    }
    Json relayed = {{"t", "envelope"}, {"from", _address.toStdString()}, {"kind", kind}, {"ct", ct}};
    if (!epk.is_null())
        relayed["epk"] = epk;
    const auto recipient = text(to);
    if (_server._router.deliver(recipient, relayed, this) > 0) {
        ack("online");
        return;
    }
    // Only a call offer is worth waking a phone for; the woken device fetches it on login.
    if (kind == "offer" && _server._push.configured()) {
        const auto ticket = randomText(12);
        int pushed = 0;
        for (const auto& target : _server._storage.pushTargets(recipient))
            pushed += _server._push.push(target, Json{{"ticket", ticket.toStdString()}, {"caller", _address.toStdString()}});
        if (pushed > 0) {
            _server._queueForWake(recipient, relayed);
            ack("pushed");
            return;
        }
    }
    ack("unreachable");
}

void Session::_watch(const Json& frame)
{
    const auto& keys = member(frame, "keys");
    if (!keys.is_array() || keys.size() > size_t(_server._config.maxWatch)) {
        _error(badFrame, badFrameText);
        return;
    }
    QStringList list;
    QSet<QString> seen;
    for (const auto& key : keys) {
        if (!isKey(key))
            continue; // not an address: it can never be online
        const auto address = text(key);
        if (!seen.contains(address)) {
            seen.insert(address);
            list << address;
        }
    }
    Json online = Json::array();
    for (const auto& address : _server._router.watch(this, list))
        online.push_back(address.toStdString());
    send(Json{{"t", "presence-list"}, {"online", online}});
}

void Session::_lookup(const Json& frame)
{
    const auto& phones = member(frame, "phones");
    if (!phones.is_array() || phones.empty() || phones.size() > size_t(_server._config.lookupBatch)
        || !std::all_of(phones.begin(), phones.end(), [](const Json& p) { return isText(p, 1, 64); })) {
        _error(badFrame, badFrameText);
        return;
    }
    QStringList requested;
    for (const auto& phone : phones)
        if (!requested.contains(text(phone)))
            requested << text(phone);
    if (!_server._takeLookupBudget(_address, int(requested.size()))) {
        qInfo().noquote() << "lookup limit reached by" << shortId(_address);
        _error(QStringLiteral("rate-limited"), QStringLiteral("Слишком много запросов, попробуйте позже"));
        return;
    }
    auto& storage = _server._storage;
    Json found = Json::array();
    for (const auto& phone : requested) {
        const auto normalized = normalizePhone(phone);
        if (!normalized)
            continue;
        const auto owner = storage.ownerOfPhone(*normalized);
        if (!owner)
            continue;
        const auto box = storage.boxAddressOf(*owner);
        if (!box)
            continue;
        found.push_back(Json{{"phone", phone.toStdString()}, {"idSign", owner->toStdString()}, {"idBox", box->toStdString()}});
    }
    send(Json{{"t", "lookup-result"}, {"found", found}});
}

void Session::_vaultPut(const Json& frame)
{
    const auto& version = member(frame, "version");
    const auto& blob = member(frame, "blob");
    if (!version.is_number_integer() || version.get<qint64>() < 0
        || !isText(blob, 1, size_t(_server._config.maxVaultBytes))) {
        _error(badFrame, badFrameText);
        return;
    }
    bool stored = false;
    const auto after = _server._storage.putVault(_address, version.get<qint64>(), text(blob), &stored);
    if (stored) {
        send(Json{{"t", "vault"}, {"version", after.version}});
        return;
    }
    Json reply = {{"t", "vault-conflict"}, {"version", after.version}};
    if (after.blob)
        reply["blob"] = after.blob->toStdString();
    send(reply);
}

void Session::_phoneRequest(const Json& frame)
{
    const auto& config = _server._config;
    auto& storage = _server._storage;
    const auto& phoneValue = member(frame, "phone");
    if (!isText(phoneValue, 1, 64)) {
        _error(badFrame, badFrameText);
        return;
    }
    const auto phone = normalizePhone(text(phoneValue));
    if (!phone) {
        _error(QStringLiteral("bad-phone"), QStringLiteral("Такого номера не бывает"));
        return;
    }
    if (storage.phoneOf(_address) == *phone) {
        send(Json{{"t", "phone-bound"}, {"phone", phone->toStdString()}, {"via", "code"}});
        return;
    }
    const auto now = nowMs();
    const auto day = now / 86400000;
    const auto phoneKey = QStringLiteral("phone:") + *phone;
    const auto identityKey = QStringLiteral("identity:") + _address;
    const auto last = storage.lastCodeSentAtMs(phoneKey);
    if (last && now - *last < qint64(config.codeResendSeconds) * 1000) {
        _error(QStringLiteral("sms-too-often"), QStringLiteral("Код уже отправлен, подождите немного"));
        return;
    }
    if (storage.codesSent(phoneKey, day) >= config.codesPerPhonePerDay
        || storage.codesSent(identityKey, day) >= config.codesPerIdentityPerDay) {
        _error(QStringLiteral("sms-quota"), QStringLiteral("На сегодня коды закончились"));
        return;
    }
    const auto code = QStringLiteral("%1").arg(randombytes_uniform(1000000), 6, 10, QLatin1Char('0'));
    QByteArray salt(16, Qt::Uninitialized);
    randombytes_buf(salt.data(), size_t(salt.size()));
    storage.putPendingCode(_address, *phone,
                           PendingCode{salt, codeHash(salt, _address, *phone, code),
                                       now + qint64(config.codeTtlSeconds) * 1000, config.codeAttempts});
    storage.countCodeSent(phoneKey, day, now);
    storage.countCodeSent(identityKey, day, now);
    if (!_server._codes.send(*phone, code)) {
        storage.dropPendingCode(_address, *phone);
        qWarning().noquote() << "code message to" << maskedPhone(*phone) << "could not be sent";
        _error(QStringLiteral("sms-failed"), QStringLiteral("Не удалось отправить код"));
        return;
    }
    qInfo().noquote() << "code sent to" << maskedPhone(*phone) << "for" << shortId(_address);
    send(Json{{"t", "phone-pending"}});
}

void Session::_phoneConfirm(const Json& frame)
{
    auto& storage = _server._storage;
    const auto& phoneValue = member(frame, "phone");
    const auto& codeValue = member(frame, "code");
    if (!isText(phoneValue, 1, 64) || !isText(codeValue, 0, 32)) {
        _error(badFrame, badFrameText);
        return;
    }
    const auto phone = normalizePhone(text(phoneValue));
    if (!phone) {
        _error(QStringLiteral("bad-phone"), QStringLiteral("Такого номера не бывает"));
        return;
    }
    const auto pending = storage.pendingCode(_address, *phone);
    if (!pending || pending->expiresAtMs < nowMs() || pending->attemptsLeft <= 0) {
        if (pending)
            storage.dropPendingCode(_address, *phone);
        _error(QStringLiteral("code-expired"), QStringLiteral("Код устарел, запросите новый"));
        return;
    }
    const auto hash = codeHash(pending->salt, _address, *phone, text(codeValue).trimmed());
    if (hash.size() != pending->hash.size()
        || sodium_memcmp(hash.constData(), pending->hash.constData(), size_t(hash.size())) != 0) {
        auto left = *pending;
        left.attemptsLeft -= 1;
        if (left.attemptsLeft <= 0)
            storage.dropPendingCode(_address, *phone);
        else
            storage.putPendingCode(_address, *phone, left);
        _error(QStringLiteral("wrong-code"), QStringLiteral("Неверный код"));
        return;
    }
    storage.dropPendingCode(_address, *phone);
    storage.bindPhone(*phone, _address);
    qInfo().noquote() << "phone" << maskedPhone(*phone) << "bound to" << shortId(_address);
    const Json bound = {{"t", "phone-bound"}, {"phone", phone->toStdString()}, {"via", "code"}};
    send(bound);
    _server._router.deliver(_address, bound, this);
}

void Session::_phoneLink(const Json& frame)
{
    const auto& channel = member(frame, "channel");
    if (!isText(channel, 1, 32)) {
        _error(badFrame, badFrameText);
        return;
    }
    for (auto* link : _server._links) {
        if (link->name() == text(channel)) {
            send(Json{{"t", "phone-link-url"}, {"url", link->linkFor(_address).toStdString()}});
            return;
        }
    }
    _error(QStringLiteral("channel-unavailable"), QStringLiteral("Этот способ подтверждения сейчас недоступен"));
}

void Session::_pushToken(const Json& frame)
{
    const auto& platform = member(frame, "platform");
    const auto& token = member(frame, "token");
    if (!isText(platform, 1, 32) || !isText(token, 1, 4096)) {
        _error(badFrame, badFrameText);
        return;
    }
    const PushTarget target{text(platform), text(token)};
    _server._storage.putPushToken(_address, target, _lastPushToken);
    _lastPushToken = target.token;
}

void Session::_pushTest()
{
    auto& push = _server._push;
    if (!push.configured()) {
        send(Json{{"t", "push-test-sent"}, {"devices", 0}, {"nonce", ""},
                  {"error", "Push-уведомления на этом сервере не настроены"}});
        return;
    }
    const auto nonce = randomText(12);
    int devices = 0;
    for (const auto& target : _server._storage.pushTargets(_address))
        devices += push.push(target, Json{{"type", "probe"}, {"nonce", nonce.toStdString()}});
    Json reply = {{"t", "push-test-sent"}, {"devices", devices}, {"nonce", nonce.toStdString()}};
    if (devices == 0)
        reply["error"] = "Нет устройств с push-уведомлениями";
    send(reply);
}

} // namespace tarvelo::server
