/*
 * Turns a Redis URL into a socket and speaks the Redis protocol over it, once as a blocking check
 * (probe) and otherwise as an event-driven connection. Commands gather in _out and, except for
 * SUBSCRIBE, each leaves a callback in _waiting, empty or not; _flush writes the batch, and _read
 * feeds the bytes to hiredis and gives each parsed reply to the front of that queue. The two must
 * therefore grow together, since replies carry no identifier. Nothing is written before the socket
 * is ready. Every failure after construction ends in _end, which runs once and answers the
 * remaining callers with nullptr.
 */
#include "redis_connection.h"

#include <QCryptographicHash>
#include <QFile>
#include <QLocalSocket>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUrlQuery>

#include <hiredis/hiredis.h>

namespace tarvelo::server {

namespace {

// Where the URL points, and how to speak to it.
struct Endpoint {
    // Unix uses only path. Tcp uses host and port, and Tls also the three file names.
    enum Kind { Unix, Tcp, Tls } kind = Unix;
    QString path;
    QString host;
    quint16 port = 6379;
    QString ca, cert, key;
};

Endpoint endpointOf(const QUrl& url)
{
    Endpoint endpoint;
    const auto scheme = url.scheme();
    if (scheme != QLatin1String("redis") && scheme != QLatin1String("rediss"))
        throw std::runtime_error("the bus must be a redis:// or rediss:// URL");
    if (url.host().isEmpty()) {
        if (scheme == QLatin1String("rediss"))
            throw std::runtime_error("a rediss:// bus needs a host name: its certificate is checked against it");
        endpoint.path = url.path();
        return endpoint;
    }
    endpoint.kind = scheme == QLatin1String("rediss") ? Endpoint::Tls : Endpoint::Tcp;
    endpoint.host = url.host();
    endpoint.port = quint16(url.port(6379));
    const QUrlQuery query(url);
    endpoint.ca = query.queryItemValue(QStringLiteral("ca"), QUrl::FullyDecoded);
    endpoint.cert = query.queryItemValue(QStringLiteral("cert"), QUrl::FullyDecoded);
    endpoint.key = query.queryItemValue(QStringLiteral("key"), QUrl::FullyDecoded);
    return endpoint;
}

// Builds the settings for a Tls endpoint and throws on unreadable files, so a bad configuration
// shows before any connection is tried.
QSslConfiguration tlsOf(const Endpoint& endpoint)
{
    auto tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!endpoint.ca.isEmpty()) {
        const auto authorities = QSslCertificate::fromPath(endpoint.ca);
        if (authorities.isEmpty())
            throw std::runtime_error(("no certificate in the bus's ca file " + endpoint.ca).toStdString());
        // Replaces the default authorities rather than adding to them: with a ca given, only
        // certificates that chain to that file are accepted.
        tls.setCaCertificates(authorities);
    }
    // True when exactly one of the two is set. With neither, the node presents no certificate.
    if (endpoint.cert.isEmpty() != endpoint.key.isEmpty())
        throw std::runtime_error("the bus's cert and key go together");
    if (!endpoint.cert.isEmpty()) {
        const auto own = QSslCertificate::fromPath(endpoint.cert);
        QFile keyFile(endpoint.key);
        if (own.isEmpty() || !keyFile.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read the bus's cert or key");
        const auto pem = keyFile.readAll();
        // QSslKey must be told the algorithm and is null when the data does not fit it, so RSA is
        // tried first and then EC. A key of another kind is refused below.
        auto key = QSslKey(pem, QSsl::Rsa);
        if (key.isNull())
            key = QSslKey(pem, QSsl::Ec);
        if (key.isNull())
            throw std::runtime_error("cannot read the bus's key");
        // Only the first certificate in the file is presented, so the node's own must come first.
        tls.setLocalCertificate(own.front());
        tls.setPrivateKey(key);
    }
    return tls;
}

// A socket on its way to Redis; `connected` tells when commands may go (after the TLS handshake).
std::unique_ptr<QIODevice> openSocket(const Endpoint& endpoint, const QSslConfiguration& tls)
{
    switch (endpoint.kind) {
    case Endpoint::Unix: {
        auto socket = std::make_unique<QLocalSocket>();
        socket->connectToServer(endpoint.path);
        return socket;
    }
    case Endpoint::Tcp: {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(endpoint.host, endpoint.port);
        return socket;
    }
    case Endpoint::Tls: {
        auto socket = std::make_unique<QSslSocket>();
        // Must come before connecting, because the handshake uses the configuration the socket has
        // at that time.
        socket->setSslConfiguration(tls);
        socket->connectToHostEncrypted(endpoint.host, endpoint.port);
        return socket;
    }
    }
    return {};
}

// The TLS test comes first because a QSslSocket is also a QAbstractSocket: it reaches
// ConnectedState when TCP is up, before the handshake has finished. What is neither TLS nor local
// can only be the QTcpSocket from openSocket, hence the static cast.
bool isReady(QIODevice* socket)
{
    if (auto* tls = qobject_cast<QSslSocket*>(socket))
        return tls->isEncrypted();
    if (auto* local = qobject_cast<QLocalSocket*>(socket))
        return local->state() == QLocalSocket::ConnectedState;
    return static_cast<QAbstractSocket*>(socket)->state() == QAbstractSocket::ConnectedState;
}

// QIODevice has no flush of its own, so the concrete type has to be found first.
void flushSocket(QIODevice* socket)
{
    if (auto* tls = qobject_cast<QSslSocket*>(socket))
        tls->flush();
    else if (auto* local = qobject_cast<QLocalSocket*>(socket))
        local->flush();
    else
        static_cast<QAbstractSocket*>(socket)->flush();
}

// Encodes a command as an array of length-prefixed strings: {"PING"} becomes *1, $4, PING, each
// ended by CR LF. Lengths count bytes, so arguments may hold line breaks or binary data without
// escaping.
void appendCommand(QByteArray& out, const std::vector<QByteArray>& args)
{
    out += '*';
    out += QByteArray::number(qsizetype(args.size()));
    out += "\r\n";
    for (const auto& arg : args) {
        out += '$';
        out += QByteArray::number(arg.size());
        out += "\r\n";
        out += arg;
        out += "\r\n";
    }
}

// The login a Redis URL carries (`redis://[user]:password@…`): AUTH with its arguments, or
// nothing when the URL has no password.
std::vector<QByteArray> authCommand(const QUrl& url)
{
    // A user name without a password sends no login at all.
    if (url.password().isEmpty())
        return {};
    std::vector<QByteArray> command{"AUTH"};
    if (!url.userName().isEmpty())
        command.push_back(url.userName().toUtf8());
    command.push_back(url.password().toUtf8());
    return command;
}

// The explicit length keeps zero bytes inside the data. Replies without text, such as integers and
// arrays, give an empty array.
QByteArray textOf(const redisReply* reply)
{
    return reply->str ? QByteArray(reply->str, qsizetype(reply->len)) : QByteArray();
}

} // namespace

// Copies the whole tree recursively, so the result outlives freeReplyObject. A null reply gives
// the default value, which is Nil.
RedisReply RedisReply::from(const redisReply* reply)
{
    RedisReply out;
    if (!reply)
        return out;
    out.type = reply->type;
    out.integer = reply->integer;
    out.text = textOf(reply);
    out.elements.reserve(reply->elements);
    for (size_t i = 0; i < reply->elements; ++i)
        out.elements.push_back(from(reply->element[i]));
    return out;
}

// The digest is computed from the member body, which works because body is declared before sha and
// so is initialised first. Redis names scripts by the same lower-case hexadecimal SHA-1 of their
// text.
RedisScript::RedisScript(const char* text)
    : body(text), sha(QCryptographicHash::hash(body, QCryptographicHash::Sha1).toHex())
{
}

// Blocks the calling thread and needs no event loop, using its own short-lived socket and reader.
// The limit of 5000 ms applies to each wait, not to the whole check.
void probe(const QUrl& url)
{
    const auto endpoint = endpointOf(url);
    const auto socket = openSocket(endpoint, endpoint.kind == Endpoint::Tls ? tlsOf(endpoint) : QSslConfiguration());
    constexpr int wait = 5000;
    const auto fail = [&](const QString& why) { throw std::runtime_error(("cannot reach Redis: " + why).toStdString()); };
    bool connected = false;
    if (auto* tls = qobject_cast<QSslSocket*>(socket.get()))
        connected = tls->waitForEncrypted(wait);
    else if (auto* local = qobject_cast<QLocalSocket*>(socket.get()))
        connected = local->waitForConnected(wait);
    else
        connected = static_cast<QAbstractSocket*>(socket.get())->waitForConnected(wait);
    if (!connected)
        fail(socket->errorString());
    QByteArray out;
    // Counts the replies still owed: one for PING, two when AUTH goes ahead of it in the same
    // write. An error reply to either ends the check with Redis's own text.
    int replies = 1;
    if (const auto auth = authCommand(url); !auth.empty()) {
        appendCommand(out, auth);
        ++replies;
    }
    appendCommand(out, {"PING"});
    socket->write(out);
    const auto reader = std::unique_ptr<redisReader, void (*)(redisReader*)>(redisReaderCreate(), redisReaderFree);
    while (replies > 0) {
        void* reply = nullptr;
        // A successful return with a null reply means that the bytes so far hold no complete
        // reply, so the loop goes on to wait for more. One read may also bring both replies, which
        // is why parsing is tried before waiting.
        if (redisReaderGetReply(reader.get(), &reply) != REDIS_OK)
            fail(QStringLiteral("not a Redis reply"));
        if (reply) {
            const std::unique_ptr<redisReply, void (*)(void*)> answer(static_cast<redisReply*>(reply), freeReplyObject);
            if (answer->type == REDIS_REPLY_ERROR)
                fail(QString::fromUtf8(textOf(answer.get())));
            --replies;
            continue;
        }
        const bool more = qobject_cast<QLocalSocket*>(socket.get())
                              ? static_cast<QLocalSocket*>(socket.get())->waitForReadyRead(wait)
                              : static_cast<QAbstractSocket*>(socket.get())->waitForReadyRead(wait);
        if (!more)
            fail(QStringLiteral("no answer: ") + socket->errorString());
        const auto data = socket->readAll();
        redisReaderFeed(reader.get(), data.constData(), size_t(data.size()));
    }
}

// Throws for a URL or TLS files that cannot be used; network failures come later through lost.
// Commands may be asked at once, as they stay in _out until ready runs.
RedisConnection::RedisConnection(const QUrl& url) : _reader(redisReaderCreate())
{
    const auto endpoint = endpointOf(url);
    _socket = openSocket(endpoint, endpoint.kind == Endpoint::Tls ? tlsOf(endpoint) : QSslConfiguration());
    auto* socket = _socket.get();
    const auto ready = [this] {
        _connected = true;
        _scheduleFlush();
    };
    if (auto* tls = qobject_cast<QSslSocket*>(socket)) {
        QObject::connect(tls, &QSslSocket::encrypted, this, ready);
        // Reports the first error and ends the connection here. Since _end disconnects the
        // socket's signals, the failure that follows is not handled a second time.
        QObject::connect(tls, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
            qWarning().noquote() << "the bus's TLS certificate is refused:" << errors.value(0).errorString();
            _end(true);
        });
    } else if (auto* local = qobject_cast<QLocalSocket*>(socket)) {
        QObject::connect(local, &QLocalSocket::connected, this, ready);
    } else {
        QObject::connect(static_cast<QTcpSocket*>(socket), &QTcpSocket::connected, this, ready);
    }
    if (auto* local = qobject_cast<QLocalSocket*>(socket)) {
        QObject::connect(local, &QLocalSocket::errorOccurred, this, [this] { _end(true); });
        QObject::connect(local, &QLocalSocket::disconnected, this, [this] { _end(true); });
    } else {
        auto* tcp = static_cast<QAbstractSocket*>(socket);
        QObject::connect(tcp, &QAbstractSocket::errorOccurred, this, [this] { _end(true); });
        QObject::connect(tcp, &QAbstractSocket::disconnected, this, [this] { _end(true); });
    }
    QObject::connect(socket, &QIODevice::readyRead, this, &RedisConnection::_read);
    // The login goes first; every command after it waits behind it. A refused login closes the
    // connection, which then counts as lost and is tried again later.
    if (const auto auth = authCommand(url); !auth.empty())
        call(auth, [this](const RedisReply* answer) {
            if (!answer || !answer->isError())
                return;
            qWarning().noquote() << "Redis refused the node's login:" << QString::fromUtf8(answer->text);
            _end(true);
        });
    // A local socket can already be connected when connectToServer returns, before the handlers
    // above were attached. Without this check its connected signal would be missed and _out would
    // never be sent.
    if (isReady(socket))
        ready();
}

