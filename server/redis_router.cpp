#include "redis_router.h"

#include "core/codec.h"
#include "async/detach.h"
#include "async/next_emission.h"
#include "storage.h"

#include <QDateTime>
#include <QSocketNotifier>
#include <QUrl>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <sodium.h>

#include <functional>
#include <optional>

namespace tarvelo::server {

namespace {

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

const QByteArray presenceChannel = "tarvelo:presence";
const QByteArray onlineSet = "tarvelo:online"; // address -> the latest lease expiry of its devices

QByteArray presenceKey(const QString& address)
{
    return "tarvelo:devices:" + address.toUtf8();
}

QByteArray nodeChannel(const QString& node)
{
    return "tarvelo:node:" + node.toUtf8();
}

// A device comes online: its entry with a lease; the first device of the address announces it.
const QByteArray attachScript = R"(
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', ARGV[1])
local before = redis.call('ZCARD', KEYS[1])
redis.call('ZADD', KEYS[1], ARGV[2], ARGV[3])
redis.call('PEXPIRE', KEYS[1], ARGV[4])
redis.call('ZADD', KEYS[2], 'GT', ARGV[2], ARGV[5])
if before == 0 then redis.call('PUBLISH', ARGV[6], '+' .. ARGV[5]) end
return before)";

// A device leaves; the last device of the address announces that.
const QByteArray detachScript = R"(
local removed = redis.call('ZREM', KEYS[1], ARGV[2])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', ARGV[1])
if removed == 1 and redis.call('ZCARD', KEYS[1]) == 0 and redis.call('ZREM', KEYS[2], ARGV[3]) == 1 then
  redis.call('PUBLISH', ARGV[4], '-' .. ARGV[3])
end
return removed)";

// Addresses whose every lease ran out (their node died): gone, announced once by whichever
// node gets there first.
const QByteArray sweepScript = R"(
local gone = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', ARGV[1], 'LIMIT', 0, 500)
for _, address in ipairs(gone) do
  local key = ARGV[2] .. address
  redis.call('ZREMRANGEBYSCORE', key, '-inf', ARGV[1])
  if redis.call('ZCARD', key) == 0 then
    if redis.call('ZREM', KEYS[1], address) == 1 then redis.call('PUBLISH', ARGV[3], '-' .. address) end
  else
    redis.call('ZADD', KEYS[1], redis.call('ZRANGE', key, -1, -1, 'WITHSCORES')[2], address)
  end
end
return #gone)";

// Which of the addresses have a device with a running lease (1-based positions).
const QByteArray onlineScript = R"(
local out = {}
for i, key in ipairs(KEYS) do
  if redis.call('ZCOUNT', key, ARGV[1], '+inf') > 0 then table.insert(out, i) end
end
return out)";

// The hourly lookup budget as a token bucket: full at first, refilled over the hour.
const QByteArray budgetScript = R"(
local now, capacity, count = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3])
local tokens, at = tonumber(redis.call('HGET', KEYS[1], 'tokens')), tonumber(redis.call('HGET', KEYS[1], 'at'))
if not tokens or not at then tokens = capacity else tokens = math.min(capacity, tokens + (now - at) * capacity / 3600000) end
local taken = 0
if tokens >= count then tokens = tokens - count; taken = 1 end
redis.call('HSET', KEYS[1], 'tokens', tostring(tokens), 'at', ARGV[1])
redis.call('PEXPIRE', KEYS[1], 3600000)
return taken)";

// Kept frames go to exactly one node: read and removed in one step.
const QByteArray takeHeldScript = R"(
local items = redis.call('LRANGE', KEYS[1], 0, -1)
redis.call('DEL', KEYS[1])
return items)";

QByteArray budgetKey(const QString& address)
{
    return "tarvelo:lookup-budget:" + address.toUtf8();
}

QByteArray heldKey(const QString& address)
{
    return "tarvelo:held:" + address.toUtf8();
}

} // namespace

