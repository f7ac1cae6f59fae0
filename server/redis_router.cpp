#include "redis_router.h"

#include "core/codec.h"
#include "core/time.h"
#include "async/detach.h"
#include "async/next_emission.h"
#include "redis_connection.h"
#include "redis_scripts.h"
#include "storage.h"
#include "wire/server_frames.h"

#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

#include <sodium.h>

#include <exception>
#include <optional>

namespace tarvelo::server {

using namespace bus;

namespace {

// The frames of a held list that have not expired.
QList<Json> heldFrames(const RedisReply& items)
{
    QList<Json> frames;
    const auto now = wallClockMs();
    for (const auto& item : items.elements) {
        const auto held = Json::parse(item.text.toStdString(), nullptr, false);
        if (held.is_object() && held.value("e", qint64(0)) >= now && held.contains("f"))
            frames.append(held["f"]);
    }
    return frames;
}

} // namespace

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
        _lostAtMs = steadyClockMs();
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
                             .arg(double(steadyClockMs() - _lostAtMs) / 1000.0, 0, 'f', 1)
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
    const auto now = wallClockMs();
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
        args.push_back(QByteArray::number(wallClockMs()));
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
    const auto now = wallClockMs(); // leases are read by every node: wall time
    const auto steadyNow = steadyClockMs();
    if (_heartbeatSentMs != 0 && steadyNow - _heartbeatSentMs >= _timings.answerWithin.count()) {
        qWarning() << "the bus stopped answering";
        _lose();
        return;
    }
    // This node's own heartbeat, through Redis and back on its channel: both connections work.
    if (_heartbeatSentMs == 0) {
        _heartbeatSentMs = steadyNow;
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
    const auto args = _attachArgs(device, wallClockMs());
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
    const auto args = _detachArgs(departed, wallClockMs());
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
    const std::vector<QByteArray> args{"EVAL", deliverScript, "1", presenceKey(to), QByteArray::number(wallClockMs()),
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
    const auto deadline = steadyClockMs() + _timings.deliveryDeadline.count();
    while (self && _up && _deliveries.value(request).answered < nodes && steadyClockMs() < deadline)
        co_await nextEmission(this, &RedisRouter::countsArrived, std::chrono::milliseconds(deadline - steadyClockMs()));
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
        args.push_back(QByteArray::number(wallClockMs()));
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
        const std::vector<QByteArray> args{"ZCOUNT", presenceKey(address), QByteArray::number(wallClockMs()), "+inf"};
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
    const std::vector<QByteArray> args{"EVAL", budgetScript, "1", budgetKey(address), QByteArray::number(wallClockMs()),
                                       QByteArray::number(perHour), QByteArray::number(count)};
    const auto taken = co_await _command(args);
    co_return taken.integer == 1;
}

QCoro::Task<> RedisRouter::holdForWake(const QString& to, const Json& frame, std::chrono::milliseconds wait)
{
    if (!_up)
        throw BusUnreachable();
    const auto key = heldKey(to);
    const auto item = QByteArray::fromStdString(Json{{"e", wallClockMs() + wait.count()}, {"f", frame}}.dump());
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