RedisConnection::~RedisConnection()
{
    // A coroutine suspended on ask is not resumed by this; calling abandon first answers it with
    // nullopt.
    _waiting.clear();
    // Closing the socket can emit disconnected, which would call _end and emit lost in the middle
    // of destruction, so the signals are cut before the reset.
    if (_socket)
        _socket->disconnect(this);
    _socket.reset();
    redisReaderFree(_reader);
}

void RedisConnection::call(const std::vector<QByteArray>& args, Then then)
{
    _queue(args, std::move(then));
}

// Sends EVALSHA with the digest, the number of keys, the keys and then the arguments. On NOSCRIPT
// the command is queued again at the end of the line, so commands asked after this one may run
// before the script does.
void RedisConnection::eval(const RedisScript& script, const std::vector<QByteArray>& keys,
                           const std::vector<QByteArray>& args, Then then)
{
    std::vector<QByteArray> command{"EVALSHA", script.sha, QByteArray::number(qsizetype(keys.size()))};
    command.insert(command.end(), keys.begin(), keys.end());
    command.insert(command.end(), args.begin(), args.end());
    // A Redis that has not seen the script (started anew, or its scripts flushed) gets its body,
    // which it keeps for the next time.
    auto retry = [this, body = script.body, command, then = std::move(then)](const RedisReply* reply) mutable {
        if (reply && reply->isError() && reply->text.startsWith("NOSCRIPT")) {
            // EVAL takes the same layout, so only the first two items change: EVALSHA, sha, 1, k,
            // v becomes EVAL, body, 1, k, v. The second attempt carries the caller's callback
            // itself, so there is at most one retry.
            command[0] = "EVAL";
            command[1] = body;
            _queue(command, std::move(then));
            return;
        }
        if (then)
            then(reply);
    };
    _queue(command, std::move(retry));
}

