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
    void set(Device* device, const QStringList& keys)
    {
        for (const auto& key : _watching.value(device)) {
            auto it = _watchers.find(key);
            if (it == _watchers.end())
                continue;
            it->remove(device);
            if (it->isEmpty())
                _watchers.erase(it);
        }
        if (keys.isEmpty()) {
            _watching.remove(device);
            return;
        }
        _watching.insert(device, keys);
        for (const auto& key : keys)
            _watchers[key].insert(device);
    }

    QSet<Device*> watchersOf(const QString& address) const { return _watchers.value(address); }

private:
    QHash<QString, QSet<Device*>> _watchers; // watched address -> devices watching it
    QHash<Device*, QStringList> _watching;   // device -> its watch list
};

} // namespace tarvelo::server
