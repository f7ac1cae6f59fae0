// The send-side rate control on sequences of receiver reports.
#include "call/rate_control.h"

#include <QTest>

#include <deque>

using namespace tarvelo;

namespace {

// Feeds one report a second for `seconds` seconds; returns the last plan.
struct Path {
    RateControl control{RateLimits{.startVideoKbps = 1500}};
    std::int64_t now = 0;

    SendPlan run(int seconds, double loss, double rttMs = 40, double jitterMs = 5)
    {
        SendPlan plan = control.plan();
        for (int i = 0; i < seconds; ++i) {
            now += 1000;
            plan = control.update({now, loss, rttMs, jitterMs});
        }
        return plan;
    }
};

// A path of some capacity with a queue in front (what does not fit in it is lost), and a far
// end that reports five times a second what arrived over the last second. Time goes in steps
// of 20 ms; what we send follows the rate control's plan.
struct QueuedPath {
    RateControl control{RateLimits{.startVideoKbps = 1500}};
    double capacityKbps = 2000;
    double queueLimitMs = 500;
    double bestRoundTripMs = 40;
    std::int64_t now = 0;
    double queuedKbit = 0;
    struct Step {
        std::int64_t at;
        double sentKbit, lostKbit, arrivedKbit, queueMs;
    };
    std::deque<Step> steps;
    double highestQueueMs = 0;

    double queueMs() const { return queuedKbit / capacityKbps * 1000.0; }

    void run(int ms)
    {
        for (int t = 0; t < ms; t += 20) {
            now += 20;
            const double sent = control.plan().videoKbps * 0.02;
            queuedKbit += sent;
            const double arrived = std::min(queuedKbit, capacityKbps * 0.02);
            queuedKbit -= arrived;
            const double room = capacityKbps * queueLimitMs / 1000.0;
            const double lost = std::max(0.0, queuedKbit - room);
            queuedKbit -= lost;
            steps.push_back({now, sent, lost, arrived, queueMs()});
            highestQueueMs = std::max(highestQueueMs, queueMs());
            while (now - steps.front().at > 5000)
                steps.pop_front();
            if (now % 200 == 0)
                report();
        }
    }

    // What the far end says now: its report left half the best round trip ago, about what
    // arrived over the second before; the packets lost in the queue are those sent a queue
    // earlier; our sender report it answers waited in the queue of its time.
    void report()
    {
        const double lagMs = bestRoundTripMs / 2;
        double sent = 0, lost = 0, arrived = 0;
        const Step* then = &steps.front();
        for (const Step& s : steps) {
            if (s.at <= now - lagMs && s.at > now - lagMs - 1000)
                arrived += s.arrivedKbit;
            const double queuedMs = s.queueMs;
            if (s.at + queuedMs <= now - lagMs && s.at + queuedMs > now - lagMs - 1000) {
                sent += s.sentKbit;
                lost += s.lostKbit;
            }
            if (s.at + s.queueMs + bestRoundTripMs <= now)
                then = &s;
        }
        if (sent <= 0)
            return;
        control.update({now, lost / sent, bestRoundTripMs + then->queueMs, 5, arrived, now - 1000});
    }
};

} // namespace

class TestRateControl : public QObject {
    Q_OBJECT

private slots:
    void cleanPathKeepsTheFullPicture()
    {
        Path path;
        const SendPlan plan = path.run(60, 0.0);
        QCOMPARE(plan, (SendPlan{1500, 30, 1280, 720, 0}));
    }

    void startsLowAndClimbsQuicklyUntilThePathShowsALimit()
    {
        RateControl control;
        QCOMPARE(control.plan(), (SendPlan{300, 30, 640, 360, 0}));
        std::int64_t now = 0;
        SendPlan plan;
        for (int i = 0; i < 3; ++i)
            plan = control.update({now += 1000, 0.0, 40, 5});
        QCOMPARE(plan.videoKbps, 507); // 300 · 1.3² (the first report only starts the clock)
        // A queue: the first late report holds the rate, the second lowers it, and from then
        // on it climbs by 8 % a second.
        plan = control.update({now += 1000, 0.0, 200, 5});
        QCOMPARE(plan.videoKbps, 507);
        plan = control.update({now += 1000, 0.0, 200, 5});
        QCOMPARE(plan.videoKbps, 431); // 507 · 0.85
        plan = control.update({now += 1000, 0.0, 40, 5}); // the hold after the fall
        QCOMPARE(plan.videoKbps, 431);
        plan = control.update({now += 1000, 0.0, 40, 5});
        QCOMPARE(plan.videoKbps, 465); // 431 · 1.08
        // A clean path without a limit reaches the top within seconds.
        RateControl clean;
        for (int i = 0; i < 8; ++i)
            plan = clean.update({now += 1000, 0.0, 40, 5});
        QCOMPARE(plan, (SendPlan{1500, 30, 1280, 720, 0}));
    }

