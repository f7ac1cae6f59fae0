/*
 * Keeps one process's connected devices by address, their watch lists, hourly lookup budgets and
 * frames held for a later login, all in memory. Nothing here waits, so a call has done its work by
 * the time its task is returned. An address has an entry in the device table only while at least
 * one device is attached, and the presence answers rest on that. The first attach and the last
 * detach of an address are what its watchers hear about.
 */
#include "router.h"

#include "core/time.h"
#include "wire/server_frames.h"


#include <algorithm>

namespace tarvelo::server {

QCoro::Task<> LocalRouter::attach(Device* device)
{
    auto& list = _devices[device->address()];
    if (!list.contains(device)) {
        list.append(device);
        ++_count;
        if (list.size() == 1)
            _announce(device->address(), true);
    }
    co_return;
}

QCoro::Task<> LocalRouter::detach(Device* device)
{
    // Its watch list goes first, so the leaving device is not among the watchers told below.
    _watch(device, {});
    auto it = _devices.find(device->address());
    if (it != _devices.end() && it->removeOne(device)) {
        --_count;
        if (it->isEmpty()) {
            // An empty list must not stay behind, because isOnline() looks only for the key.
            _devices.erase(it);
            _announce(device->address(), false);
        }
    }
    co_return;
}

QCoro::Task<int> LocalRouter::deliver(const QString& to, const Json& frame, const Device* except)
{
    co_return deliverNow(to, frame, except);
}

int LocalRouter::deliverNow(const QString& to, const Json& frame, const Device* except)
{
    int reached = 0;
    const auto devices = _devices.value(to); // a copy: delivery may close a device
    for (auto* device : devices) {
        if (device == except)
            continue;
        if (device->deliver(frame))
            ++reached;
    }
    return reached;
}

QCoro::Task<QStringList> LocalRouter::watch(Device* device, const QStringList& keys)
{
    co_return _watch(device, keys);
}

QCoro::Task<int> LocalRouter::devicesOf(const QString& address)
{
    co_return int(_devices.value(address).size());
}

QStringList LocalRouter::_watch(Device* device, const QStringList& keys)
{
    _watches.set(device, keys);
    QStringList online;
    for (const auto& key : keys) {
        if (isOnline(key))
            online << key;
    }
    return online;
}

bool LocalRouter::isOnline(const QString& address) const
{
    return _devices.contains(address);
}

void LocalRouter::_announce(const QString& address, bool online)
{
    const auto watchers = _watches.watchersOf(address);
    if (watchers.isEmpty())
        return;
    const Json frame = wire::presenceFrame(address.toStdString(), online);
    for (auto* watcher : watchers)
        watcher->deliver(frame);
}

QCoro::Task<bool> LocalRouter::takeLookupBudget(const QString& address, int count, int perHour)
{
    const double capacity = perHour;
    // The refill rate is per second: 360 lookups an hour give back 0.1 a second.
    co_return _lookupBudgets[address].take(capacity, capacity / 3600.0, wallClockMs(), count);
}

QCoro::Task<> LocalRouter::holdForWake(const QString& to, const Json& frame, std::chrono::milliseconds wait)
{
    auto& list = _held[to];
    if (list.size() >= 16)
        list.removeFirst();
    list.append({frame, wallClockMs() + wait.count()});
    co_return;
}

QCoro::Task<QList<Json>> LocalRouter::takeHeld(const QString& address)
{
    QList<Json> frames;
    // Takes the whole list out, so expired frames are dropped here too instead of waiting for
    // purge().
    const auto held = _held.take(address);
    const auto now = wallClockMs();
    for (const auto& item : held)
        if (item.expiresAtMs >= now)
            frames.append(item.frame);
    co_return frames;
}

void LocalRouter::purge(qint64 now)
{
    for (auto it = _held.begin(); it != _held.end();) {
        it->erase(std::remove_if(it->begin(), it->end(), [now](const Held& h) { return h.expiresAtMs < now; }),
                  it->end());
        it = it->isEmpty() ? _held.erase(it) : std::next(it);
    }
    // An hour of refilling restores the full budget, so a bucket older than that carries nothing
    // worth keeping.
    for (auto it = _lookupBudgets.begin(); it != _lookupBudgets.end();)
        it = now - it->atMs > 3600000 ? _lookupBudgets.erase(it) : std::next(it);
}

} // namespace tarvelo::server
