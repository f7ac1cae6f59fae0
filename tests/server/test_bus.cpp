// The router of several nodes on a real Redis (a server of this test's own): routers in this
// process stand for nodes, small recording devices for connections.
#include "redis_process.h"
#include "run_task.h"
#include "support.h"

#include "redis_router.h"

#include <QSignalSpy>

#include <memory>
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

    void deliveryReachesEveryDeviceOnEveryNodeAndCountsThem()
    {
        FakeDevice sender(address('s')), here(address('b')), there1(address('b')), there2(address('b'));
        run(_first->attach(&sender));
        run(_first->attach(&here));
        run(_second->attach(&there1));
        run(_second->attach(&there2));
        const Json frame = {{"t", "envelope"}, {"ct", "eA"}};
        QCOMPARE(run(_first->deliver(address('b'), frame, nullptr)), 3);
        QCOMPARE(run(_second->deliver(address('b'), frame, &there1)), 2); // not back to the sending device
        QCOMPARE(here.count("envelope"), 2);
        QCOMPARE(there1.count("envelope"), 1);
        QCOMPARE(there2.count("envelope"), 2);
        QCOMPARE(run(_second->deliver(address('s'), frame, nullptr)), 1);
        QCOMPARE(run(_first->deliver(address('n'), frame, nullptr)), 0); // nobody
        QCOMPARE(run(_second->devicesOf(address('b'))), 3);
        for (auto* device : {&sender, &here})
            run(_first->detach(device));
        for (auto* device : {&there1, &there2})
            run(_second->detach(device));
        QCOMPARE(run(_first->devicesOf(address('b'))), 0);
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

    void losingRedisIsReported()
    {
        RedisProcess own;
        QVERIFY(own.start());
        RedisRouter router(own.url(), fast());
        QSignalSpy lost(&router, &RedisRouter::lost);
        own.stop();
        QVERIFY(lost.wait(5000));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, run(router.devicesOf(address('e'))));
    }
};

QTEST_GUILESS_MAIN(BusTest)
#include "test_bus.moc"