// The state is shared by the callback and the waiting coroutine, so it lives as long as either
// needs it. The reply is copied because the one passed in lasts only for the callback.
std::shared_ptr<Awaited<std::optional<RedisReply>>> RedisConnection::ask(const std::vector<QByteArray>& args)
{
    auto state = std::make_shared<Awaited<std::optional<RedisReply>>>();
    if (_ended) {
        state->resolve(std::nullopt);
        return state;
    }
    call(args, [state](const RedisReply* reply) {
        state->resolve(reply ? std::optional<RedisReply>(*reply) : std::nullopt);
    });
    return state;
}

void RedisConnection::subscribe(const std::vector<QByteArray>& channels,
                                std::function<void(const QByteArray&, const QByteArray&)> onMessage,
                                std::function<void()> subscribed)
{
    _onMessage = std::move(onMessage);
    _subscribed = std::move(subscribed);
    // Redis numbers its confirmations with the channels subscribed so far, and _read compares that
    // number with this one: for three channels it sees 1, 2, 3 and reports at 3. The names must
    // therefore be distinct.
    _channels = int(channels.size());
    std::vector<QByteArray> args{"SUBSCRIBE"};
    args.insert(args.end(), channels.begin(), channels.end());
    // Answered as pushes (see _read), not in the line of replies.
    appendCommand(_out, args);
    _scheduleFlush();
}

