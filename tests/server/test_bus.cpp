// The router of several nodes on a real Redis (a server of this test's own): routers in this
// process stand for nodes, small recording devices for connections.
#include "redis_process.h"
#include "run_task.h"
#include "support.h"

#include "dev_tls.h"
#include "redis_router.h"

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>

#include <QSignalSpy>

#include <memory>
#include <optional>
#include <vector>

using namespace tarvelo;
using namespace tarvelo::server;
using namespace testing;

namespace {

using ms = std::chrono::milliseconds;

class FakeDevice : public Device {
public:
    explicit FakeDevice(QString address) : _address(std::move(address)) {}
    const QString& address() const override { return _address; }
    bool deliver(const Json& frame) override
    {
        frames.push_back(frame);
        return true;
    }
    int count(const std::string& type) const
    {
        return int(std::count_if(frames.begin(), frames.end(), [&](const Json& f) { return f.value("t", "") == type; }));
    }
    std::vector<Json> frames;

private:
    QString _address;
};

QString address(char c)
{
    return QString(43, QLatin1Char(c));
}

BusTimings fast()
{
    BusTimings timings;
    timings.lease = ms(800);
    timings.renewEvery = ms(150);
    timings.deliveryDeadline = ms(500);
    return timings;
}

// A watcher that starts watching just after an arrival may hear that arrival besides the list
// it is answered (the announcement and the answer come on different connections): that "online"
// is dropped, so a test counts only what follows.
void settle(FakeDevice& watcher)
{
    QTest::qWait(100);
    watcher.frames.clear();
}

// Quick to notice a bus that went away and to try again.
BusTimings resilient()
{
    auto timings = fast();
    timings.answerWithin = ms(1000);
    timings.retryFirst = ms(50);
    timings.retryMost = ms(400);
    return timings;
}

} // namespace

class BusTest : public QObject {
    Q_OBJECT

    RedisProcess _redis;
    std::unique_ptr<RedisRouter> _first;
    std::unique_ptr<RedisRouter> _second;

private slots:
    void initTestCase()
    {
        std::signal(SIGPIPE, SIG_IGN); // as in the server: a write to a closed socket is an error, not the end
        QVERIFY(_redis.start());
        _first = std::make_unique<RedisRouter>(_redis.url(), fast());
        _second = std::make_unique<RedisRouter>(_redis.url(), fast());
    }

    void cleanupTestCase()
    {
        _first.reset();
        _second.reset();
        _redis.stop();
    }

    // A Redis that wants a login: the URL's password is it; a wrong or missing one stops the
    // node at start with Redis's reason, and never with the password in it.
    void aPasswordInTheUrlIsTheLogin()
    {
        RedisProcess locked;
        QVERIFY(locked.start({QStringLiteral("--requirepass"), QStringLiteral("s3cret-word")}));
        const auto url = [&](const QString& login) { return QStringLiteral("redis://") + login + locked.socket(); };
        for (const QString& login : {QString(), QStringLiteral(":wrong-word@")}) {
            try {
                RedisRouter refused(url(login), fast());
                QFAIL("a node started on a Redis that refuses it");
            } catch (const std::runtime_error& e) {
                const QString why = QString::fromUtf8(e.what());
                QVERIFY2(why.contains(QLatin1String("NOAUTH")) || why.contains(QLatin1String("WRONGPASS")), e.what());
                QVERIFY(!why.contains(QLatin1String("wrong-word")));
            }
        }
        RedisRouter one(url(QStringLiteral(":s3cret-word@")), fast());
        RedisRouter other(url(QStringLiteral("default:s3cret-word@")), fast());
        FakeDevice here(address('p')), there(address('p'));
        run(one.attach(&here));
        run(other.attach(&there));
        QTRY_VERIFY(one.heldElsewhere(address('p')));
        QCOMPARE(run(one.deliver(address('p'), {{"t", "envelope"}, {"ct", "eP"}}, nullptr)), 1);
        QTRY_COMPARE(there.count("envelope"), 1);
        run(one.detach(&here));
        run(other.detach(&there));
    }