// One reply of Redis, copied out of hiredis's buffer.
struct RedisReply {
    int type = REDIS_REPLY_NIL;
    long long integer = 0;
    QByteArray text;
    std::vector<RedisReply> elements;

    static RedisReply from(const redisReply* reply)
    {
        RedisReply out;
        if (!reply)
            return out;
        out.type = reply->type;
        out.integer = reply->integer;
        if (reply->str)
            out.text = QByteArray(reply->str, int(reply->len));
        for (size_t i = 0; i < reply->elements; ++i)
            out.elements.push_back(from(reply->element[i]));
        return out;
    }
};

// The answer to one command, handed from hiredis's callback to the waiting task.
class RedisPending : public QObject {
    Q_OBJECT

public:
    std::optional<RedisReply> reply;

signals:
    void done();
};

// One hiredis asynchronous connection driven by socket notifiers on this thread's loop.
class RedisConnection : public QObject {
    Q_OBJECT

public:
    explicit RedisConnection(const QUrl& url)
    {
        const bool unix = url.host().isEmpty() && !url.path().isEmpty();
        const auto host = url.host().toUtf8();
        const auto path = url.path().toUtf8();
        const int port = url.port(6379);
        // A blocking probe first, so that a wrong address stops the start with a clear reason.
        const timeval timeout{5, 0};
        auto* probe = unix ? redisConnectUnixWithTimeout(path.constData(), timeout)
                           : redisConnectWithTimeout(host.constData(), port, timeout);
        if (!probe || probe->err) {
            const auto why = probe ? QString::fromUtf8(probe->errstr) : QStringLiteral("out of memory");
            if (probe)
                redisFree(probe);
            throw std::runtime_error(("cannot reach Redis: " + why).toStdString());
        }
        redisFree(probe);
        _context = unix ? redisAsyncConnectUnix(path.constData()) : redisAsyncConnect(host.constData(), port);
        if (!_context || _context->err)
            throw std::runtime_error("cannot connect to Redis");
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
        redisAsyncSetDisconnectCallback(_context, [](const redisAsyncContext* context, int) {
            auto* connection = static_cast<RedisConnection*>(context->data);
            if (!connection->_context)
                return; // closed by us
            connection->_context = nullptr; // hiredis frees it
            emit connection->lost();
        });
    }
    ~RedisConnection() override
    {
        if (_context) {
            auto* context = std::exchange(_context, nullptr);
            context->data = this;
            redisAsyncFree(context); // fails what is still waiting
        }
    }

    QCoro::Task<RedisReply> command(const std::vector<QByteArray>& args)
    {
        auto* pending = new RedisPending;
        std::unique_ptr<RedisPending> owner(pending);
        if (!_send(args, pending))
            throw StoreError("bus: Redis is unreachable");
        co_await nextEmission(pending, &RedisPending::done);
        if (!pending->reply)
            throw StoreError("bus: no answer from Redis");
        if (pending->reply->type == REDIS_REPLY_ERROR)
            throw StoreError(("bus: " + QString::fromUtf8(pending->reply->text)).toStdString());
        co_return *pending->reply;
    }

    // A command whose answer nobody waits for.
    void fire(const std::vector<QByteArray>& args) { _send(args, nullptr); }