    void fallGoesBelowWhatArrived_data()
    {
        QTest::addColumn<double>("loss");
        QTest::addColumn<double>("rttMs");
        QTest::addColumn<double>("deliveredKbps");
        QTest::addColumn<int>("expectedKbps");
        // A queue: 15 % below what arrived when that is less than the rate.
        QTest::newRow("queue, 600 arrived") << 0.0 << 200.0 << 600.0 << 510;
        QTest::newRow("queue, more arrived than sent") << 0.0 << 200.0 << 1800.0 << 1275;
        QTest::newRow("queue, arrival not known") << 0.0 << 200.0 << 0.0 << 1275;
        QTest::newRow("20 % loss, 900 arrived") << 0.20 << 40.0 << 900.0 << 765;
        // Neither a queue nor heavy loss: what arrived does not matter.
        QTest::newRow("clean, 600 arrived") << 0.0 << 40.0 << 600.0 << 1500;
        QTest::newRow("5 % loss, 600 arrived") << 0.05 << 40.0 << 600.0 << 1500;
    }

    void fallGoesBelowWhatArrived()
    {
        QFETCH(double, loss);
        QFETCH(double, rttMs);
        QFETCH(double, deliveredKbps);
        QFETCH(int, expectedKbps);
        Path path;
        path.run(10, 0.0);
        // A late round trip tells from the second report on (the first may be a stall).
        if (rttMs > 40)
            path.control.update({path.now += 1000, loss, rttMs, 5, deliveredKbps});
        QCOMPARE(path.control.update({path.now += 1000, loss, rttMs, 5, deliveredKbps}).videoKbps, expectedKbps);
    }

    void climbsSlowlyNearTheLastLimit()
    {
        // 600 kbit/s arrived when a queue showed: 510, then 8 % a second up to 540, then 2 %
        // a second while near 600; well past it (690) the path carries more, and the climb is
        // quick again.
        Path path;
        path.run(10, 0.0);
        path.control.update({path.now += 1000, 0.0, 200, 5}); // late once, arrival not known
        QCOMPARE(path.control.update({path.now += 1000, 0.0, 200, 5, 600}).videoKbps, 510);
        path.run(1, 0.0); // the hold
        QCOMPARE(path.run(1, 0.0).videoKbps, 551);
        QCOMPARE(path.run(1, 0.0).videoKbps, 562);
        SendPlan plan = path.run(11, 0.0);
        QVERIFY(plan.videoKbps < 700);
        int seconds = 0;
        while (plan.videoKbps < 1500 && ++seconds < 60)
            plan = path.run(1, 0.0);
        QVERIFY(seconds < 25);
    }

    void suddenDropOfCapacity_data()
    {
        QTest::addColumn<double>("capacityKbps");
        QTest::addColumn<double>("queueLimitMs");
        QTest::addColumn<double>("drainedWithinMs"); // the queue below 50 ms from the drop on
        // A deep queue (what a home router holds) fills in a quarter of a second and is drained
        // below what the full path carried; a shallow one only loses.
        QTest::newRow("to a quarter, queue of 500 ms") << 450.0 << 500.0 << 3500.0;
        QTest::newRow("to a quarter, queue of 100 ms") << 450.0 << 100.0 << 3000.0;
        QTest::newRow("to half, queue of 250 ms") << 800.0 << 250.0 << 3500.0;
    }