    // The count answers whether the frame reached a device: this node's own count at once (the
    // copies for other nodes go without a wait), another node's from its confirmation.
    void deliveryReachesEveryDeviceOnEveryNodeAndCountsThem()
    {
        FakeDevice sender(address('s')), here(address('b')), there1(address('b')), there2(address('b'));
        run(_first->attach(&sender));
        run(_first->attach(&here));
        run(_second->attach(&there1));
        run(_second->attach(&there2));
        QTRY_VERIFY(_first->heldElsewhere(address('b')) && _second->heldElsewhere(address('b')));
        QTRY_VERIFY(_second->heldElsewhere(address('s')));
        const Json frame = {{"t", "envelope"}, {"ct", "eA"}};
        QCOMPARE(run(_first->deliver(address('b'), frame, nullptr)), 1);
        QCOMPARE(run(_second->deliver(address('b'), frame, &there1)), 1); // not back to the sending device
        QCOMPARE(run(_second->deliver(address('s'), frame, nullptr)), 1); // only on the other node
        QCOMPARE(run(_first->deliver(address('n'), frame, nullptr)), 0);  // nobody
        QTRY_COMPARE(here.count("envelope"), 2);
        QTRY_COMPARE(there2.count("envelope"), 2);
        QCOMPARE(there1.count("envelope"), 1);
        QCOMPARE(sender.count("envelope"), 1);
        QCOMPARE(run(_second->devicesOf(address('b'))), 3);
        // Only on the other node, with two devices there: confirmed with both.
        run(_first->detach(&here));
        QTRY_VERIFY(!_second->heldElsewhere(address('b')));
        QCOMPARE(run(_first->deliver(address('b'), frame, nullptr)), 2);
        QCOMPARE(there2.count("envelope"), 3);
        run(_first->detach(&sender));
        for (auto* device : {&there1, &there2})
            run(_second->detach(device));
        QTRY_VERIFY(!_first->heldElsewhere(address('b')));
        QCOMPARE(run(_first->devicesOf(address('b'))), 0);
        QCOMPARE(run(_first->deliver(address('b'), frame, nullptr)), 0);
    }

    void watchersOnOtherNodesHearTheFirstArrivalAndTheLastDeparture()
    {
        FakeDevice watcher(address('w')), later(address('v')), one(address('a')), two(address('a'));
        QCOMPARE(run(_second->watch(&watcher, {address('a')})), QStringList());
        run(_first->attach(&one));
        QTRY_COMPARE(watcher.count("presence"), 1);
        run(_second->attach(&two)); // already online: nothing to say
        run(_first->detach(&one));  // still online on the other node
        QTest::qWait(200);
        QCOMPARE(watcher.count("presence"), 1);
        QCOMPARE(run(_first->watch(&later, {address('a'), address('z')})), QStringList{address('a')});
        run(_second->detach(&two));
        QTRY_COMPARE(watcher.count("presence"), 2);
        QCOMPARE(watcher.frames.back()["online"].get<bool>(), false);
        QTRY_COMPARE(later.count("presence"), 1);
        QCOMPARE(later.frames.back()["online"].get<bool>(), false);
        run(_first->detach(&later));
        run(_second->detach(&watcher));
    }

    void lookupBudgetIsOneForEveryNode()
    {
        const auto who = address('l');
        QVERIFY(run(_first->takeLookupBudget(who, 6, 10)));
        QVERIFY(!run(_second->takeLookupBudget(who, 6, 10))); // only 4 left, wherever asked
        QVERIFY(run(_second->takeLookupBudget(who, 4, 10)));
        QVERIFY(!run(_first->takeLookupBudget(who, 1, 10)));
        QVERIFY(run(_first->takeLookupBudget(address('m'), 10, 10))); // each address its own
    }

