#pragma once
// One connection to Redis on this thread's Qt event loop, and the replies it hands back.
//
// Commands are pipelined: every command asked during one turn of the event loop goes out in one
// write at the end of the turn, and replies are matched to their callers in order. A reply
// reaches its caller straight from the read that brought it, with no event or object of its own.
// Redis is reached over a Unix socket (`redis:///path`), TCP (`redis://host[:port]`) or TLS
// (`rediss://host[:port]`, the server's certificate checked against the system's authorities
// or the file of the URL's `ca` query item; `cert` and `key` name this node's own certificate
// for a Redis that asks for one). A password in the URL is the login (AUTH before anything).

#include "storage.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QIODevice;
struct redisReader;
struct redisReply;

namespace tarvelo::server {

// Redis did not answer: the connection is gone or going. Unlike an error reply, the node can
// go on without the answer.
class BusUnreachable : public StoreError {
public:
    BusUnreachable() : StoreError("bus: Redis is unreachable") {}
};

// One reply of Redis, copied out of the reader's buffer.
struct RedisReply {
    enum Type { String = 1, Array = 2, Integer = 3, Nil = 4, Status = 5, Error = 6 }; // as hiredis numbers them
    int type = Nil;
    long long integer = 0;
    QByteArray text;
    std::vector<RedisReply> elements;

    static RedisReply from(const redisReply* reply);
    bool isError() const { return type == Error; }
};

// A Lua script run by its digest (EVALSHA); the body goes only to a Redis that does not know it.
struct RedisScript {
    explicit RedisScript(const char* body);
    QByteArray body;
    QByteArray sha;
};

// What a coroutine waits for, resolved once by whoever answers first (a reply, a deadline, a
// lost connection); the waiter is resumed right there.
template <typename T>
struct Awaited {
    std::coroutine_handle<> waiter;
    std::optional<T> value;
    bool done = false;

    // False when it was resolved before.
    bool resolve(T result)
    {
        if (done)
            return false;
        done = true;
        value = std::move(result);
        if (waiter)
            std::exchange(waiter, {}).resume();
        return true;
    }
};

template <typename T>
struct AwaitedAwaiter {
    std::shared_ptr<Awaited<T>> state;
    bool await_ready() const { return state->done; }
    void await_suspend(std::coroutine_handle<> waiter) { state->waiter = waiter; }
    T await_resume() { return std::move(*state->value); }
};

template <typename T>
AwaitedAwaiter<T> operator co_await(const std::shared_ptr<Awaited<T>>& state)
{
    return {state};
}

// Fails at once with a clear reason when Redis cannot be reached at all, refuses the URL's
// login, or wants one the URL does not give (the reason is Redis's own; the password is never
// part of it). Throws std::runtime_error, also for a URL that is not one of the forms above.
void probe(const QUrl& url);

class RedisConnection : public QObject {
    Q_OBJECT

public:
    // The reply, or nullptr when the connection ended before it came.
    using Then = std::function<void(const RedisReply*)>;

    // Starts connecting; `lost` says that it could not or that it broke.
    explicit RedisConnection(const QUrl& url);
    ~RedisConnection() override; // drops what still waits, unrun

    bool isOpen() const { return !_ended; }

    // A command whose reply goes to `then`, if given.
    void call(const std::vector<QByteArray>& args, Then then = {});
    // A script with its keys and arguments; loaded again when Redis has forgotten it.
    void eval(const RedisScript& script, const std::vector<QByteArray>& keys, const std::vector<QByteArray>& args,
              Then then = {});
    // The reply of `call` for a coroutine: nullopt when the connection ended first.
    std::shared_ptr<Awaited<std::optional<RedisReply>>> ask(const std::vector<QByteArray>& args);

    // Subscribes to the channels; every message goes to `onMessage`, and `subscribed` once
    // Redis has confirmed them all. A subscribed connection takes no other commands.
    void subscribe(const std::vector<QByteArray>& channels,
                   std::function<void(const QByteArray&, const QByteArray&)> onMessage, std::function<void()> subscribed);

    // Ends the connection now: what waits is answered nullptr, `lost` is not emitted.
    void abandon();

    // Writes to Redis so far (each a batch of one turn's commands), for benchmarks.
    quint64 writes() const { return _writes; }

signals:
    void lost();

private:
    void _queue(const std::vector<QByteArray>& args, Then then);
    void _scheduleFlush();
    void _flush();
    void _read();
    void _end(bool emitLost);

    std::unique_ptr<QIODevice> _socket;
    redisReader* _reader = nullptr;
    QByteArray _out;
    std::deque<Then> _waiting; // in the order of the replies to come
    bool _connected = false;
    bool _flushScheduled = false;
    bool _ended = false;
    bool _reading = false;
    quint64 _writes = 0;
    std::function<void(const QByteArray&, const QByteArray&)> _onMessage;
    std::function<void()> _subscribed;
    int _channels = -1; // -1: not subscribing
};

} // namespace tarvelo::server
