#pragma once

#include "router.h"

#include <QHash>
#include <QSet>
#include <QObject>
#include <QTimer>

#include "redis_connection.h"

#include <chrono>
#include <deque>
#include <map>
#include <unordered_map>
#include <memory>
#include <vector>

namespace tarvelo::server {


// How the nodes keep their facts fresh, in a struct so tests can shrink them.
struct BusTimings {
    std::chrono::milliseconds lease{15000};       // a device's presence lives this long unless renewed
    std::chrono::milliseconds renewEvery{5000};   // each node renews its devices' leases this often
    // A frame for another node is handed to its devices only this long after it was sent; past
    // it the holding node drops it, so the sending node may then say it reached nobody there.
    std::chrono::milliseconds deliveryDeadline{500};
    // How far the nodes' clocks may disagree: the sending node waits this much longer than the
    // deadline before it counts an unconfirmed delivery as not made.
    std::chrono::milliseconds clockTolerance{500};
    // How long a question asked at login (devices of an address, presence, held frames) waits
    // for Redis before it is answered from what this node knows.
    std::chrono::milliseconds replyWithin{500};
    // A bus that does not carry this node's own heartbeat back for this long is taken for lost
    // (a Redis that hangs, a subscription that went quiet).
    std::chrono::milliseconds answerWithin{5000};
    std::chrono::milliseconds retryFirst{200};    // the first reconnection attempt after a loss
    std::chrono::milliseconds retryMost{5000};    // attempts back off, doubling, up to this
};

// The router of several nodes on Redis.
// Presence: a sorted set per address of "node/device" entries scored by lease expiry, renewed
// by the node that holds the device, so the devices of a node that died vanish when their
// leases run out. Presence changes (first device of an address online, last one gone) are
// published on one channel; every node passes them to its own watchers.
// Delivery: the frame goes to this node's own devices straight from its table, without Redis.
// Each node also keeps which other nodes hold devices of which address (told on the presence
// channel by the node that takes the first device of an address or lets the last one go, read
// whole when it joins), and publishes the frame on the channel of each of those nodes only,
// with an id and a deadline. The holding node hands it to its devices if the deadline has not
// passed, and confirms how many took it; past the deadline it drops it and says nothing.
// The sending node counts its own devices at once and the others' from their confirmations:
// once one device has the frame the count is known to be positive and is answered; otherwise
// the answer waits for every holding node's confirmation, or for the deadline (plus the clock
// tolerance) and then for a marker of its own sent through Redis after it, so that every
// confirmation sent before the marker has been read.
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
    // url: redis://[user:password@]host[:port], rediss://… (TLS) or redis:///path/to/socket.
    // Throws std::runtime_error when Redis cannot be reached at start.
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
    // Whether this node knows of a device of the address on another node.
    bool heldElsewhere(const QString& address) const;
    // Writes this node made to Redis so far, for benchmarks.
    quint64 busWrites() const;

signals:
    void busLost(); // Redis went away; reconnecting
    void busBack(); // subscribed again and every lease renewed

private:
    struct Departed {
        QString address;
        QByteArray member;
        bool last = false; // the last device of the address on this node
    };
    // A delivery to other nodes whose count is not known yet.
    struct Delivery {
        std::shared_ptr<Awaited<int>> answer;
        int waiting = 0; // nodes that have not confirmed
        int reached = 0; // devices of the nodes that did
        qint64 giveUpAtMs = 0; // steady clock
    };
    using Reply = std::optional<RedisReply>;

    bool _open();
    void _attempt();
    void _lose();
    void _maybeBack();
    void _restore(bool sameRedis);
    void _reconcile(bool onlineOnly);
    void _announceOnline(const QStringList& keys, const RedisReply& positions, bool onlineOnly);
    void _tick();
    void _loadHolders();
    void _holds(const QString& node, const QString& address, bool holds);
    void _forgetNode(const QString& node);
    void _onMessage(const QByteArray& channel, const QByteArray& message);
    void _onDelivery(const Json& message);
    void _send(const QString& node, quint64 request, const QString& to, const Json& frame);
    void _confirm(const QString& node, quint64 request, int count);
    void _scheduleFlush();
    void _flush();
    void _publishConfirmations(const QString& node, const QByteArray& list);
    void _answered(quint64 request, int reached);
    void _settleDelivery(quint64 request);
    void _giveUpDue();
    int _deliverHere(const QString& to, const Json& frame, const Device* except);
    void _announceHere(const QString& address, bool online);
    void _forgetUnwatched(const QStringList& addresses);
    void _attachOnBus(Device* device, qint64 now, RedisConnection::Then then = {});
    void _detach(Device* device);
    void _detachOnBus(const Departed& departed, qint64 now);
    QString _member(Device* device) const;
    // A question asked at login: nullopt when Redis has not answered within `replyWithin` (or is
    // away); `late` gets a reply that came after that.
    std::shared_ptr<Awaited<Reply>> _askSoon(const std::function<void(RedisConnection::Then)>& send,
                                             std::function<void(const RedisReply*)> late = {});
    // A command on the bus; throws when it is away.
    QCoro::Task<RedisReply> _command(std::function<void(RedisConnection::Then)> send);

    BusTimings _timings;
    QString _url;
    QString _node;
    std::unique_ptr<RedisConnection> _commands;
    std::unique_ptr<RedisConnection> _subscriber;
    quint64 _pastWrites = 0; // of connections that ended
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
    // The other nodes' devices: address -> nodes holding one, and node -> its addresses.
    QHash<QString, QList<QString>> _remote;
    QHash<QString, QSet<QString>> _heldBy;
    QSet<QString> _forgotten; // nodes whose lease ran out: read again should they renew it
    quint64 _nextId = 0;
    quint64 _nextRequest = 0;
    std::unordered_map<quint64, Delivery> _deliveries; // by request
    std::deque<quint64> _byGiveUp;                     // requests in the order of their give-up times
    std::map<quint64, std::vector<quint64>> _fences;   // marker -> requests settled when it comes back
    quint64 _fence = 0;
    // What goes to other nodes at the end of this turn: frames and confirmations, by node.
    struct Outgoing {
        std::vector<quint64> requests;
        QByteArray text; // the frames' list, without its closing bracket
    };
    static constexpr qsizetype batchBytes = 32 * 1024;
    QHash<QString, Outgoing> _outgoing;
    QHash<QString, QByteArray> _confirmations; // the list, without its closing bracket
    void _publishFrames(const QString& node, const Outgoing& batch);
    bool _flushScheduled = false;
    QTimer _giveUp;
    QTimer _renewal;
};

} // namespace tarvelo::server
