#pragma once

#include "core/json.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace tarvelo::server {

// One logged-in connection as the router sees it.
class Device {
public:
    virtual ~Device() = default;
    virtual const QString& address() const = 0;
    // False when the frame could not be queued (the device is being dropped).
    virtual bool deliver(const Json& frame) = 0;
};

// Who is connected where, and who watches whom. One node keeps it in memory (LocalRouter);
// several nodes would put the same operations on a shared pub/sub bus (see the README).
class Router {
public:
    virtual ~Router() = default;
    virtual void attach(Device* device) = 0;
    virtual void detach(Device* device) = 0;
    // Hands the frame to every connected device of the address except `except`;
    // returns how many devices got it.
    virtual int deliver(const QString& to, const Json& frame, const Device* except) = 0;
    // Replaces the device's watch list; returns the watched addresses online now.
    virtual QStringList watch(Device* device, const QStringList& keys) = 0;
    virtual bool isOnline(const QString& address) const = 0;
    virtual int deviceCount() const = 0;
    // Connected devices of one address.
    virtual int devicesOf(const QString& address) const = 0;
};

class LocalRouter : public Router {
public:
    void attach(Device* device) override;
    void detach(Device* device) override;
    int deliver(const QString& to, const Json& frame, const Device* except) override;
    QStringList watch(Device* device, const QStringList& keys) override;
    bool isOnline(const QString& address) const override;
    int deviceCount() const override { return _count; }
    int devicesOf(const QString& address) const override { return int(_devices.value(address).size()); }

private:
    void _announce(const QString& address, bool online);

    QHash<QString, QList<Device*>> _devices;
    QHash<QString, QSet<Device*>> _watchers;    // watched address -> devices watching it
    QHash<Device*, QStringList> _watching;      // device -> its watch list
    int _count = 0;
};

} // namespace tarvelo::server