    // Frames kept for a device woken by push wait for it on whichever node it logs in, once.
    void keptFramesAreTakenOnceOnAnyNode()
    {
        const auto who = address('k');
        for (int i = 0; i < 20; ++i)
            run(_first->holdForWake(who, Json{{"t", "envelope"}, {"n", i}}, ms(5000)));
        const auto taken = run(_second->takeHeld(who));
        QCOMPARE(taken.size(), 16); // the latest 16
        QCOMPARE(taken.front()["n"].get<int>(), 4);
        QCOMPARE(taken.back()["n"].get<int>(), 19);
        QCOMPARE(run(_first->takeHeld(who)).size(), 0);
        run(_first->holdForWake(who, Json{{"t", "envelope"}}, ms(50)));
        QTest::qWait(150);
        QCOMPARE(run(_second->takeHeld(who)).size(), 0); // it waited too long
    }

    // A node that dies says nothing: its leases run out, the others announce its devices gone
    // and stop counting them.
    void devicesOfADeadNodeGoWhenTheirLeasesRunOut()
    {
        FakeDevice watcher(address('x')), lost(address('d'));
        run(_first->watch(&watcher, {address('d')}));
        {
            RedisRouter dying(_redis.url(), fast());
            run(dying.attach(&lost));
            QTRY_COMPARE(watcher.count("presence"), 1);
        } // ends without detaching, as a killed process would
        QCOMPARE(run(_second->devicesOf(address('d'))), 1);
        QTRY_COMPARE_WITH_TIMEOUT(watcher.count("presence"), 2, 5000);
        QCOMPARE(watcher.frames.back()["online"].get<bool>(), false);
        QCOMPARE(run(_second->devicesOf(address('d'))), 0);
        QCOMPARE(run(_second->deliver(address('d'), Json{{"t", "envelope"}}, nullptr)), 0);
        QCOMPARE(lost.count("envelope"), 0);
        run(_first->detach(&watcher));
    }

    // Redis ends and a new, empty one starts: meanwhile each node goes on for its own devices
    // (and counts only them); afterwards every device is where it was, nothing sent meanwhile
    // arrives late, and watchers hear only what changed.
    void nodesGoOnWithoutRedisAndComeBackWhenItReturns()
    {
        RedisProcess own;
        QVERIFY(own.start());
        RedisRouter a(own.url(), resilient()), b(own.url(), resilient());
        QSignalSpy lostA(&a, &RedisRouter::busLost), lostB(&b, &RedisRouter::busLost);
        QSignalSpy backA(&a, &RedisRouter::busBack), backB(&b, &RedisRouter::busBack);
        FakeDevice here(address('h')), there(address('t')), watcher(address('w')), newcomer(address('n'));
        run(a.attach(&here));
        run(b.attach(&there));
        QCOMPARE(run(b.watch(&watcher, {address('h'), address('n')})), QStringList{address('h')});
        settle(watcher);
        const Json frame = {{"t", "envelope"}, {"ct", "eA"}};

        own.stop();
        QTRY_VERIFY(lostA.count() == 1 && lostB.count() == 1);
        QVERIFY(!a.busUp());
        QCOMPARE(run(a.deliver(address('h'), frame, nullptr)), 1);
        QCOMPARE(run(a.deliver(address('t'), frame, nullptr)), 0); // on the other node: neither reached nor counted
        QCOMPARE(run(a.devicesOf(address('h'))), 1);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, run(a.takeLookupBudget(address('h'), 1, 10))); // no budget without Redis
        QCOMPARE(run(b.watch(&newcomer, {address('h')})), QStringList{address('h')}); // as the others were told
        run(b.attach(&newcomer)); // this node's own watchers hear of its own devices
        QTRY_COMPARE(watcher.count("presence"), 1);
        QCOMPARE(watcher.frames.back()["online"].get<bool>(), true);

