#include "redis_router.h"

#include "core/codec.h"
#include "async/detach.h"
#include "async/next_emission.h"
#include "storage.h"
#include "wire/server_frames.h"

#include <QDateTime>
#include <QPointer>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QUrl>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <sodium.h>

#include <exception>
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

// A delivery to the other nodes that hold a device of the address, in one step: the frame is
// published once on each such node's channel; returns how many nodes took it (and will answer).
const QByteArray deliverScript = R"(
local nodes, published = {}, 0
for _, member in ipairs(redis.call('ZRANGEBYSCORE', KEYS[1], ARGV[1], '+inf')) do
  local node = string.match(member, '^[^/]+')
  if node ~= ARGV[2] and not nodes[node] then
    nodes[node] = true
    if redis.call('PUBLISH', ARGV[3] .. node, ARGV[4]) > 0 then published = published + 1 end
  end
end
return published)";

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

// Addresses whose presence one reconciling script asks about.
constexpr qsizetype reconcileBatch = 1000;

// Redis did not answer: the connection is gone or going. Unlike an error reply, the node can
// go on without the answer.
class BusUnreachable : public StoreError {
public:
    BusUnreachable() : StoreError("bus: Redis is unreachable") {}
};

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

namespace {

// The frames of a held list that have not expired.
QList<Json> heldFrames(const RedisReply& items)
{
    QList<Json> frames;
    const auto now = nowMs();
    for (const auto& item : items.elements) {
        const auto held = Json::parse(item.text.toStdString(), nullptr, false);
        if (held.is_object() && held.value("e", qint64(0)) >= now && held.contains("f"))
            frames.append(held["f"]);
    }
    return frames;
}

// The login a Redis URL carries (`redis://[user]:password@…`): AUTH with its arguments, or
// nothing when the URL has no password.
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

// Fails at once with a clear reason when Redis cannot be reached at all, refuses the URL's
// login, or wants one the URL does not give (the reason is Redis's own; the password is never
// part of it).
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

} // namespace

// The answer to one command, handed from hiredis's callback to the waiting task.
class RedisPending : public QObject {
    Q_OBJECT

public:
    std::optional<RedisReply> reply;

signals:
    void done();
};

// One hiredis asynchronous connection driven by socket notifiers on this thread's loop. It
// starts connecting when made; `lost` says that it could not or that it broke, and by then
// everything that waited on it has failed. Replies and messages reach their callers from an
// event of their own, outside hiredis's read; those still queued end with the connection.
class RedisConnection : public QObject {
    Q_OBJECT

public:
    using Then = std::function<void(const RedisReply&)>;

    explicit RedisConnection(const QUrl& url)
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
    ~RedisConnection() override
    {
        if (_context)
            redisAsyncFree(std::exchange(_context, nullptr)); // fails what is still waiting
    }

    // False when connecting failed at once.
    bool isOpen() const { return _context; }

    QCoro::Task<RedisReply> command(const std::vector<QByteArray>& args)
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

    // A command whose reply goes to `then`, if given; `then` is dropped unrun when the
    // connection ends first.
    void call(const std::vector<QByteArray>& args, Then then = {})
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

