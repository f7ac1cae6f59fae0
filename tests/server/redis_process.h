#pragma once
// A Redis 7 server of a test's own: no TCP port, a Unix socket in a temporary directory, no
// persistence. Stopped by the destructor; it dies with the test process if that ends otherwise.
// It may be stopped and started again, paused, or made to drop its clients.

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <hiredis/hiredis.h>

#include <csignal>
#include <sys/prctl.h>

namespace testing {

class RedisProcess {
public:
    ~RedisProcess() { stop(); }

    // `options` go to redis-server after the test's own (e.g. --requirepass).
    bool start(const QStringList& options = {})
    {
        _server.setStandardOutputFile(_dir.filePath(QStringLiteral("redis.log")));
        _server.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        _server.start(QStringLiteral("redis-server"),
                      QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--unixsocket"), socket(),
                       QStringLiteral("--unixsocketperm"), QStringLiteral("700"), QStringLiteral("--save"), QString(),
                       QStringLiteral("--appendonly"), QStringLiteral("no")} + options);
        if (!_server.waitForStarted(10000))
            return false;
        return QTest::qWaitFor([&] {
            auto* probe = redisConnectUnix(socket().toLocal8Bit().constData());
            const bool up = probe && !probe->err;
            if (probe)
                redisFree(probe);
            return up;
        }, 10000);
    }

    QString socket() const { return _dir.filePath(QStringLiteral("redis.sock")); }
    QString url() const { return QStringLiteral("redis://") + socket(); }

    // Stops answering without closing anything, as a Redis that hangs; `resume` goes on.
    void pause() { ::kill(pid_t(_server.processId()), SIGSTOP); }
    void resume() { ::kill(pid_t(_server.processId()), SIGCONT); }

    // Closes every client's connection (ordinary and subscribed) and keeps the data, as a
    // network that breaks for a moment.
    bool dropClients()
    {
        auto* admin = redisConnectUnix(socket().toLocal8Bit().constData());
        bool done = admin && !admin->err;
        for (const char* type : {"normal", "pubsub"}) {
            auto* reply = done ? static_cast<redisReply*>(redisCommand(admin, "CLIENT KILL TYPE %s", type)) : nullptr;
            done = reply && reply->type == REDIS_REPLY_INTEGER;
            if (reply)
                freeReplyObject(reply);
        }
        if (admin)
            redisFree(admin);
        return done;
    }

    // Ends the server; `start` starts a new one, empty, on the same socket.
    void stop()
    {
        if (_server.state() == QProcess::NotRunning)
            return;
        resume();
        _server.terminate();
        if (!_server.waitForFinished(10000)) {
            _server.kill();
            _server.waitForFinished(5000);
        }
    }

private:
    QTemporaryDir _dir;
    QProcess _server;
};

} // namespace testing