    // Subscribes to the channels for good; every message goes to `onMessage`.
    void subscribe(const std::vector<QByteArray>& channels,
                   std::function<void(const QByteArray&, const QByteArray&)> onMessage)
    {
        _onMessage = std::move(onMessage);
        std::vector<QByteArray> args{"SUBSCRIBE"};
        args.insert(args.end(), channels.begin(), channels.end());
        std::vector<const char*> argv;
        std::vector<size_t> lengths;
        for (const auto& arg : args) {
            argv.push_back(arg.constData());
            lengths.push_back(size_t(arg.size()));
        }
        redisAsyncCommandArgv(
            _context,
            [](redisAsyncContext* context, void* reply, void*) {
                auto* connection = static_cast<RedisConnection*>(context->data);
                const auto* r = static_cast<redisReply*>(reply);
                if (!connection || !r || r->type != REDIS_REPLY_ARRAY || r->elements != 3)
                    return;
                if (QByteArray(r->element[0]->str, int(r->element[0]->len)) != "message")
                    return;
                const QByteArray channel(r->element[1]->str, int(r->element[1]->len));
                const QByteArray message(r->element[2]->str, int(r->element[2]->len));
                // Outside hiredis's read: what the message starts may use this connection.
                QMetaObject::invokeMethod(
                    connection, [connection, channel, message] { connection->_onMessage(channel, message); },
                    Qt::QueuedConnection);
            },
            nullptr, int(args.size()), argv.data(), lengths.data());
    }

private:
    bool _send(const std::vector<QByteArray>& args, RedisPending* pending)
    {
        if (!_context)
            return false;
        std::vector<const char*> argv;
        std::vector<size_t> lengths;
        for (const auto& arg : args) {
            argv.push_back(arg.constData());
            lengths.push_back(size_t(arg.size()));
        }
        redisCallbackFn* callback = nullptr;
        if (pending)
            callback = [](redisAsyncContext*, void* reply, void* data) {
                auto* waiting = static_cast<RedisPending*>(data);
                if (reply)
                    waiting->reply = RedisReply::from(static_cast<redisReply*>(reply));
                emit waiting->done();
            };
        return redisAsyncCommandArgv(_context, callback, pending, int(args.size()), argv.data(), lengths.data())
            == REDIS_OK;
    }

    // hiredis may drop a notifier from inside that notifier's own signal: it goes once that is over.
    static void drop(std::unique_ptr<QSocketNotifier>& notifier)
    {
        if (!notifier)
            return;
        notifier->setEnabled(false);
        notifier.release()->deleteLater();
    }

    void _watch(std::unique_ptr<QSocketNotifier>& notifier, QSocketNotifier::Type type)
    {
        if (notifier || !_context)
            return;
        notifier = std::make_unique<QSocketNotifier>(_context->c.fd, type);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, this, [this, type] {
            if (!_context)
                return;
            if (type == QSocketNotifier::Read)
                redisAsyncHandleRead(_context);
            else
                redisAsyncHandleWrite(_context);
        });
    }

    redisAsyncContext* _context = nullptr;
    std::unique_ptr<QSocketNotifier> _read;
    std::unique_ptr<QSocketNotifier> _write;
    std::function<void(const QByteArray&, const QByteArray&)> _onMessage;

signals:
    void lost();
};

RedisRouter::RedisRouter(const QString& url, BusTimings timings) : _timings(timings)
{
    Bytes id(9);
    randombytes_buf(id.data(), id.size());
    _node = QString::fromStdString(b64(id));
    const QUrl parsed(url);
    if (parsed.scheme() != QLatin1String("redis"))
        throw std::runtime_error("the bus must be a redis:// URL");
    _commands = std::make_unique<RedisConnection>(parsed);
    _subscriber = std::make_unique<RedisConnection>(parsed);
    for (auto* connection : {_commands.get(), _subscriber.get()})
        QObject::connect(connection, &RedisConnection::lost, this, &RedisRouter::lost, Qt::QueuedConnection);
    _subscriber->subscribe({nodeChannel(_node), presenceChannel},
                           [this](const QByteArray& channel, const QByteArray& message) { _onMessage(channel, message); });
    _renewal.setInterval(int(_timings.renewEvery.count()));
    QObject::connect(&_renewal, &QTimer::timeout, this, [this] { tarvelo::detach(_renew()); });
    _renewal.start();
}

RedisRouter::~RedisRouter() = default;

QString RedisRouter::_member(Device* device) const
{
    return _node + QLatin1Char('/') + _ids.value(device);
}

