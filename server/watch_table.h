#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

namespace tarvelo::server {

class Device;

// Who watches whose presence on this node: each device's watch list, and for each watched
// address the devices that watch it. A new list replaces the old one; an empty list ends it.
class WatchTable {
public:
    // Returns the addresses nobody on this node watches any more.
    QStringList set(Device* device, const QStringList& keys)
    {
        QStringList unwatched;
        for (const auto& key : _watching.value(device)) {
            auto it = _watchers.find(key);
            if (it == _watchers.end())
                continue;
            it->remove(device);
            if (it->isEmpty()) {
                _watchers.erase(it);
                unwatched << key;
            }
        }
        if (!keys.isEmpty()) {
            _watching.insert(device, keys);
            for (const auto& key : keys)
                _watchers[key].insert(device);
        } else {
            _watching.remove(device);
        }
        unwatched.removeIf([this](const QString& key) { return _watchers.contains(key); });
        return unwatched;
    }

    QSet<Device*> watchersOf(const QString& address) const { return _watchers.value(address); }
    bool isWatched(const QString& address) const { return _watchers.contains(address); }
    // Every address someone on this node watches.
    QStringList watched() const { return _watchers.keys(); }

private:
    QHash<QString, QSet<Device*>> _watchers; // watched address -> devices watching it
    QHash<Device*, QStringList> _watching;   // device -> its watch list
};

} // namespace tarvelo::server