    void suddenDropOfCapacity()
    {
        // The path carried 2000 kbit/s and from one moment carries less. The rate falls below
        // the new capacity, the queue drains within seconds, the rate never goes near the floor
        // and from 10 s after the drop stays at 80 % of the capacity or more.
        QFETCH(double, capacityKbps);
        QFETCH(double, queueLimitMs);
        QFETCH(double, drainedWithinMs);
        QueuedPath path;
        path.queueLimitMs = queueLimitMs;
        path.run(15'000);
        QCOMPARE(path.control.plan().videoKbps, 1500);
        path.capacityKbps = capacityKbps;
        int lowest = 1500;
        std::int64_t drained = -1;
        for (int t = 0; t < 20'000; t += 100) {
            path.run(100);
            lowest = std::min(lowest, path.control.plan().videoKbps);
            if (drained < 0 && t > 500 && path.queueMs() < 50)
                drained = t;
            if (qEnvironmentVariableIsSet("RATE_TRACE"))
                qInfo("%d ms: %d kbit/s, queue %.0f ms", t, path.control.plan().videoKbps, path.queueMs());
            if (t >= 10'000)
                QVERIFY2(path.control.plan().videoKbps >= 0.8 * capacityKbps,
                         qPrintable(QStringLiteral("%1 kbit/s at %2 ms").arg(path.control.plan().videoKbps).arg(t)));
        }
        QVERIFY2(drained >= 0 && drained <= drainedWithinMs, qPrintable(QString::number(drained)));
        QVERIFY2(lowest >= 0.4 * capacityKbps, qPrintable(QString::number(lowest)));
    }

    void reportsOfTheRateBeforeACut_data()
    {
        QTest::addColumn<std::int64_t>("sinceMs"); // the start of the second report's interval
        QTest::addColumn<int>("expectedKbps");
        QTest::newRow("interval from before the cut") << std::int64_t(10'000) << 935;     // 1100 · 0.85
        QTest::newRow("interval from before it took effect") << std::int64_t(10'600) << 935;
        QTest::newRow("interval after it took effect") << std::int64_t(10'800) << 765;    // 1020 · 0.75
    }

    void reportsOfTheRateBeforeACut()
    {
        // A cut at 10.5 s on a 200 ms round trip: what was sent from then on reaches the far
        // end's reports from 10.7 s. A report of heavy loss over an interval from before that
        // lowers the rate only to below what arrived; one from after cuts again.
        QFETCH(std::int64_t, sinceMs);
        QFETCH(int, expectedKbps);
        Path path;
        path.run(10, 0.0, 190);
        QCOMPARE(path.control.update({10'500, 0.5, 200, 5, 1200, 9'500}).videoKbps, 1020); // 1200 · 0.85
        QCOMPARE(path.control.update({11'800, 0.5, 200, 5, 1100, sinceMs}).videoKbps, expectedKbps);
    }

    void deepQueueDrainsThenTheRateReturns()
    {
        // A report of a round trip 500 ms above the best: the path narrowed and its queue is
        // full. Until the queue is gone the rate stays at half what the full path carried;
        // then it is just below that (the picture follows the rate throughout).
        Path path;
        path.run(10, 0.0);
        RateControl& control = path.control;
        // 1100 arrived over the last second, partly before the path narrowed: 30 % of it for
        // now, though on one report's word no lower than a quarter of the rate.
        QCOMPARE(control.update({10'200, 0.0, 540, 5, 1100, 9'200}), (SendPlan{375, 30, 640, 360, 0}));
        // The full path's reports: 450 arrived, half of that is sent (the picture follows the
        // rate); then half the mean of what they say arrived.
        QCOMPARE(control.update({10'400, 0.6, 540, 5, 450, 9'400}), (SendPlan{225, 30, 320, 180, 30}));
        QCOMPARE(control.update({10'600, 0.5, 500, 5, 420, 9'600}).videoKbps, 218);
        QCOMPARE(control.update({10'800, 0.4, 300, 5, 470, 9'800}).videoKbps, 223);
        // The queue is gone: just below what the full path carried (447).
        QCOMPARE(control.update({11'000, 0.1, 60, 5, 300, 10'000}), (SendPlan{380, 30, 640, 360, 30}));
        // Later reports of the drain's loss say nothing of that rate.
        QCOMPARE(control.update({11'200, 0.3, 45, 5, 300, 10'200}).videoKbps, 380);
        // A clean one from after it: the climb, 8 % a second below the limit.
        QCOMPARE(control.update({12'400, 0.0, 45, 5, 400, 11'400}).videoKbps, 416);
    }

    void reportsThatStayAwayOnALossyPathHalveTheRate()
    {
        Path path;
        QVERIFY(!path.control.silence(5000, 0.5)); // nothing to miss before the first report
        path.run(10, 0.0); // the last report at 10 s
        QVERIFY(!path.control.silence(11'900, 0.5));
        // The far end's media comes through: reports may pause for seconds on a sound path.
        QVERIFY(!path.control.silence(20'000, 0.05));
        QCOMPARE(path.control.silence(20'000, 0.5)->videoKbps, 750);
        QVERIFY(!path.control.silence(21'500, 0.5)); // held
        QCOMPARE(path.control.silence(22'100, 0.5)->videoKbps, 375);
        QCOMPARE(path.control.silence(24'200, 0.5), (SendPlan{188, 30, 320, 180, 0}));
        // Reports again: after the hold the rate climbs.
        path.now = 25'000;
        QVERIFY(path.run(3, 0.0).videoKbps > 188);
    }

    void lateReportHoldsTheClimb()
    {
        RateControl control;
        std::int64_t now = 0;
        control.update({now += 1000, 0.0, 40, 5});
        const int before = control.update({now += 1000, 0.0, 40, 5}).videoKbps;
        QCOMPARE(control.update({now += 1000, 0.0, 400, 5}).videoKbps, before);
    }

    void lossLowersRateThenSizeThenFrameRate()
    {
        Path path;
        // 20 % loss: the rate falls by a tenth per report.
        SendPlan plan = path.run(1, 0.20);
        QCOMPARE(plan, (SendPlan{1350, 30, 1280, 720, 20})); // FEC follows the loss at once
        plan = path.run(7, 0.20); // 1500 · 0.9⁸ ≈ 646
        QCOMPARE(plan, (SendPlan{646, 30, 640, 360, 20}));
        plan = path.run(7, 0.20); // ≈ 309
        QCOMPARE(plan, (SendPlan{309, 30, 640, 360, 20}));
        plan = path.run(1, 0.20); // ≈ 278
        QCOMPARE(plan, (SendPlan{278, 30, 320, 180, 20}));
        plan = path.run(6, 0.20); // ≈ 148
        QCOMPARE(plan.frameRate, 30);
        plan = path.run(1, 0.20); // ≈ 133
        QCOMPARE(plan.frameRate, 30);
        plan = path.run(1, 0.20); // ≈ 120
        QCOMPARE(plan, (SendPlan{120, 15, 320, 180, 20}));
        plan = path.run(60, 0.20);
        QCOMPARE(plan.videoKbps, RateLimits{}.minVideoKbps);
    }

    void recoveredPathClimbsBackStepByStep()
    {
        Path path;
        path.run(30, 0.30);
        QCOMPARE(path.control.plan().height, 180);
        // Clean again: after the hold, 8 % a second, each step up with its margin.
        SendPlan plan = path.run(1, 0.0);
        QCOMPARE(plan.videoKbps, RateLimits{}.minVideoKbps); // still held after the last fall
        int lastHeight = plan.height;
        int seconds = 0;
        while (plan.videoKbps < 1500 && seconds < 120) {
            plan = path.run(1, 0.0);
            QVERIFY(plan.height >= lastHeight); // never down on a clean path
            if (plan.height == 360 && lastHeight == 180)
                QVERIFY(plan.videoKbps >= 300 * 1.2);
            lastHeight = plan.height;
            ++seconds;
        }
        QCOMPARE(plan, (SendPlan{1500, 30, 1280, 720, plan.audioLossPercent}));
        QVERIFY(seconds < 60);
        // The FEC hint decays once the loss is gone.
        QCOMPARE(path.run(30, 0.0).audioLossPercent, 0);
    }

    void moderateLossHoldsWhileAQueueMayBeTheCause_data()
    {
        QTest::addColumn<double>("rttMs");
        QTest::addColumn<bool>("climbs");
        // The path at its best showed 40 ms.
        QTest::newRow("round trip at its best: the path's own loss") << 40.0 << true;
        QTest::newRow("round trip 30 ms up: maybe a queue") << 70.0 << false;
    }

    void moderateLossHoldsWhileAQueueMayBeTheCause()
    {
        QFETCH(double, rttMs);
        QFETCH(bool, climbs);
        Path path;
        path.run(5, 0.20);
        const int held = path.control.plan().videoKbps;
        const SendPlan plan = path.run(20, 0.05, rttMs);
        QCOMPARE(plan.videoKbps > held, climbs);
        if (!climbs)
            QCOMPARE(plan.videoKbps, held);
        QCOMPARE(plan.audioLossPercent >= 5, true);
    }

    void growingQueueLowersOncePerHold_data()
    {
        QTest::addColumn<double>("rttMs");
        QTest::addColumn<double>("jitterMs");
        QTest::addColumn<int>("reportsToTell"); // a late round trip counts from the second report on
        QTest::newRow("round trip 40 → 200 ms") << 200.0 << 5.0 << 2;
        QTest::newRow("jitter 5 → 80 ms") << 40.0 << 80.0 << 1;
    }

    void growingQueueLowersOncePerHold()
    {
        QFETCH(double, rttMs);
        QFETCH(double, jitterMs);
        QFETCH(int, reportsToTell);
        Path path;
        path.run(10, 0.0); // the path at its best: 40 ms, 5 ms
        SendPlan plan = path.run(reportsToTell - 1, 0.0, rttMs, jitterMs);
        QCOMPARE(plan.videoKbps, 1500);
        plan = path.run(1, 0.0, rttMs, jitterMs);
        QCOMPARE(plan.videoKbps, 1275); // 1500 · 0.85
        plan = path.run(1, 0.0, rttMs, jitterMs);
        QCOMPARE(plan.videoKbps, 1275); // the reports right after the cut show the same queue
        plan = path.run(1, 0.0, rttMs, jitterMs);
        QCOMPARE(plan.videoKbps, 1084); // held for 2 s, then the next step
        // The queue drains: after the hold the rate climbs again.
        path.run(2, 0.0);
        QVERIFY(path.run(1, 0.0).videoKbps > 1084);
    }

    void lateReportOfANarrowerPathLowersAtOnce_data()
    {
        QTest::addColumn<double>("deliveredKbps");
        QTest::addColumn<int>("expectedKbps");
        QTest::newRow("arrived well below the rate") << 900.0 << 765;   // 900 · 0.85
        QTest::newRow("next to nothing arrived: at most half") << 90.0 << 750;
        QTest::newRow("arrived near the rate: a stall") << 1400.0 << 1500;
        QTest::newRow("arrival not known: a stall") << 0.0 << 1500;
    }

    void lateReportOfANarrowerPathLowersAtOnce()
    {
        QFETCH(double, deliveredKbps);
        QFETCH(int, expectedKbps);
        Path path;
        path.run(10, 0.0);
        QCOMPARE(path.control.update({path.now += 500, 0.0, 200, 5, deliveredKbps}).videoKbps, expectedKbps);
        // The next report says nothing of the round trip: no climb on it either way.
        QCOMPARE(path.control.update({path.now += 1000, 0.0, 0, 5, 0}).videoKbps, expectedKbps);
    }

    void oneLateReportIsAStallNotAQueue()
    {
        // Late reports with clean ones between (a busy host, a stalled link for a moment) do not
        // lower the rate: only a queue that stays does.
        Path path;
        path.run(10, 0.0);
        for (int i = 0; i < 5; ++i) {
            path.run(1, 0.0, 400);
            path.run(2, 0.0);
        }
        QCOMPARE(path.control.plan().videoKbps, 1500);
    }

    void slowRiseOfTheBestRoundTripIsNotAQueue()
    {
        // A path whose round trip grows slowly over minutes (a longer route) is judged against
        // the recent best, not the best of the whole call.
        Path path;
        SendPlan plan;
        for (int rtt = 40; rtt <= 240; rtt += 1)
            plan = path.run(1, 0.0, rtt);
        QCOMPARE(plan.videoKbps, 1500);
    }

    void steadyRateNearAStepDoesNotFlap()
    {
        // Climbing just above a step after stepping down does not step up and down again.
        RateLimits limits;
        limits.startVideoKbps = 690; // just below the first step
        RateLaw law;
        law.startClimbPerSecond = law.increasePerSecond;
        RateControl control(limits, law);
        QCOMPARE(control.plan().height, 360);
        std::int64_t now = 0;
        for (int i = 0; i < 3; ++i)
            control.update({now += 1000, 0.0, 40, 5}); // climbs to ≈ 805, below 700 · 1.2
        QCOMPARE(control.plan().height, 360);
        SendPlan plan;
        for (int i = 0; i < 30; ++i)
            plan = control.update({now += 1000, 0.0, 40, 5});
        QCOMPARE(plan.height, 720);
    }

    void meterMeasuresWhatArrivedOverAboutASecond()
    {
        PathMeter meter;
        // 1000-byte packets, blocks every 250 ms: 25 packets a block, 5 of them lost in the
        // third. The first blocks are too close to the first to judge by.
        const std::uint32_t start = 0xfff0;
        QCOMPARE(meter.take({1000, 0, 0, start, 1, 30}, 1000)->deliveredKbps, 0.0);
        QCOMPARE(meter.take({1250, 0, 0, start + 25, 1, 30}, 1000)->deliveredKbps, 0.0);
        const PathReport third = *meter.take({1500, 0.2, 5, start + 50, 2, 31}, 1000);
        QCOMPARE(third.deliveredKbps, 45 * 8000.0 / 500); // 45 packets in 500 ms
        QCOMPARE(third.fractionLost, 0.1);                 // 5 of those 50, not the block's 20 %
        QCOMPARE(third.roundTripMs, 31.0);
        QCOMPARE(third.jitterMs, 2.0);
        meter.take({1750, 0, 5, start + 75, 1, 30}, 1000);
        // Over the last second (from the block at 1000 ms), across the 16-bit wrap.
        const PathReport fifth = *meter.take({2000, 0, 5, start + 100, 1, 30}, 1000);
        QCOMPARE(fifth.deliveredKbps, 95 * 8000.0 / 1000);
        QCOMPARE(fifth.fractionLost, 0.05);
        // The same block again, from another of the far end's streams: nothing new.
        QVERIFY(!meter.take({2010, 0, 5, start + 100, 1, 30}, 1000));
        // Counters that start again (a far end that restarted): no figure until a window has passed.
        QCOMPARE(meter.take({2250, 0, 0, 10, 1, 30}, 1000)->deliveredKbps, 0.0);
        QCOMPARE(meter.take({2750, 0, 0, 60, 1, 30}, 1000)->deliveredKbps, 50 * 8000.0 / 500);
    }

    void meterReachesBackToEnoughPacketsAtALowRate()
    {
        // 30 packets a second, blocks five times a second: over one second, three lost are
        // 10 %; the window reaches back to 60 packets (two seconds), where they are 5 %.
        PathMeter meter;
        std::optional<PathReport> report;
        for (int i = 0; i <= 10; ++i)
            report = meter.take({1000 + 200 * i, 0, i == 10 ? 3 : 0, std::uint32_t(6 * i), 1, 30}, 1000);
        QCOMPARE(report->fractionLost, 0.05);
        QCOMPARE(report->sinceMs, 1000);
    }

    void roundTripFromOurOwnSenderReports()
    {
        SenderReportTimes times;
        times.sent(0x12340000, 1'000'000);
        times.sent(0x12350000, 2'000'000);
        // Sent at 2 s, held 0.5 s (32768/65536) by the far end, back at 2.6 s: 100 ms.
        QCOMPARE(times.roundTripMs(0x12350000, 32768, 2'600'000), 100.0);
        QCOMPARE(times.roundTripMs(0x12340000, 0, 1'040'000), 40.0);
        QCOMPARE(times.roundTripMs(0x99990000, 0, 2'600'000), 0.0); // not one of ours
        QCOMPARE(times.roundTripMs(0, 0, 2'600'000), 0.0);          // the far end has none yet
        // Only the recent reports are kept.
        for (std::uint32_t i = 1; i <= 70; ++i)
            times.sent(0x20000000 + i, 3'000'000 + i);
        QCOMPARE(times.roundTripMs(0x12350000, 0, 4'000'000), 0.0);
    }
};

QTEST_GUILESS_MAIN(TestRateControl)
#include "test_rate_control.moc"
