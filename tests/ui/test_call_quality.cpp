// The call-quality model: rates and loss from two readings of the engine's counters, the level
// the indicator shows, and the model reading a source of the test's own while a call is live.
#include "ui/models/call_quality.h"
#include "ui_fixture.h"

#include <QTest>

using namespace tarvelo;
using namespace std::chrono_literals;

// addColumn and QFETCH carry values through Qt's meta-type system, which has to know these types.
// The macro specialises a Qt template, so it stands at global scope with fully qualified names,
// ahead of the tables that use it.
Q_DECLARE_METATYPE(tarvelo::CallStats)
Q_DECLARE_METATYPE(tarvelo::QualityLevel)
Q_DECLARE_METATYPE(std::deque<tarvelo::QualitySample>)

namespace {

// Builds one reading of running totals, not of amounts per interval. The two optional values stay
// unset by default, which stands for a reading without a report from the other side.
CallStats counters(quint64 sent, quint64 received, quint64 packetsReceived, quint64 lost,
                   std::optional<double> sentFractionLost = std::nullopt,
                   std::optional<double> roundTripMs = std::nullopt)
{
    CallStats stats;
    stats.bytesSent = sent;
    stats.bytesReceived = received;
    stats.packetsReceived = packetsReceived;
    stats.packetsLost = lost;
    stats.sentFractionLost = sentFractionLost;
    stats.roundTripMs = roundTripMs;
    return stats;
}

QualitySample sample(double sendLoss, double receiveLoss, std::optional<double> roundTripMs = std::nullopt)
{
    QualitySample s;
    // Both rates are the same fixed number, so the rows of the level table differ only in loss and
    // round trip.
    s.sendKbps = s.receiveKbps = 40;
    s.sendLossPercent = sendLoss;
    s.receiveLossPercent = receiveLoss;
    s.roundTripMs = roundTripMs;
    return s;
}

} // namespace

class CallQualityTest : public QObject {
    Q_OBJECT

private slots:
    // One fixture serves the whole class. QTest calls init before each test function and before
    // each data row too, so every case starts from a reset fixture that knows the peer.
    void initTestCase() { _fixture = std::make_unique<testing::UiFixture>(); }
    void init()
    {
        _fixture->reset();
        _fixture->knowPeer(QStringLiteral("Борис"));
    }
    void cleanupTestCase() { _fixture.reset(); }

    void samplesFromTwoReadings_data()
    {
        QTest::addColumn<CallStats>("before");
        QTest::addColumn<CallStats>("after");
        QTest::addColumn<double>("elapsedMs");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<double>("sendKbps");
        QTest::addColumn<double>("receiveKbps");
        QTest::addColumn<double>("sendLoss");
        QTest::addColumn<double>("receiveLoss");
        // 6 250 bytes in 1 s are 50 kbit/s; 5 lost of 100 expected are 5 %.
        QTest::newRow("steady") << counters(1000, 2000, 100, 0) << counters(7250, 14500, 195, 5, 0.02, 80.0) << 1000.0
                                << true << 50.0 << 100.0 << 2.0 << 5.0;
        // Bits per millisecond are kilobits per second: 6250 * 8 / 500 is 100. The rate depends on
        // the measured time and does not assume one second between readings.
        QTest::newRow("half a second") << counters(0, 0, 0, 0) << counters(6250, 0, 0, 0) << 500.0 << true << 100.0
                                       << 0.0 << 0.0 << 0.0;
        // No packet arrived and none was newly lost, so the expected number is 0. The loss must
        // come out as 0 here, not as 0 divided by 0.
        QTest::newRow("nothing came in") << counters(0, 0, 10, 2) << counters(100, 0, 10, 2) << 1000.0 << true << 0.8
                                         << 0.0 << 0.0 << 0.0;
        // The totals went down, so the readings cannot be compared. The counters are unsigned, and
        // 100 - 9000 would wrap to a huge number; no sample is returned instead.
        QTest::newRow("counters restarted") << counters(9000, 9000, 90, 1) << counters(100, 100, 1, 0) << 1000.0 << false
                                            << 0.0 << 0.0 << 0.0 << 0.0;
        // With zero elapsed time a rate would be a division by zero, so there is no sample even
        // though the counters moved.
        QTest::newRow("no time passed") << counters(0, 0, 0, 0) << counters(100, 100, 1, 0) << 0.0 << false << 0.0 << 0.0
                                        << 0.0 << 0.0;
        // A reported fraction of 1.5 would be 150 %; the sample is still taken, with the loss
        // limited to 100 %.
        QTest::newRow("a report beyond all") << counters(0, 0, 0, 0) << counters(0, 0, 0, 0, 1.5) << 1000.0 << true
                                             << 0.0 << 0.0 << 100.0 << 0.0;
    }
    void samplesFromTwoReadings()
    {
        QFETCH(CallStats, before);
        QFETCH(CallStats, after);
        QFETCH(double, elapsedMs);
        QFETCH(bool, taken);
        const auto result = sampleBetween(before, after, elapsedMs);
        QCOMPARE(result.has_value(), taken);
        // Rows without a sample hold only placeholder numbers in the remaining columns, and the
        // empty optional must not be dereferenced below.
        if (!taken)
            return;
        QFETCH(double, sendKbps);
        QFETCH(double, receiveKbps);
        QFETCH(double, sendLoss);
        QFETCH(double, receiveLoss);
        // QCOMPARE on doubles allows a tiny relative difference, so a value such as 0.8 need not
        // match to the last bit.
        QCOMPARE(result->sendKbps, sendKbps);
        QCOMPARE(result->receiveKbps, receiveKbps);
        QCOMPARE(result->sendLossPercent, sendLoss);
        QCOMPARE(result->receiveLossPercent, receiveLoss);
        // The round trip is taken from the later reading as it stands. Comparing the optionals
        // also checks that a missing value stays missing and does not turn into 0.
        QCOMPARE(result->roundTripMs, after.roundTripMs);
    }

