// The send-side rate control on sequences of receiver reports.
#include "call/rate_control.h"

#include <QTest>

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

    void startsBelowTheTopWithTheFullPicture()
    {
        RateControl control;
        QCOMPARE(control.plan(), (SendPlan{800, 30, 1280, 720, 0}));
        std::int64_t now = 0;
        SendPlan plan;
        for (int i = 0; i < 10; ++i)
            plan = control.update({now += 1000, 0.0, 40, 5});
        QCOMPARE(plan.videoKbps, 1500); // 800 · 1.08¹⁰ ≈ 1727, at the top after ten clean seconds
    }

    void lossLowersRateThenSizeThenFrameRate()
    {
        Path path;
        // 20 % loss: the rate falls by a tenth per report.
        SendPlan plan = path.run(1, 0.20);
        QCOMPARE(plan.videoKbps, 1350);
        QCOMPARE(plan, (SendPlan{1350, 30, 1280, 720, 20})); // FEC follows the loss at once
        plan = path.run(7, 0.20); // 1500 · 0.9⁸ ≈ 646
        QCOMPARE(plan, (SendPlan{646, 30, 640, 360, 20}));
        plan = path.run(5, 0.20); // ≈ 381
        QCOMPARE(plan, (SendPlan{381, 15, 640, 360, 20}));
        plan = path.run(6, 0.20); // ≈ 203
        QCOMPARE(plan.height, 360);
        plan = path.run(1, 0.20); // ≈ 182
        QCOMPARE(plan, (SendPlan{182, 15, 320, 180, 20}));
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
                QVERIFY(plan.videoKbps >= 200 * 1.2);
            lastHeight = plan.height;
            ++seconds;
        }
        QCOMPARE(plan, (SendPlan{1500, 30, 1280, 720, plan.audioLossPercent}));
        QVERIFY(seconds < 60);
        // The FEC hint decays once the loss is gone.
        QCOMPARE(path.run(30, 0.0).audioLossPercent, 0);
    }

    void moderateLossHolds()
    {
        Path path;
        path.run(5, 0.20);
        const int held = path.control.plan().videoKbps;
        const SendPlan plan = path.run(20, 0.05);
        QCOMPARE(plan.videoKbps, held);
        QCOMPARE(plan.audioLossPercent >= 5, true);
    }

    void growingQueueLowersOncePerHold_data()
    {
        QTest::addColumn<double>("rttMs");
        QTest::addColumn<double>("jitterMs");
        QTest::newRow("round trip 40 → 200 ms") << 200.0 << 5.0;
        QTest::newRow("jitter 5 → 80 ms") << 40.0 << 80.0;
    }

    void growingQueueLowersOncePerHold()
    {
        QFETCH(double, rttMs);
        QFETCH(double, jitterMs);
        Path path;
        path.run(10, 0.0); // the path at its best: 40 ms, 5 ms
        SendPlan plan = path.run(1, 0.0, rttMs, jitterMs);
        QCOMPARE(plan.videoKbps, 1275); // 1500 · 0.85
        plan = path.run(1, 0.0, rttMs, jitterMs);
        QCOMPARE(plan.videoKbps, 1275); // the reports right after the cut show the same queue
        plan = path.run(1, 0.0, rttMs, jitterMs);
        QCOMPARE(plan.videoKbps, 1084); // held for 2 s, then the next step
        // The queue drains: after the hold the rate climbs again.
        path.run(2, 0.0);
        QVERIFY(path.run(1, 0.0).videoKbps > 1084);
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
        RateControl control(limits);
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
};

QTEST_GUILESS_MAIN(TestRateControl)
#include "test_rate_control.moc"
