#pragma once

#include "core/json.h"
#include "token_bucket.h"
#include "watch_table.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>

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
// several nodes share it on a pub/sub bus. Every operation is a task; arguments are kept alive
// by the caller until it has finished. `detach` forgets the device before its first wait, so
// the device may be freed as soon as the task is returned.
class Router {
public:
    virtual ~Router() = default;
    virtual QCoro::Task<> attach(Device* device) = 0;
    virtual QCoro::Task<> detach(Device* device) = 0;
    // Hands the frame to every connected device of the address except `except`;
    // returns how many devices got it.
    virtual QCoro::Task<int> deliver(const QString& to, const Json& frame, const Device* except) = 0;
    // Replaces the device's watch list; returns the watched addresses online now.
    virtual QCoro::Task<QStringList> watch(Device* device, const QStringList& keys) = 0;
    // Connected devices of one address.
    virtual QCoro::Task<int> devicesOf(const QString& address) = 0;

    // Takes `count` from the address's hourly budget of `perHour` phone-number lookups; false
    // (and nothing taken) when not that much is left.
    virtual QCoro::Task<bool> takeLookupBudget(const QString& address, int count, int perHour) = 0;
    // Keeps a frame for a device woken by push until one logs in, for at most `wait`
    // (the latest 16 per address).
    virtual QCoro::Task<> holdForWake(const QString& to, const Json& frame, std::chrono::milliseconds wait) = 0;
    // The frames kept for the address and not expired; they are no longer kept.
    virtual QCoro::Task<QList<Json>> takeHeld(const QString& address) = 0;
    // Forgets expired budgets and frames kept in this process.
    virtual void purge(qint64 nowMs) = 0;
};

// The embedded router: everything in this process; its tasks are done when they are returned.
class LocalRouter : public Router {
public:
    QCoro::Task<> attach(Device* device) override;
    QCoro::Task<> detach(Device* device) override;
    QCoro::Task<int> deliver(const QString& to, const Json& frame, const Device* except) override;
    QCoro::Task<QStringList> watch(Device* device, const QStringList& keys) override;
    QCoro::Task<int> devicesOf(const QString& address) override;
    QCoro::Task<bool> takeLookupBudget(const QString& address, int count, int perHour) override;
    QCoro::Task<> holdForWake(const QString& to, const Json& frame, std::chrono::milliseconds wait) override;
    QCoro::Task<QList<Json>> takeHeld(const QString& address) override;
    void purge(qint64 nowMs) override;

    // The same facts without a task, for this process's own checks.
    bool isOnline(const QString& address) const;
    int deviceCount() const { return _count; }
    int deliverNow(const QString& to, const Json& frame, const Device* except);

private:
    QStringList _watch(Device* device, const QStringList& keys);
    void _announce(const QString& address, bool online);

    QHash<QString, QList<Device*>> _devices;
    WatchTable _watches;
    int _count = 0;

    struct Held {
        Json frame;
        qint64 expiresAtMs = 0;
    };
    QHash<QString, TokenBucket> _lookupBudgets;
    QHash<QString, QList<Held>> _held; // frames for devices woken by push
};

} // namespace tarvelo::server
