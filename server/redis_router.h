#pragma once

#include "router.h"

#include <QHash>
#include <QSet>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>
#include <vector>

namespace tarvelo::server {

class RedisConnection;
struct RedisReply;

// How the nodes keep their facts fresh, in a struct so tests can shrink them.
struct BusTimings {
    std::chrono::milliseconds lease{15000};       // a device's presence lives this long unless renewed
    std::chrono::milliseconds renewEvery{5000};   // each node renews its devices' leases this often
    std::chrono::milliseconds deliveryDeadline{500}; // how long a delivery waits for other nodes' counts
    // A bus that does not carry this node's own heartbeat back for this long is taken for lost
    // (a Redis that hangs, a subscription that went quiet).
    std::chrono::milliseconds answerWithin{5000};
    std::chrono::milliseconds retryFirst{200};    // the first reconnection attempt after a loss
    std::chrono::milliseconds retryMost{5000};    // attempts back off, doubling, up to this
};

// The router of several nodes on Redis (hiredis's asynchronous API on the Qt event loop).
// Presence: a sorted set per address of "node/device" entries scored by lease expiry, renewed
// by the node that holds the device, so the devices of a node that died vanish when their
// leases run out. Delivery: the frame goes to this node's own devices and is published on the
// channel of every other node holding a device of the recipient; each answers how many of
// its devices took it, and the count waits for those answers at most `deliveryDeadline`.
// Presence changes (first device of an address online, last one gone) are published on one
// channel; every node passes them to its own watchers.
//
// Losing Redis: the node goes on for its own connections and reconnects with back-off. Meanwhile
// delivery reaches this node's devices only and counts only them, presence changes of this
// node's devices reach this node's watchers, and what other nodes' devices were last said to be
// stands. The lookup budget and frames held for a woken device live in Redis only: asking for
// them fails until it is back. Once back, the node subscribes again before anything else,
// renews every lease, takes out the devices that left meanwhile, tells its watchers what
// changed (from a Redis that started anew, what went away only once every living node has had
// a lease and a retry to renew), and hands its devices the frames held for them. Nothing is
// ever sent twice.
class RedisRouter : public QObject, public Router {
    Q_OBJECT

public:
    // url: redis://host[:port] or redis:///path/to/socket. Throws std::runtime_error when Redis
    // cannot be reached at start.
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
    // False from the loss of Redis until this node is part of the service again.
    bool busUp() const { return _up; }

signals:
    void countsArrived(); // another node answered a delivery
    void busLost();       // Redis went away; reconnecting
    void busBack();       // subscribed again and every lease renewed

private:
    struct Departed {
        QString address;
        QByteArray member;
    };

    bool _open();
    void _attempt();
    void _lose();
    void _maybeBack();
    void _restore(bool sameRedis);
    void _reconcile(bool onlineOnly);
    void _tick();
    void _onMessage(const QByteArray& channel, const QByteArray& message);
    int _deliverHere(const QString& to, const Json& frame, const Device* except);
    void _announceHere(const QString& address, bool online);
    void _forgetUnwatched(const QStringList& addresses);
    std::vector<QByteArray> _attachArgs(Device* device, qint64 now) const;
    static std::vector<QByteArray> _detachArgs(const Departed& departed, qint64 now);
    QString _member(Device* device) const;
    // A command on the bus; throws when it is away.
    QCoro::Task<RedisReply> _command(const std::vector<QByteArray>& args);

    BusTimings _timings;
    QString _url;
    QString _node;
    std::unique_ptr<RedisConnection> _commands;
    std::unique_ptr<RedisConnection> _subscriber;
    bool _up = false;
    quint64 _generation = 0; // the connections' set: a report from an older one is stale
    bool _commandsReady = false;
    bool _subscribed = false;
    bool _attempting = false; // connections of a reconnection made, not answered yet
    QString _runId;          // the Redis process this node last joined
    QString _answeringRunId; // the one the newest connection reached
    std::chrono::milliseconds _retry{0};
    qint64 _lostAtMs = 0;
    QTimer _reconnect;
    QTimer _settle; // after coming back: what went away meanwhile
    quint64 _heartbeat = 0;
    qint64 _heartbeatSentMs = 0; // 0: none on its way
    // This node's own devices and watchers.
    QHash<QString, QList<Device*>> _devices;
    WatchTable _watches;
    QHash<QString, bool> _known; // watched address -> whether this node's watchers were told it is online
    QHash<Device*, QString> _ids; // device -> its id on the bus
    std::vector<Departed> _departed; // left while Redis was away: taken out once it is back
    QSet<QString> _heldUnchecked;    // logged in while Redis was away: their held frames wait there
    quint64 _nextId = 0;
    quint64 _nextRequest = 0;
    struct Delivery {
        int answered = 0; // nodes that answered
        int reached = 0;  // their devices that took the frame
    };
    QHash<quint64, Delivery> _deliveries; // by request
    QTimer _renewal;
};

} // namespace tarvelo::server