    void levels_data()
    {
        QTest::addColumn<std::deque<QualitySample>>("samples");
        QTest::addColumn<QualityLevel>("level");
        using D = std::deque<QualitySample>;
        QTest::newRow("none yet") << D{} << QualityLevel::unknown;
        QTest::newRow("clean") << D{sample(0, 0.5, 40.0)} << QualityLevel::good;
        // A missing round trip does not count against the call: the level then rests on loss
        // alone.
        QTest::newRow("no round trip yet") << D{sample(0, 0)} << QualityLevel::good;
        // Each direction can lower the level by itself, so 3 % is tried once outgoing and once
        // incoming.
        QTest::newRow("some loss out") << D{sample(3, 0, 40.0)} << QualityLevel::fair;
        QTest::newRow("some loss in") << D{sample(0, 3, 40.0)} << QualityLevel::fair;
        QTest::newRow("slow path") << D{sample(0, 0, 300.0)} << QualityLevel::fair;
        QTest::newRow("heavy loss") << D{sample(0, 12, 40.0)} << QualityLevel::poor;
        QTest::newRow("very slow path") << D{sample(0, 0, 900.0)} << QualityLevel::poor;
        // One bad second among good ones is averaged, not shown as the level.
        QTest::newRow("one spike") << D{sample(0, 0), sample(0, 0), sample(0, 9)} << QualityLevel::fair;
        // Only the last readings count: an old loss is forgotten.
        QTest::newRow("recovered") << D{sample(30, 30), sample(0, 0), sample(0, 0), sample(0, 0)} << QualityLevel::good;
        // The average decides: 9 % in three samples out of three is 9 and poor, while one 9 among
        // two zeros averages 3 and is only fair. In the recovered row all four samples would
        // average 7.5, yet the last three are 0.
        QTest::newRow("lasting loss") << D{sample(0, 9), sample(0, 9), sample(0, 9)} << QualityLevel::poor;
    }
    void levels()
    {
        QFETCH(std::deque<QualitySample>, samples);
        QFETCH(QualityLevel, level);
        QCOMPARE(qualityLevel(samples), level);
    }