void RedisConnection::abandon()
{
    _end(false);
}

// Appends the bytes and the callback together, an empty callback too, so that its reply still
// takes a place in the line. On an ended connection the callback runs with nullptr before this
// returns.
void RedisConnection::_queue(const std::vector<QByteArray>& args, Then then)
{
    if (_ended) {
        if (then)
            then(nullptr);
        return;
    }
    appendCommand(_out, args);
    _waiting.push_back(std::move(then));
    _scheduleFlush();
}

void RedisConnection::_scheduleFlush()
{
    // One queued call serves the whole turn: three commands in a row give one write. Before the
    // socket is ready the bytes just stay in _out, and ready calls this again.
    if (_flushScheduled || _out.isEmpty() || !_connected)
        return;
    _flushScheduled = true;
    QMetaObject::invokeMethod(this, &RedisConnection::_flush, Qt::QueuedConnection);
}

// Everything asked during the turn, in one write.
void RedisConnection::_flush()
{
    _flushScheduled = false;
    // Checked again because the connection may have ended between scheduling and this call.
    if (_ended || !_connected || _out.isEmpty())
        return;
    _socket->write(_out);
    _out.clear();
    flushSocket(_socket.get());
    ++_writes;
}

void RedisConnection::_read()
{
    if (_ended)
        return;
    const auto data = _socket->readAll();
    if (redisReaderFeed(_reader, data.constData(), size_t(data.size())) != REDIS_OK) {
        _end(true);
        return;
    }
    // A callback may destroy this object, so the loop tests self before it touches any member. It
    // also stops when a callback has ended the connection.
    QPointer<RedisConnection> self(this);
    while (self && !_ended) {
        void* raw = nullptr;
        if (redisReaderGetReply(_reader, &raw) != REDIS_OK) {
            qWarning() << "the bus sent what is not a Redis reply";
            _end(true);
            return;
        }
        // The rest of a partial reply is still to come; the reader keeps what it has until the
        // next readyRead.
        if (!raw)
            return;
        const std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(raw), freeReplyObject);
        // Ordinary replies can have this shape too, so it counts as a push only on a subscribing
        // connection. The answer to AUTH is a status or an error and still goes to _waiting there.
        if (_channels >= 0 && reply->type == REDIS_REPLY_ARRAY && reply->elements == 3
            && reply->element[0]->type == REDIS_REPLY_STRING) {
            const auto kind = textOf(reply->element[0]);
            if (kind == "message") {
                _onMessage(textOf(reply->element[1]), textOf(reply->element[2]));
                continue;
            }
            if (kind == "subscribe") {
                if (reply->element[2]->integer == _channels && _subscribed)
                    _subscribed();
                continue;
            }
        }
        if (_waiting.empty())
            continue; // nobody asked (cannot happen with Redis)
        // Taken off the queue before it runs: the callback may ask new commands, or end the
        // connection, and _end would otherwise answer it a second time.
        auto then = std::move(_waiting.front());
        _waiting.pop_front();
        if (then) {
            const auto answer = RedisReply::from(reply.get());
            then(&answer);
        }
    }
}

// Marking the end first makes a nested call return at once and has commands asked from the
// callbacks below answered immediately. The socket is aborted but not deleted, as this may be
// running inside one of its signals.
void RedisConnection::_end(bool emitLost)
{
    if (_ended)
        return;
    _ended = true;
    _socket->disconnect(this);
    if (auto* local = qobject_cast<QLocalSocket*>(_socket.get()))
        local->abort();
    else
        static_cast<QAbstractSocket*>(_socket.get())->abort();
    QPointer<RedisConnection> self(this);
    // The queue is moved to a local, so every waiting caller is answered even if one of them
    // destroys this object. Only then is lost emitted, and only if the object still exists.
    for (auto waiting = std::exchange(_waiting, {}); !waiting.empty(); waiting.pop_front())
        if (waiting.front())
            waiting.front()(nullptr);
    if (self && emitLost)
        emit lost();
}

} // namespace tarvelo::server
