#include "redis_router.h"

#include "core/codec.h"
#include "core/time.h"
#include "redis_connection.h"
#include "redis_scripts.h"
#include "storage.h"
#include "wire/server_frames.h"

#include <QRegularExpression>
#include <QUrl>

#include <sodium.h>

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

// The online script's answer: the 0-based positions of the addresses online.
QSet<long long> onlinePositions(const RedisReply& positions)
{
    QSet<long long> online;
    for (const auto& position : positions.elements)
        online.insert(position.integer - 1);
    return online;
}

} // namespace

RedisRouter::RedisRouter(const QString& url, BusTimings timings) : _timings(timings), _url(url)
{
    Bytes id(9);
    randombytes_buf(id.data(), id.size());
    _node = QString::fromStdString(b64(id));
    probe(QUrl(url));
    if (!_open())
        throw std::runtime_error("cannot connect to Redis");
    // Part of the service at once: what is asked before the connections are up waits in line.
    _up = true;
    _reconnect.setSingleShot(true);
    QObject::connect(&_reconnect, &QTimer::timeout, this, &RedisRouter::_attempt);
    _settle.setSingleShot(true);
    _settle.setInterval(int((_timings.lease + _timings.retryMost).count()));
    QObject::connect(&_settle, &QTimer::timeout, this, [this] { _reconcile(false); });
    _giveUp.setSingleShot(true);
    QObject::connect(&_giveUp, &QTimer::timeout, this, &RedisRouter::_giveUpDue);
    _renewal.setInterval(int(_timings.renewEvery.count()));
    QObject::connect(&_renewal, &QTimer::timeout, this, &RedisRouter::_tick);
    _renewal.start();
    _tick();
}

// What still waits on the connections is dropped unrun: nothing resumes into a router that is gone.
RedisRouter::~RedisRouter() = default;

quint64 RedisRouter::busWrites() const
{
    quint64 writes = _pastWrites;
    for (const auto* connection : {_commands.get(), _subscriber.get()})
        if (connection)
            writes += connection->writes();
    return writes;
}