    // While the call is live the model reads its source on every interval: the level and its
    // text, both directions' loss, a history that keeps only the last minute, and no false
    // reading when the counters restart.
    void readsWhileLive()
    {
        // The source is declared before the model because the reader keeps a reference to it.
        // Locals are destroyed in reverse order, so the reference stays valid for as long as the
        // model may call the reader.
        testing::ScriptedStats source;
        CallQuality quality;
        source.lostPerReading = 5; // 10 % of what comes in
        source.restartAt = 5;
        quality.setReader([&source] { return source.read(); });
        // A 5 ms interval lets the history fill within the test's timeout; with readings a second
        // apart it would take a minute.
        quality.setTiming({5ms});
        quality.setController(_fixture->controller());
        // Nothing has been read yet, so the model reports the measuring text, the unknown level
        // and -1 for the round trip, which keeps "no value" apart from a real 0 ms.
        QCOMPARE(quality.description(), QStringLiteral("Качество связи: измеряем"));
        QCOMPARE(quality.level(), QualityLevel::unknown);
        QCOMPARE(quality.roundTripMs(), -1.0);

        quality.setActive(true);
        // QTRY_VERIFY runs the event loop while it waits, which is what lets the model's readings
        // happen. Three samples at 10 % loss are enough for the poor level.
        QTRY_VERIFY(quality.sendLossHistory().size() >= 3);
        QCOMPARE(quality.level(), QualityLevel::poor);
        QCOMPARE(quality.description(), QStringLiteral("Качество связи: плохое"));
        QCOMPARE(quality.receiveLossPercent(), 10.0);
        QCOMPARE(quality.sendLossPercent(), 0.0);
        QCOMPARE(quality.roundTripMs(), 40.0);
        QVERIFY(quality.sendKbps() > 0 && quality.receiveKbps() > 0);
        // The reading after the restart gave no sample: nothing is below zero or beyond 100 %.
        for (const qreal loss : quality.receiveLossHistory())
            QCOMPARE(loss, 10.0);

        QTRY_COMPARE_WITH_TIMEOUT(quality.sendKbpsHistory().size(), CallQuality::history, 5000);
        const int readings = source.readings;
        // At least four more readings must come after the history is full. If the length is still
        // the same afterwards, old entries were dropped as new ones came in.
        QTRY_VERIFY(source.readings > readings + 3);
        QCOMPARE(quality.sendKbpsHistory().size(), CallQuality::history);
        QCOMPARE(quality.receiveLossHistory().size(), CallQuality::history);

        // The count is taken right after stopping, without returning to the event loop. The 50 ms
        // that follow would hold about ten more readings if the model were still running.
        quality.setActive(false);
        const int stopped = source.readings;
        QTest::qWait(50);
        QCOMPARE(source.readings, stopped);
    }

    // The peer's share of our packets lost moves the level on its own; a new call starts
    // from "measuring" with an empty history.
    void newCallStartsAfresh()
    {
        testing::ScriptedStats source;
        CallQuality quality;
        // A fraction of 0.04 is 4 %, in the fair range, while nothing is lost on the receiving
        // side. The level can therefore only come from the outgoing direction.
        source.sentLoss = 0.04;
        quality.setReader([&source] { return source.read(); });
        quality.setTiming({5ms});
        quality.setController(_fixture->controller());
        _fixture->callPeer(false);
        QTRY_COMPARE(_fixture->myState(), QStringLiteral("ringing"));
        quality.setActive(true);
        QTRY_VERIFY(quality.sendLossHistory().size() >= 2);
        QCOMPARE(quality.sendLossPercent(), 4.0);
        QCOMPARE(quality.description(), QStringLiteral("Качество связи: среднее"));

        // The controller is passed as an argument and not captured. Captures live in the lambda
        // object, which is gone at the end of this statement, while parameters are kept in the
        // coroutine's frame until hangUp finishes. The next line waits for the result.
        [](CallController* c) -> QCoro::Task<void> { co_await c->hangUp(); }(_fixture->controller());
        QTRY_COMPARE(_fixture->myState(), QStringLiteral("ended"));
        quality.setActive(false);
        // The checks after this call do not turn the event loop, so the history and level must
        // already be reset when it returns.
        _fixture->controller()->dismissEndedCall();
        QVERIFY(quality.sendLossHistory().isEmpty());
        QCOMPARE(quality.level(), QualityLevel::unknown);
        QCOMPARE(quality.description(), QStringLiteral("Качество связи: измеряем"));

        // The second call runs without loss. Samples left over from the first one would pull the
        // average towards 4 % and could keep the level from being good.
        source.sentLoss = 0;
        _fixture->callPeer(false);
        QTRY_COMPARE(_fixture->myState(), QStringLiteral("ringing"));
        quality.setActive(true);
        QTRY_VERIFY(quality.sendLossHistory().size() >= 2);
        QCOMPARE(quality.description(), QStringLiteral("Качество связи: хорошее"));
    }

    // The application's own source: a call whose engine keeps no statistics (here a fake one)
    // leaves the indicator measuring rather than inventing a level.
    void noStatisticsNoLevel()
    {
        // setReader is not called here, so the model uses its built-in source.
        CallQuality quality;
        quality.setTiming({5ms});
        quality.setController(_fixture->controller());
        _fixture->callPeer(false);
        QTRY_COMPARE(_fixture->myState(), QStringLiteral("ringing"));
        quality.setActive(true);
        // About ten intervals pass, so an invented sample would have had time to show up in the
        // history.
        QTest::qWait(50);
        QCOMPARE(quality.level(), QualityLevel::unknown);
        QVERIFY(quality.sendKbpsHistory().isEmpty());
    }

private:
    std::unique_ptr<testing::UiFixture> _fixture;
};

QTEST_MAIN(CallQualityTest)
#include "test_call_quality.moc"