QCoro::Task<> RedisRouter::attach(Device* device)
{
    if (_ids.contains(device))
        co_return;
    _ids.insert(device, QString::number(++_nextId));
    _devices[device->address()].append(device);
    const auto now = nowMs();
    const std::vector<QByteArray> args{"EVAL", attachScript, "2", presenceKey(device->address()), onlineSet,
                                       QByteArray::number(now), QByteArray::number(now + _timings.lease.count()),
                                       _member(device).toUtf8(), QByteArray::number(qint64(_timings.lease.count())),
                                       device->address().toUtf8(), presenceChannel};
    co_await _commands->command(args);
}

QCoro::Task<> RedisRouter::detach(Device* device)
{
    // Forgotten here before the first wait: the device may be freed once this returns.
    _setWatch(device, {});
    if (!_ids.contains(device))
        co_return;
    const auto address = device->address();
    const auto member = _member(device).toUtf8();
    _ids.remove(device);
    auto it = _devices.find(address);
    if (it != _devices.end()) {
        it->removeOne(device);
        if (it->isEmpty())
            _devices.erase(it);
    }
    const std::vector<QByteArray> args{"EVAL", detachScript, "2", presenceKey(address), onlineSet,
                                       QByteArray::number(nowMs()), member, address.toUtf8(), presenceChannel};
    co_await _commands->command(args);
}

int RedisRouter::_deliverHere(const QString& to, const Json& frame, const Device* except)
{
    int reached = 0;
    const auto devices = _devices.value(to); // a copy: delivery may close a device
    for (auto* device : devices)
        if (device != except && device->deliver(frame))
            ++reached;
    return reached;
}

QCoro::Task<int> RedisRouter::deliver(const QString& to, const Json& frame, const Device* except)
{
    int reached = _deliverHere(to, frame, except);
    const std::vector<QByteArray> range{"ZRANGEBYSCORE", presenceKey(to), QByteArray::number(nowMs()), "+inf"};
    const auto members = co_await _commands->command(range);
    QSet<QString> nodes;
    for (const auto& member : members.elements) {
        const auto node = QString::fromUtf8(member.text.left(member.text.indexOf('/')));
        if (node != _node)
            nodes.insert(node);
    }
    if (nodes.isEmpty())
        co_return reached;
    const auto request = ++_nextRequest;
    _counts.insert(request, 0);
    _pending.insert(request, int(nodes.size()));
    const auto message = QByteArray::fromStdString(
        Json{{"k", "d"}, {"r", request}, {"n", _node.toStdString()}, {"to", to.toStdString()}, {"f", frame}}.dump());
    for (const auto& node : nodes) {
        const std::vector<QByteArray> publish{"PUBLISH", nodeChannel(node), message};
        const auto receivers = co_await _commands->command(publish);
        if (receivers.integer == 0)
            _pending[request] -= 1; // that node is gone
    }
    const auto deadline = nowMs() + _timings.deliveryDeadline.count();
    while (_pending.value(request) > 0 && nowMs() < deadline)
        co_await nextEmission(this, &RedisRouter::countsArrived, std::chrono::milliseconds(deadline - nowMs()));
    reached += _counts.take(request);
    _pending.remove(request);
    co_return reached;
}

void RedisRouter::_onMessage(const QByteArray& channel, const QByteArray& text)
{
    if (channel == presenceChannel) {
        if (text.size() > 1)
            _announceHere(QString::fromUtf8(text.mid(1)), text.startsWith('+'));
        return;
    }
    const auto message = Json::parse(text.toStdString(), nullptr, false);
    if (!message.is_object())
        return;
    const auto kind = message.value("k", "");
    if (kind == "d") {
        const int count = _deliverHere(QString::fromStdString(message.value("to", "")), message["f"], nullptr);
        const auto answer = QByteArray::fromStdString(
            Json{{"k", "c"}, {"r", message.value("r", quint64(0))}, {"c", count}}.dump());
        _commands->fire({"PUBLISH", nodeChannel(QString::fromStdString(message.value("n", ""))), answer});
    } else if (kind == "c") {
        const auto request = message.value("r", quint64(0));
        if (!_pending.contains(request))
            return; // too late: the delivery has been counted without it
        _counts[request] += message.value("c", 0);
        _pending[request] -= 1;
        emit countsArrived();
    }
}

