#include "call/receive_stats.h"

#include <QTest>

#include <vector>

using namespace tarvelo;

class TestReceiveStats : public QObject {
    Q_OBJECT

private slots:
    // Frame intervals (ms) and the freezes they make: count and total length.
    void freezes_data()
    {
        QTest::addColumn<std::vector<int>>("intervals");
        QTest::addColumn<quint64>("count");
        QTest::addColumn<double>("totalMs");

        const std::vector<int> steady(40, 33);
        QTest::newRow("steady 30 fps") << steady << quint64(0) << 0.0;
        auto with = [&](std::vector<int> tail) {
            std::vector<int> all = steady;
            all.insert(all.end(), tail.begin(), tail.end());
            return all;
        };
        // The mean is 33 ms: a freeze starts at max(99, 183) ms.
        QTest::newRow("just short of a freeze") << with({182, 33}) << quint64(0) << 0.0;
        QTest::newRow("one freeze") << with({183, 33}) << quint64(1) << 183.0;
        QTest::newRow("two freezes, lengths summed") << with({500, 33, 33, 1000}) << quint64(2) << 1500.0;
        // At 5 fps the mean is 200 ms: a freeze starts at 600 ms, not at 350; the 500 ms frame
        // raises the mean to 210 ms, and the next freeze starts at 630.
        std::vector<int> slow(31, 200);
        slow.insert(slow.end(), {500, 640});
        QTest::newRow("slow picture, long frames") << slow << quint64(1) << 640.0;
        QTest::newRow("first interval has nothing to compare") << std::vector<int>{5000, 33} << quint64(0) << 0.0;
    }

    void freezes()
    {
        QFETCH(std::vector<int>, intervals);
        QFETCH(quint64, count);
        QFETCH(double, totalMs);
        FreezeCounter counter;
        std::int64_t at = 1'000'000;
        counter.frame(at);
        for (int ms : intervals)
            counter.frame(at += ms * 1000);
        QCOMPARE(counter.frames(), quint64(intervals.size() + 1));
        QCOMPARE(counter.freezes(), count);
        QCOMPARE(counter.freezeMs(), totalMs);
    }

    void jitterBufferWait()
    {
        JitterBufferDelay delay;
        QVERIFY(!delay.meanMs());
        // Across the wrap of the sequence numbers, one lost (65535 never leaves) and one that
        // leaves without having been seen arriving.
        delay.arrived(65534, 0);
        delay.arrived(65535, 10'000);
        delay.arrived(0, 20'000);
        delay.left(65534, 40'000);
        delay.left(0, 80'000);
        delay.left(7, 90'000);
        QCOMPARE(*delay.meanMs(), 50.0);
        // A packet leaves once; a second departure of the same number is not counted.
        delay.left(0, 200'000);
        QCOMPARE(*delay.meanMs(), 50.0);
    }
};

QTEST_MAIN(TestReceiveStats)
#include "test_receive_stats.moc"