    // Subscribes to the channels; every message goes to `onMessage`, and `subscribed` once
    // Redis has confirmed them all.
    void subscribe(const std::vector<QByteArray>& channels,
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

signals:
    void lost();

private:
    void _ended()
    {
        if (!_context)
            return; // closed by us
        _context = nullptr;
        emit lost();
    }

    bool _send(const std::vector<QByteArray>& args, redisCallbackFn* callback, void* data)
    {
        if (!_context)
            return false;
        std::vector<size_t> lengths;
        auto argv = argvOf(args, lengths);
        return redisAsyncCommandArgv(_context, callback, data, int(args.size()), argv.data(), lengths.data())
            == REDIS_OK;
    }

    // hiredis may drop a notifier from inside that notifier's own signal: it goes once that is
    // over, or with the connection.
    static void drop(QSocketNotifier*& notifier)
    {
        if (!notifier)
            return;
        notifier->setEnabled(false);
        std::exchange(notifier, nullptr)->deleteLater();
    }

    void _watch(QSocketNotifier*& notifier, QSocketNotifier::Type type)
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

    redisAsyncContext* _context = nullptr;
    QSocketNotifier* _read = nullptr;  // children of this connection
    QSocketNotifier* _write = nullptr;
    std::function<void(const QByteArray&, const QByteArray&)> _onMessage;
    std::function<void()> _subscribed;
    int _channels = 0;
};

RedisRouter::RedisRouter(const QString& url, BusTimings timings) : _timings(timings), _url(url)
{
    Bytes id(9);
    randombytes_buf(id.data(), id.size());
    _node = QString::fromStdString(b64(id));
    const QUrl parsed(url);
    if (parsed.scheme() != QLatin1String("redis"))
        throw std::runtime_error("the bus must be a redis:// URL");
    probe(parsed);
    if (!_open())
        throw std::runtime_error("cannot connect to Redis");
    // Part of the service at once: what is asked before the connections are up waits in hiredis.
    _up = true;
    _reconnect.setSingleShot(true);
    QObject::connect(&_reconnect, &QTimer::timeout, this, &RedisRouter::_attempt);
    _settle.setSingleShot(true);
    _settle.setInterval(int((_timings.lease + _timings.retryMost).count()));
    QObject::connect(&_settle, &QTimer::timeout, this, [this] { _reconcile(false); });
    _renewal.setInterval(int(_timings.renewEvery.count()));
    QObject::connect(&_renewal, &QTimer::timeout, this, &RedisRouter::_tick);
    _renewal.start();
}

RedisRouter::~RedisRouter() = default;

bool RedisRouter::_open()
{
    const auto generation = ++_generation;
    _commandsReady = _subscribed = false;
    const QUrl url(_url);
    _commands = std::make_unique<RedisConnection>(url);
    _subscriber = std::make_unique<RedisConnection>(url);
    if (!_commands->isOpen() || !_subscriber->isOpen())
        return false;
    for (auto* connection : {_commands.get(), _subscriber.get()})
        QObject::connect(connection, &RedisConnection::lost, this, [this, generation] {
            if (generation == _generation)
                _lose();
        }, Qt::QueuedConnection);
    _subscriber->subscribe(
        {nodeChannel(_node), presenceChannel},
        [this](const QByteArray& channel, const QByteArray& message) { _onMessage(channel, message); },
        [this] {
            _subscribed = true;
            _maybeBack();
        });
    // Which Redis process answers: the same one as before still holds every lease.
    _commands->call({"INFO", "server"}, [this](const RedisReply& info) {
        static const QRegularExpression runId(QStringLiteral("run_id:([0-9a-f]+)"));
        _answeringRunId = runId.match(QString::fromUtf8(info.text)).captured(1);
        if (_up)
            _runId = _answeringRunId;
        _commandsReady = true;
        _maybeBack();
    });
    return true;
}

// One attempt to reconnect; one that has not come back within `answerWithin` is dropped for the next.
void RedisRouter::_attempt()
{
    if (_attempting || !_open()) {
        _lose();
        return;
    }
    _attempting = true;
    _reconnect.start(_timings.answerWithin);
}

void RedisRouter::_lose()
{
    // What still waits on these connections fails now; its callers go on with this node alone.
    ++_generation;
    _commands.reset();
    _subscriber.reset();
    _settle.stop();
    _heartbeatSentMs = 0;
    _attempting = false;
    if (_up) {
        _up = false;
        _lostAtMs = nowMs();
        _retry = _timings.retryFirst;
        qWarning() << "the bus is unreachable: this node's own connections go on; reconnecting";
        emit busLost();
        emit countsArrived(); // deliveries waiting for other nodes' counts stop waiting: none can come
    } else {
        _retry = std::min(_retry * 2, _timings.retryMost);
    }
    // Some jitter, so that the nodes of a service do not all come back in the same instant.
    const auto jitter = std::chrono::milliseconds(randombytes_uniform(uint32_t(_retry.count() / 4 + 1)));
    _reconnect.start(_retry + jitter);
}

void RedisRouter::_maybeBack()
{
    if (_up || !_commandsReady || !_subscribed)
        return;
    _up = true;
    _attempting = false;
    _reconnect.stop();
    const bool sameRedis = !_runId.isEmpty() && _runId == _answeringRunId;
    _runId = _answeringRunId;
    qInfo().noquote() << QStringLiteral("the bus is back after %1 s%2")
                             .arg(double(nowMs() - _lostAtMs) / 1000.0, 0, 'f', 1)
                             .arg(sameRedis ? QString() : QStringLiteral(" (a Redis started anew)"));
    _restore(sameRedis);
    emit busBack();
}

// Subscribed again, so nothing meant for this node can come before it listens: its devices are
// made known again (their leases may have run out, or Redis may have started empty), those that
// left meanwhile are taken out, watchers hear what changed, and what was held for devices that
// logged in meanwhile is handed to them. A Redis that started anew holds only what the nodes
// that are back have told it: what went away is told once every living node has had its lease
// and a retry to renew.
void RedisRouter::_restore(bool sameRedis)
{
    const auto now = nowMs();
    for (auto it = _ids.cbegin(); it != _ids.cend(); ++it)
        _commands->call(_attachArgs(it.key(), now));
    for (const auto& departed : std::exchange(_departed, {}))
        _commands->call(_detachArgs(departed, now));
    for (const auto& address : std::exchange(_heldUnchecked, {})) {
        if (!_devices.contains(address))
            continue; // gone again: they wait for its next login
        const std::vector<QByteArray> take{"EVAL", takeHeldScript, "1", heldKey(address)};
        _commands->call(take, [this, address](const RedisReply& items) {
            for (const auto& frame : heldFrames(items))
                _deliverHere(address, frame, nullptr);
        });
    }
    _reconcile(!sameRedis);
    if (!sameRedis)
        _settle.start();
}

// Tells this node's watchers where what they were told differs from Redis now; with
// `onlineOnly`, only what is online.
void RedisRouter::_reconcile(bool onlineOnly)
{
    if (!_up)
        return;
    const auto watched = _watches.watched();
    for (qsizetype from = 0; from < watched.size(); from += reconcileBatch) {
        const auto keys = watched.mid(from, reconcileBatch);
        std::vector<QByteArray> args{"EVAL", onlineScript, QByteArray::number(keys.size())};
        for (const auto& key : keys)
            args.push_back(presenceKey(key));
        args.push_back(QByteArray::number(nowMs()));
        _commands->call(args, [this, keys, onlineOnly](const RedisReply& positions) {
            QSet<long long> online;
            for (const auto& position : positions.elements)
                online.insert(position.integer - 1);
            for (qsizetype i = 0; i < keys.size(); ++i)
                if (online.contains(i) || !onlineOnly)
                    _announceHere(keys[i], online.contains(i));
        });
    }
}

void RedisRouter::_tick()
{
    if (!_up)
        return;
    const auto now = nowMs();
    if (_heartbeatSentMs != 0 && now - _heartbeatSentMs >= _timings.answerWithin.count()) {
        qWarning() << "the bus stopped answering";
        _lose();
        return;
    }
    // This node's own heartbeat, through Redis and back on its channel: both connections work.
    if (_heartbeatSentMs == 0) {
        _heartbeatSentMs = now;
        const auto beat = QByteArray::fromStdString(Json{{"k", "h"}, {"s", ++_heartbeat}}.dump());
        _commands->call({"PUBLISH", nodeChannel(_node), beat});
    }
    const auto expiry = QByteArray::number(now + _timings.lease.count());
    const auto lease = QByteArray::number(qint64(_timings.lease.count()));
    for (auto it = _ids.cbegin(); it != _ids.cend(); ++it) {
        const auto key = presenceKey(it.key()->address());
        _commands->call({"ZADD", key, expiry, (_node + QLatin1Char('/') + it.value()).toUtf8()});
        _commands->call({"PEXPIRE", key, lease});
        _commands->call({"ZADD", onlineSet, "GT", expiry, it.key()->address().toUtf8()});
    }
    _commands->call({"EVAL", sweepScript, "1", onlineSet, QByteArray::number(now), "tarvelo:devices:", presenceChannel});
}

QString RedisRouter::_member(Device* device) const
{
    return _node + QLatin1Char('/') + _ids.value(device);
}

std::vector<QByteArray> RedisRouter::_attachArgs(Device* device, qint64 now) const
{
    return {"EVAL", attachScript, "2", presenceKey(device->address()), onlineSet, QByteArray::number(now),
            QByteArray::number(now + _timings.lease.count()), _member(device).toUtf8(),
            QByteArray::number(qint64(_timings.lease.count())), device->address().toUtf8(), presenceChannel};
}

std::vector<QByteArray> RedisRouter::_detachArgs(const Departed& departed, qint64 now)
{
    return {"EVAL", detachScript, "2", presenceKey(departed.address), onlineSet, QByteArray::number(now),
            departed.member, departed.address.toUtf8(), presenceChannel};
}

QCoro::Task<RedisReply> RedisRouter::_command(const std::vector<QByteArray>& args)
{
    if (!_up)
        throw BusUnreachable();
    co_return co_await _commands->command(args);
}

QCoro::Task<> RedisRouter::attach(Device* device)
{
    if (_ids.contains(device))
        co_return;
    _ids.insert(device, QString::number(++_nextId));
    auto& here = _devices[device->address()];
    here.append(device);
    if (!_up) {
        // Known here alone until the bus is back, and then to every node.
        if (here.size() == 1)
            _announceHere(device->address(), true);
        co_return;
    }
    const auto args = _attachArgs(device, nowMs());
    try {
        co_await _command(args);
    } catch (const BusUnreachable&) {
        // Gone meanwhile: the device is made known when the bus is back.
    }
}

QCoro::Task<> RedisRouter::detach(Device* device)
{
    // Forgotten here before the first wait: the device may be freed once this returns.
    _forgetUnwatched(_watches.set(device, {}));
    if (!_ids.contains(device))
        co_return;
    const Departed departed{device->address(), _member(device).toUtf8()};
    _ids.remove(device);
    bool last = false;
    auto it = _devices.find(departed.address);
    if (it != _devices.end()) {
        it->removeOne(device);
        if (it->isEmpty()) {
            _devices.erase(it);
            last = true;
        }
    }
    if (!_up) {
        _departed.push_back(departed);
        if (last)
            _announceHere(departed.address, false);
        co_return;
    }
    QPointer<RedisRouter> self(this);
    const auto args = _detachArgs(departed, nowMs());
    try {
        co_await _command(args);
    } catch (const BusUnreachable&) {
        if (self)
            self->_departed.push_back(departed);
    }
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
    if (!_up)
        co_return reached; // the other nodes cannot be reached now: only this node's devices count
    QPointer<RedisRouter> self(this);
    // Known before the frame goes out: an answer may come before Redis says how many to wait for.
    const auto request = ++_nextRequest;
    _deliveries.insert(request, {});
    const auto message = QByteArray::fromStdString(
        Json{{"k", "d"}, {"r", request}, {"n", _node.toStdString()}, {"to", to.toStdString()}, {"f", frame}}.dump());
    const std::vector<QByteArray> args{"EVAL", deliverScript, "1", presenceKey(to), QByteArray::number(nowMs()),
                                       _node.toUtf8(), nodeChannel(QString()) /* the prefix */, message};
    int nodes = 0;
    std::exception_ptr failure;
    try {
        nodes = int((co_await _command(args)).integer);
    } catch (const BusUnreachable&) {
        // Gone during the delivery: what the other nodes answered so far counts.
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return reached;
    if (failure) {
        _deliveries.remove(request);
        std::rethrow_exception(failure);
    }
    const auto deadline = nowMs() + _timings.deliveryDeadline.count();
    while (self && _up && _deliveries.value(request).answered < nodes && nowMs() < deadline)
        co_await nextEmission(this, &RedisRouter::countsArrived, std::chrono::milliseconds(deadline - nowMs()));
    if (!self)
        co_return reached;
    co_return reached + _deliveries.take(request).reached;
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
        _commands->call({"PUBLISH", nodeChannel(QString::fromStdString(message.value("n", ""))), answer});
    } else if (kind == "c") {
        const auto delivery = _deliveries.find(message.value("r", quint64(0)));
        if (delivery == _deliveries.end())
            return; // too late: the delivery has been counted without it
        delivery->answered += 1;
        delivery->reached += message.value("c", 0);
        emit countsArrived();
    } else if (kind == "h") {
        if (message.value("s", quint64(0)) == _heartbeat)
            _heartbeatSentMs = 0;
    }
}

// Tells this node's watchers of the address, unless they were told so already (a node that
// comes back announces again what may never have stopped being true).
void RedisRouter::_announceHere(const QString& address, bool online)
{
    const auto watchers = _watches.watchersOf(address);
    if (watchers.isEmpty())
        return;
    auto known = _known.find(address);
    if (known != _known.end() && *known == online)
        return;
    _known.insert(address, online);
    const Json frame = wire::presenceFrame(address.toStdString(), online);
    for (auto* watcher : watchers)
        watcher->deliver(frame);
}

void RedisRouter::_forgetUnwatched(const QStringList& addresses)
{
    for (const auto& address : addresses)
        _known.remove(address);
}

QCoro::Task<QStringList> RedisRouter::watch(Device* device, const QStringList& keys)
{
    _forgetUnwatched(_watches.set(device, keys));
    QStringList online;
    if (keys.isEmpty())
        co_return online;
    std::optional<QSet<long long>> found; // positions of the addresses online, from Redis
    if (_up) {
        std::vector<QByteArray> args{"EVAL", onlineScript, QByteArray::number(keys.size())};
        for (const auto& key : keys)
            args.push_back(presenceKey(key));
        args.push_back(QByteArray::number(nowMs()));
        try {
            const auto positions = co_await _command(args);
            found.emplace();
            for (const auto& position : positions.elements)
                found->insert(position.integer - 1);
        } catch (const BusUnreachable&) {
        }
    }
    // Without Redis: what this node's watchers were told already, else this node's own devices.
    for (qsizetype i = 0; i < keys.size(); ++i) {
        const auto& key = keys[i];
        const auto known = _known.constFind(key);
        const bool isOnline = found ? found->contains(i) : known != _known.cend() ? *known : _devices.contains(key);
        if (known == _known.cend() && _watches.isWatched(key))
            _known.insert(key, isOnline);
        if (isOnline)
            online << key;
    }
    co_return online;
}

QCoro::Task<int> RedisRouter::devicesOf(const QString& address)
{
    // Without Redis, this node's devices (so the limit holds per node meanwhile).
    if (_up) {
        const std::vector<QByteArray> args{"ZCOUNT", presenceKey(address), QByteArray::number(nowMs()), "+inf"};
        try {
            const auto count = co_await _command(args);
            co_return int(count.integer);
        } catch (const BusUnreachable&) {
        }
    }
    co_return int(_devices.value(address).size());
}

QCoro::Task<bool> RedisRouter::takeLookupBudget(const QString& address, int count, int perHour)
{
    const std::vector<QByteArray> args{"EVAL", budgetScript, "1", budgetKey(address), QByteArray::number(nowMs()),
                                       QByteArray::number(perHour), QByteArray::number(count)};
    const auto taken = co_await _command(args);
    co_return taken.integer == 1;
}

QCoro::Task<> RedisRouter::holdForWake(const QString& to, const Json& frame, std::chrono::milliseconds wait)
{
    if (!_up)
        throw BusUnreachable();
    const auto key = heldKey(to);
    const auto item = QByteArray::fromStdString(Json{{"e", nowMs() + wait.count()}, {"f", frame}}.dump());
    _commands->call({"RPUSH", key, item});
    _commands->call({"LTRIM", key, "-16", "-1"});
    const std::vector<QByteArray> expire{"PEXPIRE", key, QByteArray::number(qint64(wait.count()))};
    co_await _command(expire); // answered after the two before it
}

QCoro::Task<QList<Json>> RedisRouter::takeHeld(const QString& address)
{
    if (_up) {
        const std::vector<QByteArray> args{"EVAL", takeHeldScript, "1", heldKey(address)};
        try {
            const auto items = co_await _command(args);
            co_return heldFrames(items);
        } catch (const BusUnreachable&) {
        }
    }
    // They wait in Redis: handed to this address's devices here once it is back.
    _heldUnchecked.insert(address);
    co_return QList<Json>{};
}

} // namespace tarvelo::server

#include "redis_router.moc"