void RedisRouter::_announceHere(const QString& address, bool online)
{
    const auto watchers = _watches.watchersOf(address);
    if (watchers.isEmpty())
        return;
    const Json frame = {{"t", "presence"}, {"key", address.toStdString()}, {"online", online}};
    for (auto* watcher : watchers)
        watcher->deliver(frame);
}

void RedisRouter::_setWatch(Device* device, const QStringList& keys)
{
    _watches.set(device, keys);
}

QCoro::Task<QStringList> RedisRouter::watch(Device* device, const QStringList& keys)
{
    _setWatch(device, keys);
    QStringList online;
    if (keys.isEmpty())
        co_return online;
    std::vector<QByteArray> args{"EVAL", onlineScript, QByteArray::number(keys.size())};
    for (const auto& key : keys)
        args.push_back(presenceKey(key));
    args.push_back(QByteArray::number(nowMs()));
    const auto positions = co_await _commands->command(args);
    for (const auto& position : positions.elements)
        online << keys.value(int(position.integer) - 1);
    co_return online;
}

QCoro::Task<int> RedisRouter::devicesOf(const QString& address)
{
    const std::vector<QByteArray> args{"ZCOUNT", presenceKey(address), QByteArray::number(nowMs()), "+inf"};
    const auto count = co_await _commands->command(args);
    co_return int(count.integer);
}

QCoro::Task<bool> RedisRouter::takeLookupBudget(const QString& address, int count, int perHour)
{
    const std::vector<QByteArray> args{"EVAL", budgetScript, "1", budgetKey(address), QByteArray::number(nowMs()),
                                       QByteArray::number(perHour), QByteArray::number(count)};
    const auto taken = co_await _commands->command(args);
    co_return taken.integer == 1;
}

QCoro::Task<> RedisRouter::holdForWake(const QString& to, const Json& frame, std::chrono::milliseconds wait)
{
    const auto key = heldKey(to);
    const auto item = QByteArray::fromStdString(Json{{"e", nowMs() + wait.count()}, {"f", frame}}.dump());
    _commands->fire({"RPUSH", key, item});
    _commands->fire({"LTRIM", key, "-16", "-1"});
    const std::vector<QByteArray> expire{"PEXPIRE", key, QByteArray::number(qint64(wait.count()))};
    co_await _commands->command(expire); // answered after the two before it
}

QCoro::Task<QList<Json>> RedisRouter::takeHeld(const QString& address)
{
    const std::vector<QByteArray> args{"EVAL", takeHeldScript, "1", heldKey(address)};
    const auto items = co_await _commands->command(args);
    QList<Json> frames;
    const auto now = nowMs();
    for (const auto& item : items.elements) {
        const auto held = Json::parse(item.text.toStdString(), nullptr, false);
        if (held.is_object() && held.value("e", qint64(0)) >= now && held.contains("f"))
            frames.append(held["f"]);
    }
    co_return frames;
}

QCoro::Task<> RedisRouter::_renew()
{
    const auto now = nowMs();
    const auto expiry = QByteArray::number(now + _timings.lease.count());
    const auto lease = QByteArray::number(qint64(_timings.lease.count()));
    for (auto it = _ids.begin(); it != _ids.end(); ++it) {
        const auto key = presenceKey(it.key()->address());
        _commands->fire({"ZADD", key, expiry, (_node + QLatin1Char('/') + it.value()).toUtf8()});
        _commands->fire({"PEXPIRE", key, lease});
        _commands->fire({"ZADD", onlineSet, "GT", expiry, it.key()->address().toUtf8()});
    }
    const std::vector<QByteArray> sweep{"EVAL", sweepScript, "1", onlineSet, QByteArray::number(now),
                                        "tarvelo:devices:", presenceChannel};
    co_await _commands->command(sweep);
}

} // namespace tarvelo::server

#include "redis_router.moc"
