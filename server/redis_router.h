#pragma once

#include "router.h"

#include <QHash>
#include <QSet>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>

struct redisAsyncContext;

namespace tarvelo::server {

class RedisConnection;

// How the nodes keep their facts fresh, in a struct so tests can shrink them.
struct BusTimings {
    std::chrono::milliseconds lease{15000};       // a device's presence lives this long unless renewed
    std::chrono::milliseconds renewEvery{5000};   // each node renews its devices' leases this often
    std::chrono::milliseconds deliveryDeadline{500}; // how long a delivery waits for other nodes' counts
};

// The router of several nodes on Redis (hiredis's asynchronous API on the Qt event loop).
// Presence: a sorted set per address of "node/device" entries scored by lease expiry, renewed
// by the node that holds the device, so the devices of a node that died vanish when their
// leases run out. Delivery: the frame goes to this node's own devices and is published on the
// channel of every other node holding a device of the recipient; each answers how many of
// its devices took it, and the count waits for those answers at most `deliveryDeadline`.
// Presence changes (first device of an address online, last one gone) are published on one
// channel; every node passes them to its own watchers.
class RedisRouter : public QObject, public Router {
    Q_OBJECT

public:
    // url: redis://host[:port] or redis:///path/to/socket. Connects before returning; throws
    // std::runtime_error when Redis cannot be reached.
    RedisRouter(const QString& url, BusTimings timings = {});
    ~RedisRouter() override;

    QCoro::Task<> attach(Device* device) override;
    QCoro::Task<> detach(Device* device) override;
    QCoro::Task<int> deliver(const QString& to, const Json& frame, const Device* except) override;
    QCoro::Task<QStringList> watch(Device* device, const QStringList& keys) override;
    QCoro::Task<int> devicesOf(const QString& address) override;
    // Shared by every node: the budget and the kept frames live in Redis with expiries.
    QCoro::Task<bool> takeLookupBudget(const QString& address, int count, int perHour) override;
    QCoro::Task<> holdForWake(const QString& to, const Json& frame, std::chrono::milliseconds wait) override;
    QCoro::Task<QList<Json>> takeHeld(const QString& address) override;
    void purge(qint64) override {}

    const QString& nodeId() const { return _node; }
    // Devices connected to this node.
    int localDeviceCount() const { return int(_ids.size()); }

signals:
    void countsArrived(); // another node answered a delivery
    // The connection to Redis broke: messages for this node may have been missed, so the node
    // cannot go on as part of the service.
    void lost();

private:
    void _onMessage(const QByteArray& channel, const QByteArray& message);
    int _deliverHere(const QString& to, const Json& frame, const Device* except);
    void _announceHere(const QString& address, bool online);
    void _setWatch(Device* device, const QStringList& keys);
    QCoro::Task<> _renew();
    QString _member(Device* device) const;

    BusTimings _timings;
    QString _node;
    std::unique_ptr<RedisConnection> _commands;
    std::unique_ptr<RedisConnection> _subscriber;
    // This node's own devices and watchers.
    QHash<QString, QList<Device*>> _devices;
    WatchTable _watches;
    QHash<Device*, QString> _ids; // device -> its id on the bus
    quint64 _nextId = 0;
    quint64 _nextRequest = 0;
    QHash<quint64, int> _counts;   // delivery request -> devices reached so far on other nodes
    QHash<quint64, int> _pending;  // delivery request -> nodes yet to answer
    QTimer _renewal;
};

} // namespace tarvelo::server
