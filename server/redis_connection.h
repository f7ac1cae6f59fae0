#pragma once
// One connection to Redis on this thread's Qt event loop (hiredis's asynchronous API driven by
// socket notifiers), and the replies it hands back.

#include "storage.h"

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QUrl>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <QCoroTask>

#include <functional>
#include <vector>

namespace tarvelo::server {

// Redis did not answer: the connection is gone or going. Unlike an error reply, the node can
// go on without the answer.
class BusUnreachable : public StoreError {
public:
    BusUnreachable() : StoreError("bus: Redis is unreachable") {}
};

// One reply of Redis, copied out of hiredis's buffer.
struct RedisReply {
    int type = REDIS_REPLY_NIL;
    long long integer = 0;
    QByteArray text;
    std::vector<RedisReply> elements;

    static RedisReply from(const redisReply* reply)
    {
        RedisReply out;
        if (!reply)
            return out;
        out.type = reply->type;
        out.integer = reply->integer;
        if (reply->str)
            out.text = QByteArray(reply->str, int(reply->len));
        for (size_t i = 0; i < reply->elements; ++i)
            out.elements.push_back(from(reply->element[i]));
        return out;
    }
};

// The login a Redis URL carries (`redis://[user]:password@…`): AUTH with its arguments, or
// nothing when the URL has no password.
std::vector<QByteArray> authCommand(const QUrl& url);

// Fails at once with a clear reason when Redis cannot be reached at all, refuses the URL's
// login, or wants one the URL does not give (the reason is Redis's own; the password is never
// part of it).
void probe(const QUrl& url);

// One hiredis asynchronous connection driven by socket notifiers on this thread's loop. It
// starts connecting when made; `lost` says that it could not or that it broke, and by then
// everything that waited on it has failed. Replies and messages reach their callers from an
// event of their own, outside hiredis's read; those still queued end with the connection.
class RedisConnection : public QObject {
    Q_OBJECT

public:
    using Then = std::function<void(const RedisReply&)>;

    explicit RedisConnection(const QUrl& url);
    ~RedisConnection() override;

    // False when connecting failed at once.
    bool isOpen() const { return _context; }

    QCoro::Task<RedisReply> command(const std::vector<QByteArray>& args);

    // A command whose reply goes to `then`, if given; `then` is dropped unrun when the
    // connection ends first.
    void call(const std::vector<QByteArray>& args, Then then = {});

    // Subscribes to the channels; every message goes to `onMessage`, and `subscribed` once
    // Redis has confirmed them all.
    void subscribe(const std::vector<QByteArray>& channels,
                   std::function<void(const QByteArray&, const QByteArray&)> onMessage, std::function<void()> subscribed);

signals:
    void lost();

private:
    void _ended();
    bool _send(const std::vector<QByteArray>& args, redisCallbackFn* callback, void* data);
    // hiredis may drop a notifier from inside that notifier's own signal: it goes once that is
    // over, or with the connection.
    static void drop(QSocketNotifier*& notifier);
    void _watch(QSocketNotifier*& notifier, QSocketNotifier::Type type);

    redisAsyncContext* _context = nullptr;
    QSocketNotifier* _read = nullptr;  // children of this connection
    QSocketNotifier* _write = nullptr;
    std::function<void(const QByteArray&, const QByteArray&)> _onMessage;
    std::function<void()> _subscribed;
    int _channels = 0;
};

} // namespace tarvelo::server