        QVERIFY(own.start());
        QTRY_VERIFY_WITH_TIMEOUT(backA.count() == 1 && backB.count() == 1, 10000);
        QVERIFY(a.busUp());
        QTRY_COMPARE(run(a.devicesOf(address('n'))), 1); // made known again by its node
        QCOMPARE(run(a.devicesOf(address('h'))), 1);
        QCOMPARE(run(a.deliver(address('t'), frame, nullptr)), 1);
        QCOMPARE(run(b.deliver(address('h'), frame, nullptr)), 1);
        QCOMPARE(there.count("envelope"), 1); // only the one sent after the return
        QCOMPARE(here.count("envelope"), 2);
        // Once the others have had their time to renew: still nothing more for the watcher.
        QTest::qWait(int((resilient().lease + resilient().retryMost).count()) + 300);
        QCOMPARE(watcher.count("presence"), 1);
        QCOMPARE(lostA.count(), 1);
        for (auto* device : {&here})
            run(a.detach(device));
        for (auto* device : {&there, &watcher, &newcomer})
            run(b.detach(device));
    }

    // The connections break and Redis keeps its data: a device that left meanwhile is taken
    // out when its node is back, well before its lease would have run out, and watchers on
    // the other node hear it go.
    void aDeviceThatLeftWhileRedisWasAwayIsTakenOut()
    {
        RedisProcess own;
        QVERIFY(own.start());
        auto timings = resilient();
        timings.lease = ms(6000);
        RedisRouter a(own.url(), timings), b(own.url(), timings);
        QSignalSpy lostA(&a, &RedisRouter::busLost), backA(&a, &RedisRouter::busBack), backB(&b, &RedisRouter::busBack);
        FakeDevice leaving(address('l')), staying(address('s')), watcher(address('w'));
        run(a.attach(&leaving));
        run(a.attach(&staying));
        QCOMPARE(run(b.watch(&watcher, {address('l'), address('s')})).size(), qsizetype(2));
        settle(watcher);
        QVERIFY(own.dropClients());
        QVERIFY(lostA.wait(5000));
        run(a.detach(&leaving));
        QTRY_VERIFY_WITH_TIMEOUT(backA.count() == 1 && backB.count() == 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(run(b.devicesOf(address('l'))), 0, 3000);
        QCOMPARE(run(b.devicesOf(address('s'))), 1);
        QTRY_COMPARE_WITH_TIMEOUT(watcher.count("presence"), 1, 3000);
        QCOMPARE(watcher.frames.back()["key"].get<std::string>(), address('l').toStdString());
        QCOMPARE(watcher.frames.back()["online"].get<bool>(), false);
        run(a.detach(&staying));
        run(b.detach(&watcher));
    }

    // A device woken by push that logs in while Redis is away gets what was held for it once
    // it is back; one that has left again by then leaves it held for its next login.
    void framesHeldForAWokenDeviceReachItAfterRedisIsBack()
    {
        RedisProcess own;
        QVERIFY(own.start());
        RedisRouter sender(own.url(), resilient()), holder(own.url(), resilient());
        QSignalSpy lost(&holder, &RedisRouter::busLost), back(&holder, &RedisRouter::busBack);
        run(sender.holdForWake(address('p'), Json{{"t", "envelope"}, {"n", 1}}, ms(60000)));
        run(sender.holdForWake(address('q'), Json{{"t", "envelope"}, {"n", 2}}, ms(60000)));
        QVERIFY(own.dropClients());
        QVERIFY(lost.wait(5000));
        FakeDevice woken(address('p')), left(address('q'));
        for (auto* device : {&woken, &left}) {
            run(holder.attach(device));
            QCOMPARE(run(holder.takeHeld(device->address())).size(), qsizetype(0)); // still in Redis
        }
        run(holder.detach(&left));
        QVERIFY(back.wait(10000));
        QTRY_COMPARE(woken.count("envelope"), 1);
        QCOMPARE(woken.frames.back()["n"].get<int>(), 1);
        QCOMPARE(left.count("envelope"), 0);
        QCOMPARE(run(holder.takeHeld(address('q'))).size(), qsizetype(1));
        run(holder.detach(&woken));
    }

    // Scripts run by their digest; a Redis that has forgotten them (SCRIPT FLUSH) gets their
    // bodies again and the nodes go on as before.
    void scriptsRedisForgotAreSentAgain()
    {
        FakeDevice first(address('f')), second(address('f')), watcher(address('w'));
        run(_first->attach(&first));
        QCOMPARE(run(_second->watch(&watcher, {address('f')})), QStringList{address('f')});
        auto* admin = redisConnectUnix(_redis.socket().toLocal8Bit().constData());
        QVERIFY(admin && !admin->err);
        auto* flushed = static_cast<redisReply*>(redisCommand(admin, "SCRIPT FLUSH"));
        QVERIFY(flushed && flushed->type == REDIS_REPLY_STATUS);
        freeReplyObject(flushed);
        redisFree(admin);
        run(_second->attach(&second)); // the attach script, unknown to Redis now
        QCOMPARE(run(_first->devicesOf(address('f'))), 2);
        settle(watcher);
        run(_first->detach(&first));
        run(_second->detach(&second));
        QTRY_COMPARE(watcher.count("presence"), 1); // the last one gone, through the detach script
        QCOMPARE(watcher.frames.back()["online"].get<bool>(), false);
        run(_second->detach(&watcher));
    }

    // While Redis hangs (not yet taken for lost), what a login asks is answered from this node
    // after a moment; the presence a late reply shows still reaches the watcher.
    void aLoginIsNotHeldUpByAHungRedis()
    {
        RedisProcess own;
        QVERIFY(own.start());
        RedisRouter a(own.url(), fast()), b(own.url(), fast());
        FakeDevice there(address('x')), newcomer(address('n')), watcher(address('w'));
        run(b.attach(&there));
        own.pause();
        run(a.attach(&newcomer));
        QCOMPARE(run(a.devicesOf(address('x'))), 0); // this node knows of none
        QCOMPARE(run(a.watch(&watcher, {address('x')})), QStringList());
        QVERIFY(a.busUp());
        own.resume();
        QTRY_COMPARE(watcher.count("presence"), 1);
        QCOMPARE(watcher.frames.back()["online"].get<bool>(), true);
        QCOMPARE(run(a.devicesOf(address('x'))), 1);
        run(a.detach(&newcomer));
        run(a.detach(&watcher));
        run(b.detach(&there));
    }

    // A Redis that hangs answers nothing and closes nothing: the node takes it for lost instead
    // of waiting for it, answers from its own devices meanwhile, and is back once it answers.
    void aRedisThatHangsIsTakenForLost()
    {
        RedisProcess own;
        QVERIFY(own.start());
        RedisRouter router(own.url(), resilient());
        QSignalSpy lost(&router, &RedisRouter::busLost), back(&router, &RedisRouter::busBack);
        FakeDevice device(address('g'));
        run(router.attach(&device));
        own.pause();
        QVERIFY(lost.wait(5000));
        QCOMPARE(run(router.deliver(address('g'), Json{{"t", "envelope"}}, nullptr)), 1);
        own.resume();
        QVERIFY(back.wait(10000));
        QCOMPARE(run(router.devicesOf(address('g'))), 1);
        run(router.detach(&device));
    }

    // A frame for another node sent while Redis hangs: the holding node gets it only once Redis
    // goes on, past its deadline, and drops it; the sender answers "nobody" only after its own
    // marker has come back. A frame for this node's own device is counted at once.
    void aFrameStuckInAHungRedisIsNeitherCountedNorHandedOver()
    {
        RedisProcess own;
        QVERIFY(own.start());
        auto timings = fast();
        timings.deliveryDeadline = ms(200);
        timings.clockTolerance = ms(100);
        RedisRouter a(own.url(), timings), b(own.url(), timings);
        FakeDevice here(address('h')), there(address('t'));
        run(a.attach(&here));
        run(b.attach(&there));
        QTRY_VERIFY(a.heldElsewhere(address('t')));
        own.pause();
        std::optional<int> count;
        const auto to = address('t');
        const Json frame = {{"t", "envelope"}};
        [](RedisRouter* from, const QString* to, const Json* frame, std::optional<int>* out) -> QCoro::Task<> {
            *out = co_await from->deliver(*to, *frame, nullptr);
        }(&a, &to, &frame, &count);
        QCOMPARE(run(a.deliver(address('h'), Json{{"t", "envelope"}}, nullptr)), 1);
        QTest::qWait(600); // past the deadline and the tolerance: the marker waits in Redis
        QVERIFY(!count);
        own.resume();
        QTRY_VERIFY(count.has_value());
        QCOMPARE(*count, 0);
        QTest::qWait(200);
        QCOMPARE(there.count("envelope"), 0);
        QCOMPARE(run(a.deliver(address('t'), Json{{"t", "envelope"}}, nullptr)), 1);
        QCOMPARE(there.count("envelope"), 1);
        run(a.detach(&here));
        run(b.detach(&there));
    }

    // Nodes on other machines reach Redis over TLS: the server's certificate is checked against
    // the URL's authority, the node shows its own certificate to a Redis that asks for one, and
    // a Redis whose certificate does not check out is refused at start.
    void theBusRunsOverTls()
    {
        QTemporaryDir dir;
        const auto tls = ensureDevTls(dir.filePath(QStringLiteral("tls")));
        const auto clientKey = dir.filePath(QStringLiteral("node.key")), clientCert = dir.filePath(QStringLiteral("node.pem"));
        QCOMPARE(QProcess::execute(QStringLiteral("openssl"),
                                   {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                                    QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                                    QStringLiteral("-keyout"), clientKey, QStringLiteral("-out"), clientCert, QStringLiteral("-subj"),
                                    QStringLiteral("/CN=node"), QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-addext"),
                                    QStringLiteral("extendedKeyUsage=clientAuth")}),
                 0);
        // Redis trusts the development authority's certificates and the node's own.
        const auto trusted = dir.filePath(QStringLiteral("trusted.pem"));
        QFile bundle(trusted);
        QVERIFY(bundle.open(QIODevice::WriteOnly));
        for (const auto& path : {tls.caCertificate, clientCert}) {
            QFile part(path);
            QVERIFY(part.open(QIODevice::ReadOnly));
            bundle.write(part.readAll());
        }
        bundle.close();
        QTcpServer probe; // a free port for Redis's TLS side
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const auto port = probe.serverPort();
        probe.close();
        RedisProcess secured;
        QVERIFY(secured.start({QStringLiteral("--tls-port"), QString::number(port), QStringLiteral("--tls-cert-file"),
                               tls.certificate, QStringLiteral("--tls-key-file"), tls.key, QStringLiteral("--tls-ca-cert-file"),
                               trusted, QStringLiteral("--tls-auth-clients"), QStringLiteral("yes")}));
        QUrl url(QStringLiteral("rediss://localhost:%1").arg(port));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("ca"), tls.caCertificate);
        query.addQueryItem(QStringLiteral("cert"), clientCert);
        query.addQueryItem(QStringLiteral("key"), clientKey);
        url.setQuery(query);
        RedisRouter one(url.toString(), fast()), other(url.toString(), fast());
        FakeDevice here(address('u')), there(address('v'));
        run(one.attach(&here));
        run(other.attach(&there));
        QTRY_VERIFY(one.heldElsewhere(address('v')));
        QCOMPARE(run(one.deliver(address('v'), {{"t", "envelope"}, {"ct", "eT"}}, nullptr)), 1);
        QCOMPARE(there.count("envelope"), 1);
        QCOMPARE(run(other.devicesOf(address('u'))), 1);
        run(one.detach(&here));
        run(other.detach(&there));
        // The system's authorities do not know the development one; without its own
        // certificate the node is not let in; plain Redis protocol to the TLS port is no answer.
        QUrl withoutCa(url);
        QUrlQuery keyOnly;
        keyOnly.addQueryItem(QStringLiteral("cert"), clientCert);
        keyOnly.addQueryItem(QStringLiteral("key"), clientKey);
        withoutCa.setQuery(keyOnly);
        QUrl withoutCert(url);
        QUrlQuery caOnly;
        caOnly.addQueryItem(QStringLiteral("ca"), tls.caCertificate);
        withoutCert.setQuery(caOnly);
        for (const auto& refused : {withoutCa.toString(), withoutCert.toString(), QStringLiteral("redis://localhost:%1").arg(port)})
            QVERIFY_THROWS_EXCEPTION(std::runtime_error, RedisRouter(refused, fast()));
    }
};

QTEST_GUILESS_MAIN(BusTest)
#include "test_bus.moc"