bool RedisRouter::_open()
{
    const auto generation = ++_generation;
    _commandsReady = _subscribed = false;
    const QUrl url(_url);
    try {
        _commands = std::make_unique<RedisConnection>(url);
        _subscriber = std::make_unique<RedisConnection>(url);
    } catch (const std::exception& e) {
        qWarning().noquote() << "cannot connect to Redis:" << e.what();
        return false;
    }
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
            if (!_up) {
                _remote.clear();
                _heldBy.clear();
            }
            // Read after the subscription is confirmed: every change since comes as a message.
            _loadHolders();
            _maybeBack();
        });
    // Which Redis process answers: the same one as before still holds every lease.
    _commands->call({"INFO", "server"}, [this](const RedisReply* info) {
        if (!info)
            return;
        static const QRegularExpression runId(QStringLiteral("run_id:([0-9a-f]+)"));
        _answeringRunId = runId.match(QString::fromUtf8(info->text)).captured(1);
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
    const bool wasUp = std::exchange(_up, false);
    ++_generation;
    _settle.stop();
    _heartbeatSentMs = 0;
    _attempting = false;
    if (wasUp) {
        _lostAtMs = steadyClockMs();
        _retry = _timings.retryFirst;
        qWarning() << "the bus is unreachable: this node's own connections go on; reconnecting";
    } else {
        _retry = std::min(_retry * 2, _timings.retryMost);
    }
    // What still waits on these connections fails now; its callers go on with this node alone.
    // The connections go once the current event is over (this may run inside one of them).
    for (auto* connection : {_commands.release(), _subscriber.release()}) {
        if (!connection)
            continue;
        _pastWrites += connection->writes();
        connection->abandon();
        connection->deleteLater();
    }
    // A marker that cannot come back: the deliveries waiting for it are counted as they stand.
    // Those still before their deadline wait for it: a frame sent before the loss may yet be
    // handed over by a Redis that only hung.
    for (const auto& [fence, requests] : std::exchange(_fences, {}))
        for (const auto request : requests)
            _settleDelivery(request);
    if (wasUp)
        emit busLost();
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
    // The other nodes may have forgotten this one meanwhile: its list of addresses starts anew.
    _commands->call({"DEL", holdsKey(_node)});
    _commands->call({"PUBLISH", presenceChannel, "h0" + _node.toUtf8()});
    for (auto it = _ids.cbegin(); it != _ids.cend(); ++it)
        _attachOnBus(it.key(), now); // each address's first announces it to the other nodes again
    _tick();
    for (const auto& departed : std::exchange(_departed, {}))
        _detachOnBus(departed, now);
    for (const auto& address : std::exchange(_heldUnchecked, {})) {
        if (!_devices.contains(address))
            continue; // gone again: they wait for its next login
        _commands->eval(takeHeldScript, {heldKey(address)}, {}, [this, address](const RedisReply* items) {
            if (items)
                for (const auto& frame : heldFrames(*items))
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
        std::vector<QByteArray> presence;
        for (const auto& key : keys)
            presence.push_back(presenceKey(key));
        _commands->eval(onlineScript, presence, {QByteArray::number(wallClockMs())},
                        [this, keys, onlineOnly](const RedisReply* positions) {
                            if (positions)
                                _announceOnline(keys, *positions, onlineOnly);
                        });
    }
}

// Tells this node's watchers of the keys what the online script answered (with `onlineOnly`,
// only the addresses online).
void RedisRouter::_announceOnline(const QStringList& keys, const RedisReply& positions, bool onlineOnly)
{
    if (positions.type != RedisReply::Array)
        return;
    const auto online = onlinePositions(positions);
    for (qsizetype i = 0; i < keys.size(); ++i)
        if (online.contains(i) || !onlineOnly)
            _announceHere(keys[i], online.contains(i));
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
    // The list of addresses held here is renewed whole before the node's own lease: a Redis
    // that hung past the lease let it expire, and a node that reads it because this node is
    // alive again finds it complete.
    const auto holds = holdsKey(_node);
    std::vector<QByteArray> add{"SADD", holds};
    for (auto it = _devices.cbegin(); it != _devices.cend(); ++it) {
        add.push_back(it.key().toUtf8());
        if (add.size() >= size_t(reconcileBatch)) {
            _commands->call(add);
            add.resize(2);
        }
    }
    if (add.size() > 2)
        _commands->call(add);
    _commands->call({"PEXPIRE", holds, lease});
    _commands->call({"ZADD", nodesSet, expiry, _node.toUtf8()});
    for (auto it = _ids.cbegin(); it != _ids.cend(); ++it) {
        const auto key = presenceKey(it.key()->address());
        _commands->call({"ZADD", key, expiry, (_node + QLatin1Char('/') + it.value()).toUtf8()});
        _commands->call({"PEXPIRE", key, lease});
        _commands->call({"ZADD", onlineSet, "GT", expiry, it.key()->address().toUtf8()});
    }
    _commands->eval(sweepScript, {onlineSet, nodesSet}, {QByteArray::number(now), "tarvelo:devices:", presenceChannel});
    // Nodes whose lease ran out hold nothing any more.
    _commands->call({"ZRANGEBYSCORE", nodesSet, QByteArray::number(now), "+inf"}, [this](const RedisReply* nodes) {
        if (!nodes || nodes->type != RedisReply::Array)
            return;
        QSet<QString> living;
        for (const auto& node : nodes->elements)
            living.insert(QString::fromUtf8(node.text));
        for (const auto& node : _heldBy.keys())
            if (!living.contains(node)) {
                _forgetNode(node);
                _forgotten.insert(node);
            }
        // A node that was only slow to renew (Redis hung) is back: what it holds is read again.
        auto renewed = _forgotten;
        renewed.intersect(living);
        for (const auto& node : renewed) {
            _forgotten.remove(node);
            _commands->call({"SMEMBERS", holdsKey(node)}, [this, node](const RedisReply* addresses) {
                if (addresses)
                    for (const auto& address : addresses->elements)
                        _holds(node, QString::fromUtf8(address.text), true);
            });
        }
    });
}

void RedisRouter::_loadHolders()
{
    const auto generation = _generation;
    _commands->eval(holdersScript, {nodesSet}, {QByteArray::number(wallClockMs()), _node.toUtf8(), "tarvelo:holds:"},
                    [this, generation](const RedisReply* holders) {
                        if (!holders || generation != _generation)
                            return;
                        // Added to what messages told meanwhile: a node listed that has let an
                        // address go only gets a frame it answers with nobody.
                        for (size_t i = 0; i + 1 < holders->elements.size(); i += 2) {
                            const auto node = QString::fromUtf8(holders->elements[i].text);
                            for (const auto& address : holders->elements[i + 1].elements)
                                _holds(node, QString::fromUtf8(address.text), true);
                        }
                    });
}

void RedisRouter::_holds(const QString& node, const QString& address, bool holds)
{
    if (node == _node)
        return;
    if (holds) {
        auto& addresses = _heldBy[node];
        if (addresses.contains(address))
            return;
        addresses.insert(address);
        _remote[address].append(node);
        return;
    }
    const auto addresses = _heldBy.find(node);
    if (addresses == _heldBy.end() || !addresses->remove(address))
        return;
    if (addresses->isEmpty())
        _heldBy.erase(addresses);
    const auto nodes = _remote.find(address);
    if (nodes == _remote.end())
        return;
    nodes->removeOne(node);
    if (nodes->isEmpty())
        _remote.erase(nodes);
}

void RedisRouter::_forgetNode(const QString& node)
{
    for (const auto& address : _heldBy.value(node))
        _holds(node, address, false);
    _heldBy.remove(node);
}

QString RedisRouter::_member(Device* device) const
{
    return _node + QLatin1Char('/') + _ids.value(device);
}

void RedisRouter::_attachOnBus(Device* device, qint64 now, RedisConnection::Then then)
{
    const auto address = device->address();
    _commands->eval(attachScript, {presenceKey(address), onlineSet, holdsKey(_node)},
                    {QByteArray::number(now), QByteArray::number(now + _timings.lease.count()), _member(device).toUtf8(),
                     QByteArray::number(qint64(_timings.lease.count())), address.toUtf8(), presenceChannel,
                     holdsMessage('+', _node, address)},
                    std::move(then));
}

void RedisRouter::_detachOnBus(const Departed& departed, qint64 now)
{
    std::vector<QByteArray> args{QByteArray::number(now), departed.member, departed.address.toUtf8(), presenceChannel};
    if (departed.last && !_devices.contains(departed.address))
        args.push_back(holdsMessage('-', _node, departed.address));
    // Not confirmed by Redis: taken out again once it is back.
    _commands->eval(detachScript, {presenceKey(departed.address), onlineSet, holdsKey(_node)}, args,
                    [this, departed](const RedisReply* removed) {
                        if (!removed)
                            _departed.push_back(departed);
                    });
}

std::shared_ptr<Awaited<RedisRouter::Reply>> RedisRouter::_askSoon(
    const std::function<void(RedisConnection::Then)>& send, std::function<void(const RedisReply*)> late)
{
    auto state = std::make_shared<Awaited<Reply>>();
    if (!_up) {
        state->resolve(std::nullopt);
        return state;
    }
    send([state, late = std::move(late)](const RedisReply* reply) {
        if (!state->resolve(reply ? Reply(*reply) : std::nullopt) && late)
            late(reply);
    });
    if (!state->done)
        QTimer::singleShot(_timings.replyWithin, this, [state] { state->resolve(std::nullopt); });
    return state;
}

QCoro::Task<RedisReply> RedisRouter::_command(std::function<void(RedisConnection::Then)> send)
{
    if (!_up)
        throw BusUnreachable();
    auto state = std::make_shared<Awaited<Reply>>();
    send([state](const RedisReply* reply) { state->resolve(reply ? Reply(*reply) : std::nullopt); });
    const auto reply = co_await state;
    if (!reply)
        throw BusUnreachable();
    if (reply->isError())
        throw StoreError(("bus: " + QString::fromUtf8(reply->text)).toStdString());
    co_return *reply;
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
    // Waited for only a moment: a Redis that hangs holds no login up. A connection that ends
    // before it ran has the device made known when the bus is back.
    // (Each awaited value is made in a statement of its own: GCC 12 destroys temporaries of a
    // co_await expression twice.)
    const auto attached = _askSoon([&](RedisConnection::Then then) { _attachOnBus(device, wallClockMs(), std::move(then)); });
    co_await attached;
}

bool RedisRouter::heldElsewhere(const QString& address) const
{
    return _remote.contains(address);
}

QCoro::Task<> RedisRouter::detach(Device* device)
{
    _detach(device); // no wait: the device may be freed once this returns
    co_return;
}

void RedisRouter::_detach(Device* device)
{
    _forgetUnwatched(_watches.set(device, {}));
    if (!_ids.contains(device))
        return;
    Departed departed;
    departed.address = device->address();
    departed.member = _member(device).toUtf8();
    _ids.remove(device);
    auto it = _devices.find(departed.address);
    if (it != _devices.end()) {
        it->removeOne(device);
        if (it->isEmpty()) {
            _devices.erase(it);
            departed.last = true;
        }
    }
    if (!_up) {
        _departed.push_back(departed);
        if (departed.last)
            _announceHere(departed.address, false);
        return;
    }
    _detachOnBus(departed, wallClockMs());
}

void RedisRouter::_onMessage(const QByteArray& channel, const QByteArray& text)
{
    if (channel == presenceChannel) {
        if (text.startsWith("h0")) {
            _forgetNode(QString::fromUtf8(text.mid(2)));
        } else if (text.startsWith("h+") || text.startsWith("h-")) {
            const auto space = text.indexOf(' ');
            if (space > 2)
                _holds(QString::fromUtf8(text.mid(2, space - 2)), QString::fromUtf8(text.mid(space + 1)), text[1] == '+');
        } else if (text.size() > 1) {
            _announceHere(QString::fromUtf8(text.mid(1)), text.startsWith('+'));
        }
        return;
    }
    const auto message = Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
    if (!message.is_object())
        return;
    const auto kind = message.value("k", "");
    if (kind == "d") {
        _onDelivery(message);
    } else if (kind == "c") {
        if (const auto found = message.find("c"); found != message.end() && found->is_array())
            for (const auto& item : *found)
                if (item.is_array() && item.size() == 2 && item[0].is_number_unsigned() && item[1].is_number_integer())
                    _answered(item[0].get<quint64>(), item[1].get<int>());
    } else if (kind == "f") {
        const auto fence = message.value("s", quint64(0));
        while (!_fences.empty() && _fences.begin()->first <= fence) {
            const auto requests = std::move(_fences.begin()->second);
            _fences.erase(_fences.begin());
            for (const auto request : requests)
                _settleDelivery(request);
        }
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
    std::vector<QByteArray> presence;
    for (const auto& key : keys)
        presence.push_back(presenceKey(key));
    // A reply too late for the list still corrects what the watchers were told from here.
    const auto asked = _askSoon(
        [&](RedisConnection::Then then) {
            _commands->eval(onlineScript, presence, {QByteArray::number(wallClockMs())}, std::move(then));
        },
        [this, keys](const RedisReply* late) {
            if (late)
                _announceOnline(keys, *late, false);
        });
    const auto positions = co_await asked;
    std::optional<QSet<long long>> found; // positions of the addresses online, from Redis
    if (positions && positions->type == RedisReply::Array)
        found = onlinePositions(*positions);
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
    const auto asked = _askSoon([&](RedisConnection::Then then) {
        _commands->call({"ZCOUNT", presenceKey(address), QByteArray::number(wallClockMs()), "+inf"}, std::move(then));
    });
    const auto count = co_await asked;
    if (count && count->type == RedisReply::Integer)
        co_return int(count->integer);
    co_return int(_devices.value(address).size());
}

QCoro::Task<bool> RedisRouter::takeLookupBudget(const QString& address, int count, int perHour)
{
    auto asked = _command([&](RedisConnection::Then then) {
        _commands->eval(budgetScript, {budgetKey(address)},
                        {QByteArray::number(wallClockMs()), QByteArray::number(perHour), QByteArray::number(count)},
                        std::move(then));
    });
    const auto taken = co_await std::move(asked);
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
    auto expired = _command([&](RedisConnection::Then then) { _commands->call(expire, std::move(then)); });
    co_await std::move(expired); // answered after the two before it
}

QCoro::Task<QList<Json>> RedisRouter::takeHeld(const QString& address)
{
    if (_up) {
        // A reply that comes too late for the login still goes to the address's devices here.
        const auto asked = _askSoon(
            [&](RedisConnection::Then then) { _commands->eval(takeHeldScript, {heldKey(address)}, {}, std::move(then)); },
            [this, address](const RedisReply* late) {
                if (!late)
                    _heldUnchecked.insert(address); // the connection ended: asked again once it is back
                else
                    for (const auto& frame : heldFrames(*late))
                        _deliverHere(address, frame, nullptr);
            });
        const auto items = co_await asked;
        if (items && items->type == RedisReply::Array)
            co_return heldFrames(*items);
        if (items || _up)
            co_return QList<Json>{};
    }
    // They wait in Redis: handed to this address's devices here once it is back.
    _heldUnchecked.insert(address);
    co_return QList<Json>{};
}

} // namespace tarvelo::server
