#include "redis_connection.h"

#include "async/next_emission.h"

#include <memory>
#include <optional>

namespace tarvelo::server {

namespace {

std::vector<const char*> argvOf(const std::vector<QByteArray>& args, std::vector<size_t>& lengths)
{
    std::vector<const char*> argv;
    lengths.clear();
    for (const auto& arg : args) {
        argv.push_back(arg.constData());
        lengths.push_back(size_t(arg.size()));
    }
    return argv;
}

} // namespace

std::vector<QByteArray> authCommand(const QUrl& url)
{
    if (url.password().isEmpty())
        return {};
    std::vector<QByteArray> command{"AUTH"};
    if (!url.userName().isEmpty())
        command.push_back(url.userName().toUtf8());
    command.push_back(url.password().toUtf8());
    return command;
}

void probe(const QUrl& url)
{
    const timeval timeout{5, 0};
    auto* probe = url.host().isEmpty() ? redisConnectUnixWithTimeout(url.path().toUtf8().constData(), timeout)
                                       : redisConnectWithTimeout(url.host().toUtf8().constData(), url.port(6379), timeout);
    auto why = !probe ? QStringLiteral("out of memory") : probe->err ? QString::fromUtf8(probe->errstr) : QString();
    auto commands = std::vector<std::vector<QByteArray>>{authCommand(url), {"PING"}};
    for (const auto& command : commands) {
        if (!why.isEmpty() || command.empty())
            continue;
        std::vector<size_t> lengths;
        auto argv = argvOf(command, lengths);
        auto* reply = static_cast<redisReply*>(redisCommandArgv(probe, int(command.size()), argv.data(), lengths.data()));
        if (!reply)
            why = QString::fromUtf8(probe->errstr);
        else if (reply->type == REDIS_REPLY_ERROR)
            why = QString::fromUtf8(reply->str, qsizetype(reply->len));
        if (reply)
            freeReplyObject(reply);
    }
    if (probe)
        redisFree(probe);
    if (!why.isEmpty())
        throw std::runtime_error(("cannot reach Redis: " + why).toStdString());
}

// The answer to one command, handed from hiredis's callback to the waiting task.
class RedisPending : public QObject {
    Q_OBJECT

public:
    std::optional<RedisReply> reply;

signals:
    void done();
};

RedisConnection::RedisConnection(const QUrl& url)
{
    _context = url.host().isEmpty() ? redisAsyncConnectUnix(url.path().toUtf8().constData())
                                    : redisAsyncConnect(url.host().toUtf8().constData(), url.port(6379));
    if (_context && _context->err)
        redisAsyncFree(std::exchange(_context, nullptr));
    if (!_context)
        return;
    _context->data = this;
    _context->ev.data = this;
    _context->ev.addRead = [](void* self) {
        auto* connection = static_cast<RedisConnection*>(self);
        connection->_watch(connection->_read, QSocketNotifier::Read);
    };
    _context->ev.delRead = [](void* self) { drop(static_cast<RedisConnection*>(self)->_read); };
    _context->ev.addWrite = [](void* self) {
        auto* connection = static_cast<RedisConnection*>(self);
        connection->_watch(connection->_write, QSocketNotifier::Write);
    };
    _context->ev.delWrite = [](void* self) { drop(static_cast<RedisConnection*>(self)->_write); };
    _context->ev.cleanup = [](void* self) {
        auto* connection = static_cast<RedisConnection*>(self);
        drop(connection->_read);
        drop(connection->_write);
    };
    // Either way hiredis frees the context after these.
    redisAsyncSetConnectCallback(_context, [](const redisAsyncContext* context, int status) {
        if (status != REDIS_OK)
            static_cast<RedisConnection*>(context->data)->_ended();
    });
    redisAsyncSetDisconnectCallback(_context, [](const redisAsyncContext* context, int) {
        static_cast<RedisConnection*>(context->data)->_ended();
    });
    // The login goes first; every command after it waits behind it in hiredis. A refused
    // login closes the connection, which then counts as lost and is tried again later.
    if (const auto auth = authCommand(url); !auth.empty())
        _send(auth, [](redisAsyncContext* context, void* reply, void*) {
            const auto* answer = static_cast<redisReply*>(reply);
            if (!answer || answer->type != REDIS_REPLY_ERROR)
                return;
            qWarning().noquote() << "Redis refused the node's login:" << QString::fromUtf8(answer->str, qsizetype(answer->len));
            redisAsyncDisconnect(context);
        }, nullptr);
}

RedisConnection::~RedisConnection()
{
    if (_context)
        redisAsyncFree(std::exchange(_context, nullptr)); // fails what is still waiting
}

QCoro::Task<RedisReply> RedisConnection::command(const std::vector<QByteArray>& args)
{
    auto pending = std::make_unique<RedisPending>();
    const auto callback = [](redisAsyncContext*, void* reply, void* data) {
        auto* waiting = static_cast<RedisPending*>(data);
        if (reply)
            waiting->reply = RedisReply::from(static_cast<redisReply*>(reply));
        emit waiting->done();
    };
    if (!_send(args, callback, pending.get()))
        throw BusUnreachable();
    co_await nextEmission(pending.get(), &RedisPending::done);
    if (!pending->reply)
        throw BusUnreachable();
    if (pending->reply->type == REDIS_REPLY_ERROR)
        throw StoreError(("bus: " + QString::fromUtf8(pending->reply->text)).toStdString());
    co_return *pending->reply;
}

void RedisConnection::call(const std::vector<QByteArray>& args, Then then)
{
    if (!then) {
        _send(args, nullptr, nullptr);
        return;
    }
    auto waiting = std::make_unique<Then>(std::move(then));
    const auto callback = [](redisAsyncContext* context, void* reply, void* data) {
        const std::unique_ptr<Then> then(static_cast<Then*>(data));
        if (!reply)
            return;
        QMetaObject::invokeMethod(
            static_cast<RedisConnection*>(context->data),
            [then = std::move(*then), answer = RedisReply::from(static_cast<redisReply*>(reply))] { then(answer); },
            Qt::QueuedConnection);
    };
    if (_send(args, callback, waiting.get()))
        waiting.release(); // hiredis has it now
}

void RedisConnection::subscribe(const std::vector<QByteArray>& channels,
               std::function<void(const QByteArray&, const QByteArray&)> onMessage, std::function<void()> subscribed)
{
    _onMessage = std::move(onMessage);
    _subscribed = std::move(subscribed);
    _channels = int(channels.size());
    std::vector<QByteArray> args{"SUBSCRIBE"};
    args.insert(args.end(), channels.begin(), channels.end());
    _send(
        args,
        [](redisAsyncContext* context, void* reply, void*) {
            auto* connection = static_cast<RedisConnection*>(context->data);
            const auto* r = static_cast<redisReply*>(reply);
            if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 3 || r->element[0]->type != REDIS_REPLY_STRING)
                return;
            const QByteArray kind(r->element[0]->str, int(r->element[0]->len));
            if (kind == "subscribe" && r->element[2]->integer == connection->_channels) {
                QMetaObject::invokeMethod(connection, [connection] { connection->_subscribed(); }, Qt::QueuedConnection);
                return;
            }
            if (kind != "message")
                return;
            const QByteArray channel(r->element[1]->str, int(r->element[1]->len));
            const QByteArray message(r->element[2]->str, int(r->element[2]->len));
            // Outside hiredis's read: what the message starts may use this connection.
            QMetaObject::invokeMethod(
                connection, [connection, channel, message] { connection->_onMessage(channel, message); },
                Qt::QueuedConnection);
        },
        nullptr);
}

void RedisConnection::_ended()
{
    if (!_context)
        return; // closed by us
    _context = nullptr;
    emit lost();
}

bool RedisConnection::_send(const std::vector<QByteArray>& args, redisCallbackFn* callback, void* data)
{
    if (!_context)
        return false;
    std::vector<size_t> lengths;
    auto argv = argvOf(args, lengths);
    return redisAsyncCommandArgv(_context, callback, data, int(args.size()), argv.data(), lengths.data())
        == REDIS_OK;
}

void RedisConnection::drop(QSocketNotifier*& notifier)
{
    if (!notifier)
        return;
    notifier->setEnabled(false);
    std::exchange(notifier, nullptr)->deleteLater();
}

void RedisConnection::_watch(QSocketNotifier*& notifier, QSocketNotifier::Type type)
{
    if (notifier || !_context)
        return;
    notifier = new QSocketNotifier(_context->c.fd, type, this);
    QObject::connect(notifier, &QSocketNotifier::activated, this, [this, type] {
        if (!_context)
            return;
        if (type == QSocketNotifier::Read)
            redisAsyncHandleRead(_context);
        else
            redisAsyncHandleWrite(_context);
    });
}

} // namespace tarvelo::server

#include "redis_connection.moc"
