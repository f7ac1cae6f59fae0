// The server on a store and a router that answer later (as networked ones do): every frame of
// a connection is still answered in the order it came, and connections that leave while their
// frame waits are forgotten cleanly. The server runs in this process on loopback.
#include "raw_client.h"
#include "support.h"

#include "async/next_emission.h"
#include "dev_tls.h"
#include "router.h"
#include "signaling_server.h"
#include "sqlite_storage.h"

#include <QTimer>

using namespace tarvelo;
using namespace tarvelo::server;
using namespace testing;

namespace {

// Shared by the store, the router and the test that leaves early, whose waiting times are worked
// out from it.
constexpr int storeDelayMs = 40;

// Waits without blocking the thread: the coroutine is suspended and the event loop goes on serving
// other connections. The timer lives in the coroutine's frame, so it survives until its one
// timeout has resumed the coroutine.
QCoro::Task<> pause()
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(storeDelayMs);
    co_await nextEmission(&timer, &QTimer::timeout);
}

// SQLite behind a wait before every operation.
class SlowStorage : public Storage {
public:
    // Keeps only a reference, so the inner store has to outlive this object.
    explicit SlowStorage(Storage& inner) : _inner(inner) {}

    // As in the overrides below, the arguments are references that are used again after the wait.
    // What they refer to must stay alive until the task has finished.
    QCoro::Task<> rememberIdentity(const QString& a, const QString& b) override
    {
        co_await pause();
        co_await _inner.rememberIdentity(a, b);
    }
    QCoro::Task<std::optional<QString>> boxAddressOf(const QString& a) override
    {
        co_await pause();
        co_return co_await _inner.boxAddressOf(a);
    }
    // The wait comes before the inner call and not in the middle of it, so checking and recording
    // the nonce stay one operation of the inner store.
    QCoro::Task<bool> consumeNonce(const QString& n, qint64 e) override
    {
        co_await pause();
        co_return co_await _inner.consumeNonce(n, e);
    }
    QCoro::Task<VaultEntry> vault(const QString& a) override
    {
        co_await pause();
        co_return co_await _inner.vault(a);
    }
    // The expected version is compared only after the wait, against whatever the store holds by
    // then, not against its state at the time of the call.
    QCoro::Task<VaultWrite> putVault(const QString& a, qint64 v, const QString& b) override
    {
        co_await pause();
        co_return co_await _inner.putVault(a, v, b);
    }
    QCoro::Task<std::optional<QString>> phoneOf(const QString& a) override
    {
        co_await pause();
        co_return co_await _inner.phoneOf(a);
    }
    QCoro::Task<std::optional<QString>> ownerOfPhone(const QString& p) override
    {
        co_await pause();
        co_return co_await _inner.ownerOfPhone(p);
    }
    QCoro::Task<> bindPhone(const QString& p, const QString& a) override
    {
        co_await pause();
        co_await _inner.bindPhone(p, a);
    }
    QCoro::Task<> unbindPhone(const QString& a) override
    {
        co_await pause();
        co_await _inner.unbindPhone(a);
    }
    // The answer is fetched after the wait, so a code dropped or replaced in the meantime is seen
    // in its later state.
    QCoro::Task<std::optional<PendingCode>> pendingCode(const QString& a, const QString& p) override
    {
        co_await pause();
        co_return co_await _inner.pendingCode(a, p);
    }
    QCoro::Task<> putPendingCode(const QString& a, const QString& p, const PendingCode& c) override
    {
        co_await pause();
        co_await _inner.putPendingCode(a, p, c);
    }
    QCoro::Task<> dropPendingCode(const QString& a, const QString& p) override
    {
        co_await pause();
        co_await _inner.dropPendingCode(a, p);
    }
    QCoro::Task<int> codesSent(const QString& k, qint64 d) override
    {
        co_await pause();
        co_return co_await _inner.codesSent(k, d);
    }
    QCoro::Task<std::optional<qint64>> lastCodeSentAtMs(const QString& k) override
    {
        co_await pause();
        co_return co_await _inner.lastCodeSentAtMs(k);
    }
    // The day and the time are passed by value and so stay those of the call, however long the
    // wait lasts.
    QCoro::Task<> countCodeSent(const QString& k, qint64 d, qint64 n) override
    {
        co_await pause();
        co_await _inner.countCodeSent(k, d, n);
    }
    QCoro::Task<> putPushToken(const QString& a, const PushTarget& t, const std::optional<QString>& r) override
    {
        co_await pause();
        co_await _inner.putPushToken(a, t, r);
    }
    QCoro::Task<QList<PushTarget>> pushTargets(const QString& a) override
    {
        co_await pause();
        co_return co_await _inner.pushTargets(a);
    }
    QCoro::Task<> purge(qint64 n) override
    {
        co_await pause();
        co_await _inner.purge(n);
    }

private:
    // Not owned; the test class holds the SQLite store.
    Storage& _inner;
};

// The embedded router behind a wait before taking a device in.
class SlowRouter : public LocalRouter {
public:
    // The device isn't known to the router until the wait is over, which opens a gap in which its
    // connection can leave. The pointer is used after the wait, so the device must still exist
    // then.
    QCoro::Task<> attach(Device* device) override
    {
        co_await pause();
        co_await LocalRouter::attach(device);
    }
    // Who is connected is looked up after the wait, so the returned count reflects the devices
    // present at that moment.
    QCoro::Task<int> deliver(const QString& to, const Json& frame, const Device* except) override
    {
        co_await pause();
        co_return co_await LocalRouter::deliver(to, frame, except);
    }
};

} // namespace

class SlowStoreTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    DevTlsFiles _tls;
    // The order matters for destruction: the server goes first, then the router and the slow store
    // it uses, and the SQLite store behind them last.
    std::unique_ptr<SqliteStorage> _sqlite;
    std::unique_ptr<SlowStorage> _storage;
    SlowRouter _router;
    NoCodeSender _codes;
    NoPushProvider _push;
    std::unique_ptr<SignalingServer> _server;
    QString _url;

private slots:
    void initTestCase()
    {
        _tls = ensureDevTls(_dir.filePath("tls"));
        qputenv("TARVELO_CA_FILE", _tls.caCertificate.toUtf8());
        _sqlite = std::make_unique<SqliteStorage>(_dir.filePath("tarvelo.db"));
        _storage = std::make_unique<SlowStorage>(*_sqlite);
        ServerConfig config;
        config.listen = {QHostAddress::LocalHost};
        // Port 0 lets the system pick a free port, so parallel runs don't collide. The real number
        // is known only once listen() returns, which is why the origin and the URL are put
        // together after it.
        config.port = 0;
        _server = std::make_unique<SignalingServer>(config, *_storage, _router, _codes, _push);
        const auto port = _server->listen(loadServerTls(_tls.certificate, _tls.key));
        _server->setOrigin(QStringLiteral("localhost:%1").arg(port));
        _url = QStringLiteral("wss://localhost:%1/ws").arg(port);
    }

    void framesAreAnsweredInTheOrderTheyCame()
    {
        const auto alice = newIdentity();
        auto client = loginRaw(_url, alice);
        const auto bob = newIdentity();
        auto peer = loginRaw(_url, bob);
        // Taking a device in is slow here, so a finished login doesn't mean the router knows it
        // yet. Without this wait the envelope to the peer could find nobody online.
        QTRY_COMPARE(_router.deviceCount(), 2);
        // All at once: the second write is based on the same version and must lose; the
        // ping needs no store but still waits its turn.
        client->send(Json{{"t", "vault-put"}, {"version", 0}, {"blob", "Zmlyc3Q"}});
        // Traced: the first write expects version 0 and makes it 1; this one also expects 0, meets
        // 1 and gets a conflict that carries the first blob.
        client->send(Json{{"t", "vault-put"}, {"version", 0}, {"blob", "c2Vjb25k"}});
        client->send(Json{{"t", "envelope"}, {"id", "e1"}, {"to", bob.address()}, {"kind", "session"}, {"ct", "Y3Q"}});
        client->send(Json{{"t", "vault-get"}});
        // If frames were handled independently, the pong would overtake the answers that each wait
        // at least 40 ms for the store. Its place at the end shows the queue.
        client->send(Json{{"t", "ping"}});
        const auto first = client->next();
        QCOMPARE(typeOf(first), std::string("vault"));
        QCOMPARE(first["version"].get<int>(), 1);
        const auto second = client->next();
        QCOMPARE(typeOf(second), std::string("vault-conflict"));
        QCOMPARE(textOf(second, "blob"), std::string("Zmlyc3Q"));
        const auto ack = client->next();
        QCOMPARE(typeOf(ack), std::string("ack"));
        QCOMPARE(textOf(ack, "delivery"), std::string("online"));
        // The read comes after both writes and returns the first blob, so the losing write left
        // nothing behind.
        const auto got = client->next();
        QCOMPARE(typeOf(got), std::string("vault"));
        QCOMPARE(textOf(got, "blob"), std::string("Zmlyc3Q"));
        QCOMPARE(typeOf(client->next()), std::string("pong"));
        QCOMPARE(textOf(peer->nextOf("envelope"), "ct"), std::string("Y3Q"));
    }

    // Leaving in the middle of a login or of a frame: the server forgets the device and keeps
    // serving everyone else.
    void connectionsThatLeaveWhileTheirFrameWaitsAreForgotten()
    {
        // The clients of the previous test disconnect when it ends, and the server needs a moment
        // to notice. Starting from zero makes the counts at the end meaningful.
        QTRY_COMPARE(_router.deviceCount(), 0);
        for (int leaveAfter = 0; leaveAfter < 10; ++leaveAfter) {
            const auto identity = newIdentity();
            RawClient client(_url);
            const auto challenge = client.next();
            // The frames after the login are sent without waiting for its answer, so they are
            // queued behind it while it still waits for the store.
            client.send(authFrame(identity, textOf(challenge, "nonce"), textOf(challenge, "origin"),
                                  QDateTime::currentMSecsSinceEpoch()));
            client.send(Json{{"t", "vault-get"}});
            client.send(Json{{"t", "lookup"}, {"phones", {"+79131234567"}}});
            // The departure moves by 30 ms per round, from 0 to 270 ms. As a step is shorter than
            // one 40 ms store wait, the breaks fall at different points of the login and of the
            // frames behind it.
            QTest::qWait(leaveAfter * storeDelayMs * 3 / 4);
            // Drops the connection at once, without a closing handshake.
            client.socket().abort();
        }
        // Gives 400 ms for waits that are still under way to end. Checked right away, a count of
        // zero might only mean that a late attach hasn't happened yet.
        QTest::qWait(10 * storeDelayMs);
        QTRY_COMPARE(_router.deviceCount(), 0);
        QTRY_COMPARE(_server->connectionCount(), 0);
        // A fresh login and a read show that the server still works after all the broken
        // connections.
        auto client = loginRaw(_url, newIdentity());
        client->send(Json{{"t", "vault-get"}});
        QCOMPARE(typeOf(client->next()), std::string("vault"));
    }
};

QTEST_GUILESS_MAIN(SlowStoreTest)
#include "test_slow_store.moc"
