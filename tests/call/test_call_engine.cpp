#include "call/call_engine.h"
#include "call/sdp.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace tarvelo;

namespace {

constexpr int connectTimeoutMs = 20000;

// Two engines in one process whose candidates go straight to each other (no signaling).
struct CallPair {
    explicit CallPair(CallEngineOptions callerOptions = {})
        : caller(std::make_unique<CallEngine>(QList<IceServer>(), callerOptions))
    {
    }

    std::unique_ptr<CallEngine> caller;
    std::unique_ptr<CallEngine> callee = std::make_unique<CallEngine>(QList<IceServer>());
    QList<PeerConnectionState> callerStates;
    QList<PeerConnectionState> calleeStates;
    QString offer;
    QString answer;

    void wire()
    {
        auto forward = [](CallEngine* to) {
            return [to](const IceCandidate& candidate) {
                // Eager task: the candidate reaches webrtcbin before this returns.
                to->addRemoteCandidate(candidate.toMap());
            };
        };
        QObject::connect(caller.get(), &CallEngine::localIceCandidate, callee.get(), forward(callee.get()));
        QObject::connect(callee.get(), &CallEngine::localIceCandidate, caller.get(), forward(caller.get()));
        QObject::connect(caller.get(), &CallEngine::connectionStateChanged, caller.get(),
                         [this](PeerConnectionState s) { callerStates.append(s); });
        QObject::connect(callee.get(), &CallEngine::connectionStateChanged, callee.get(),
                         [this](PeerConnectionState s) { calleeStates.append(s); });
    }

    void start(bool video)
    {
        QCoro::waitFor(caller->start(video));
        QCoro::waitFor(callee->start(video));
        wire();
        offer = QCoro::waitFor(caller->createOffer());
        answer = QCoro::waitFor(callee->createAnswer(offer));
        QCoro::waitFor(caller->acceptAnswer(answer));
    }

    bool connected() const
    {
        return caller->connectionState() == PeerConnectionState::connected
            && callee->connectionState() == PeerConnectionState::connected;
    }

    // Both sides have received RTP beyond `since`.
    bool mediaFlows(const CallStats& callerSince = {}, const CallStats& calleeSince = {}) const
    {
        const CallStats a = QCoro::waitFor(caller->stats());
        const CallStats b = QCoro::waitFor(callee->stats());
        return a.packetsReceived > callerSince.packetsReceived && a.bytesReceived > callerSince.bytesReceived
            && b.packetsReceived > calleeSince.packetsReceived && b.bytesReceived > calleeSince.bytesReceived
            && a.packetsSent > callerSince.packetsSent && b.packetsSent > calleeSince.packetsSent;
    }

    ~CallPair()
    {
        QCoro::waitFor(caller->dispose());
        QCoro::waitFor(callee->dispose());
    }
};

// Runs the task to its end and hands back how it failed (null when it did not). Unlike
// QCoro::waitFor this also copes with a task that fails before it ever suspends.
template <typename T>
std::exception_ptr failureOf(QCoro::Task<T> task)
{
    std::exception_ptr error;
    bool done = false;
    auto run = [](QCoro::Task<T> inner, std::exception_ptr& failure, bool& finished) -> QCoro::Task<void> {
        try {
            co_await std::move(inner);
        } catch (...) {
            failure = std::current_exception();
        }
        finished = true;
    };
    auto driver = run(std::move(task), error, done);
    if (!QTest::qWaitFor([&] { return done; }, 30000))
        return std::make_exception_ptr(std::runtime_error("the operation did not finish within 30 s"));
    return error;
}

template <typename E>
bool failsWith(const std::exception_ptr& error, QString* message = nullptr)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        if (message)
            *message = QString::fromUtf8(e.what());
        return true;
    } catch (...) {
        return false;
    }
}

bool isDown(PeerConnectionState s)
{
    return s == PeerConnectionState::disconnected || s == PeerConnectionState::failed;
}

// The one address of the private network (tests/call/private-network): gone, or back.
bool network(bool up)
{
    return QProcess::execute(QStringLiteral("ip"), {QStringLiteral("addr"), up ? QStringLiteral("add") : QStringLiteral("del"),
                                                    QStringLiteral("10.231.0.1/24"), QStringLiteral("dev"),
                                                    QStringLiteral("tv0")})
        == 0;
}

// Ends the test process when the thread that made it stops running its events for 10 s: a
// deadlock there would otherwise hold the test until its time limit, saying nothing.
class Watchdog {
public:
    Watchdog()
    {
        QObject::connect(&_heart, &QTimer::timeout, [this] { _beat = true; });
        _heart.start(100);
        _thread = std::thread([this] {
            std::unique_lock lock(_mutex);
            while (!_finished.wait_for(lock, std::chrono::seconds(10), [this] { return _done; })) {
                if (!_beat.exchange(false))
                    qFatal("the engines' thread has stopped");
            }
        });
    }
    ~Watchdog()
    {
        {
            std::lock_guard lock(_mutex);
            _done = true;
        }
        _finished.notify_one();
        _thread.join();
    }

private:
    std::atomic<bool> _beat{true};
    std::mutex _mutex;
    std::condition_variable _finished;
    bool _done = false;
    QTimer _heart;
    std::thread _thread;
};

} // namespace

class TestCallEngine : public QObject {
    Q_OBJECT

private slots:
    void connectsWithMediaBothWays_data()
    {
        QTest::addColumn<bool>("video");
        QTest::newRow("audio call") << false;
        QTest::newRow("video call") << true;
    }

    void connectsWithMediaBothWays()
    {
        QFETCH(bool, video);
        CallPair call;
        call.start(video);
        QTRY_VERIFY_WITH_TIMEOUT(call.connected(), connectTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(call.mediaFlows(), 10000);

        // Each side presents its call certificate, and the description says so.
        QCOMPARE(dtlsFingerprints(call.offer), QStringList{call.caller->localFingerprint()});
        QCOMPARE(dtlsFingerprints(call.answer), QStringList{call.callee->localFingerprint()});
        QVERIFY(call.caller->localFingerprint() != call.callee->localFingerprint());
        // Two engines bundle their lines onto one transport.
        const QList<SdpMedia> lines = sdpMedia(call.answer);
        QString group = QStringLiteral("a=group:BUNDLE");
        for (const SdpMedia& line : lines)
            group += QLatin1Char(' ') + line.mid;
        QVERIFY2(call.answer.contains(group + QStringLiteral("\r\n")), qPrintable(call.answer));

        QVERIFY(call.caller->hasLocalStream());
        QTRY_VERIFY(call.caller->hasRemoteStream() && call.callee->hasRemoteStream());
        for (CallEngine* engine : {call.caller.get(), call.callee.get()}) {
            QTRY_COMPARE_WITH_TIMEOUT(engine->remoteTrackKinds().size(), video ? 2 : 1, 15000);
            QVERIFY(engine->remoteTrackKinds().contains(QStringLiteral("audio")));
            QCOMPARE(engine->remoteTrackKinds().contains(QStringLiteral("video")), video);
            QCOMPARE(engine->localRenderer()->hasSource(), video);
            if (video) {
                QTRY_VERIFY_WITH_TIMEOUT(engine->remoteRenderer()->frames() > 5, 10000);
                QTRY_VERIFY(engine->localRenderer()->frames() > 5);
            } else {
                QVERIFY(!engine->remoteRenderer()->hasSource());
            }
        }
        QCOMPARE(call.callerStates.last(), PeerConnectionState::connected);

        // The peer's receiver reports give the path: a round trip and a share lost, both
        // plausible on this lossless link.
        for (CallEngine* engine : {call.caller.get(), call.callee.get()}) {
            QTRY_VERIFY_WITH_TIMEOUT(QCoro::waitFor(engine->stats()).roundTripMs.has_value(), 15000);
            // Pictures shown are counted before the statistics are read: pictures go on arriving
            // meanwhile, and every one shown was decoded first.
            const auto shown = engine->remoteRenderer()->frames();
            const CallStats stats = QCoro::waitFor(engine->stats());
            QVERIFY2(*stats.roundTripMs > 0 && *stats.roundTripMs < 1000, qPrintable(QString::number(*stats.roundTripMs)));
            QVERIFY(stats.sentFractionLost.has_value());
            QVERIFY(*stats.sentFractionLost >= 0 && *stats.sentFractionLost < 0.2);
            QVERIFY(stats.packetsLost < stats.packetsReceived / 5 + 5);
            // What was played: the picture decoded without freezes on this clean link, no
            // voice to make up, packets that waited in the jitter buffer for some time.
            if (video) {
                QVERIFY2(stats.framesDecoded > 5, qPrintable(QString::number(stats.framesDecoded)));
                QVERIFY(stats.framesDecoded >= shown);
                QVERIFY2(stats.freezeCount <= 1, qPrintable(QString::number(stats.freezeCount)));
                QVERIFY(stats.videoJitterBufferMs.has_value());
            } else {
                QCOMPARE(stats.framesDecoded, quint64(0));
            }
            QVERIFY2(stats.concealedAudioMs < 500, qPrintable(QString::number(stats.concealedAudioMs)));
            QVERIFY(stats.audioJitterBufferMs.has_value());
            QVERIFY2(*stats.audioJitterBufferMs >= 0 && *stats.audioJitterBufferMs < 1000,
                     qPrintable(QString::number(*stats.audioJitterBufferMs)));
        }

        // An audio call has no video track to switch or disable.
        QCoro::waitFor(call.caller->switchCamera());
        QCoro::waitFor(call.caller->setCameraEnabled(false));
        QVERIFY(!call.caller->cameraEnabled());
        QCoro::waitFor(call.caller->setMicrophoneEnabled(false));
        QVERIFY(!call.caller->microphoneEnabled());
    }

    void previewRunsWhileTheCallIsSetUp()
    {
        // The call screen appears after the engine has started and hands over its sink then;
        // the preview must run from there on, long before anybody answers.
        CallEngine engine{QList<IceServer>()};
        QCoro::waitFor(engine.start(true));
        QTRY_VERIFY(engine.localRenderer()->frames() > 3);
        QVideoSink local;
        int shown = 0;
        QObject::connect(&local, &QVideoSink::videoFrameChanged, &local, [&] { ++shown; });
        engine.localRenderer()->setVideoSink(&local);
        const QString offer = QCoro::waitFor(engine.createOffer());
        QVERIFY(!offer.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(shown > 10, 10000);
    }

    void videoSinksGetDecodedFrames()
    {
        // The call screen hands each renderer the sink of a video output; what reaches it are
        // whole pictures: the camera's size on both ends, with the test pattern's bars in them.
        QVideoSink remote;
        QVideoSink local;
        QVideoFrame lastRemote;
        QObject::connect(&remote, &QVideoSink::videoFrameChanged, &remote,
                         [&](const QVideoFrame& frame) { lastRemote = frame; });
        // The full picture from the start (a call starts lower and climbs).
        CallEngineOptions options;
        options.rate.startVideoKbps = options.rate.maxVideoKbps;
        CallPair call(options);
        call.callee->remoteRenderer()->setVideoSink(&remote);
        call.callee->localRenderer()->setVideoSink(&local);
        call.start(true);
        QTRY_VERIFY_WITH_TIMEOUT(call.connected(), connectTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(lastRemote.isValid(), 15000);
        QTRY_VERIFY(local.videoFrame().isValid());
        QCOMPARE(lastRemote.size(), QSize(1280, 720));
        QCOMPARE(local.videoFrame().size(), QSize(1280, 720));

        QVideoFrame frame = lastRemote;
        QVERIFY(frame.map(QVideoFrame::ReadOnly));
        const uchar* luma = frame.bits(0);
        const int middle = frame.height() / 3 * frame.bytesPerLine(0);
        // Left (white-ish) bar against the right (blue-ish) bars of the colour pattern.
        const int leftBar = luma[middle + frame.width() / 14];
        const int rightBar = luma[middle + frame.width() * 13 / 14];
        frame.unmap();
        QVERIFY2(leftBar - rightBar > 60, qPrintable(QStringLiteral("%1 vs %2").arg(leftBar).arg(rightBar)));

        // Taking the sink away keeps the stream consumed, and nothing more reaches the sink.
        call.callee->remoteRenderer()->setVideoSink(nullptr);
        QVERIFY(call.callee->remoteRenderer()->hasSource());
        const quint64 before = call.callee->remoteRenderer()->frames();
        QTRY_VERIFY(call.callee->remoteRenderer()->frames() > before + 5);
        lastRemote = {};
        QTest::qWait(200);
        QVERIFY(!lastRemote.isValid());
    }

    void candidatesInEitherOrderAndShape_data()
    {
        QTest::addColumn<bool>("midOnly");
        QTest::addColumn<bool>("beforeDescription");
        QTest::newRow("sdpMid only, before the description") << true << true;
        QTest::newRow("sdpMid only, after the description") << true << false;
        QTest::newRow("sdpMLineIndex only, before the description") << false << true;
        QTest::newRow("sdpMLineIndex only, after the description") << false << false;
    }

    void candidatesInEitherOrderAndShape()
    {
        // A standard peer may name a candidate's line by mid alone or by index alone, and its
        // candidates may overtake the description they belong to.
        QFETCH(bool, midOnly);
        QFETCH(bool, beforeDescription);
        auto caller = std::make_unique<CallEngine>(QList<IceServer>());
        auto callee = std::make_unique<CallEngine>(QList<IceServer>());
        QList<Json> toCallee;
        QList<Json> toCaller;
        bool live = false;
        bool bothNamed = true; // every candidate of ours names its line both ways
        auto shape = [&](const IceCandidate& candidate) {
            bothNamed = bothNamed && candidate.sdpMid && !candidate.sdpMid->isEmpty() && candidate.sdpMLineIndex;
            Json map = candidate.toMap();
            map.erase(midOnly ? "sdpMLineIndex" : "sdpMid");
            return map;
        };
        QObject::connect(caller.get(), &CallEngine::localIceCandidate, callee.get(), [&](const IceCandidate& c) {
            live ? (void)callee->addRemoteCandidate(shape(c)) : toCallee.append(shape(c));
        });
        QObject::connect(callee.get(), &CallEngine::localIceCandidate, caller.get(), [&](const IceCandidate& c) {
            live ? (void)caller->addRemoteCandidate(shape(c)) : toCaller.append(shape(c));
        });
        auto deliver = [](CallEngine& engine, QList<Json>& candidates) {
            for (const Json& map : std::exchange(candidates, {}))
                QCoro::waitFor(engine.addRemoteCandidate(map));
        };
        QCoro::waitFor(caller->start(true));
        QCoro::waitFor(callee->start(true));
        const QString offer = QCoro::waitFor(caller->createOffer());
        QTRY_VERIFY(!toCallee.isEmpty());
        QTest::qWait(300); // the rest of the host candidates
        if (beforeDescription)
            deliver(*callee, toCallee);
        const QString answer = QCoro::waitFor(callee->createAnswer(offer));
        deliver(*callee, toCallee);
        QTRY_VERIFY(!toCaller.isEmpty());
        QTest::qWait(300);
        if (beforeDescription)
            deliver(*caller, toCaller);
        QCoro::waitFor(caller->acceptAnswer(answer));
        deliver(*caller, toCaller);
        live = true;
        QTRY_VERIFY_WITH_TIMEOUT(caller->connectionState() == PeerConnectionState::connected
                                     && callee->connectionState() == PeerConnectionState::connected,
                                 connectTimeoutMs);
        QVERIFY(bothNamed);
        QCoro::waitFor(caller->dispose());
        QCoro::waitFor(callee->dispose());
    }

    void pictureFollowsTheRate()
    {
        // A sender that starts low sends a smaller picture, and the full picture once the
        // clean path has let its rate climb: the encoder takes the new size in the middle of
        // the call and the far end decodes it.
        CallEngineOptions options;
        options.rate.startVideoKbps = 200;
        // What is tested is the change of picture, not the law: a busy test machine's delays
        // and dropped packets must not read as a congested path.
        options.rateLaw.queueDelayMs = 10000;
        options.rateLaw.jitterMs = 10000;
        options.rateLaw.increaseBelowLoss = 2;
        options.rateLaw.decreaseAboveLoss = 2;
        // A quick climb, so a slow machine's late reports do not hold the picture back either.
        options.rateLaw.increasePerSecond = 0.5;
        QVideoSink remote;
        QSize lastSize;
        QObject::connect(&remote, &QVideoSink::videoFrameChanged, &remote,
                         [&](const QVideoFrame& frame) { lastSize = frame.size(); });
        CallPair call(options);
        QCOMPARE(call.caller->sendPlan().height, 180);
        QCOMPARE(call.caller->sendPlan().frameRate, 30);
        call.callee->remoteRenderer()->setVideoSink(&remote);
        call.start(true);
        QTRY_VERIFY_WITH_TIMEOUT(call.connected(), connectTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(lastSize, QSize(320, 180), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(call.caller->sendPlan().height, 720, 45000);
        // The first whole 720p picture can take over 15 s on a sanitized build on two cores.
        QTRY_COMPARE_WITH_TIMEOUT(lastSize, QSize(1280, 720), 45000);
        const CallStats before = QCoro::waitFor(call.callee->stats());
        QTRY_VERIFY_WITH_TIMEOUT(QCoro::waitFor(call.callee->stats()).packetsReceived > before.packetsReceived + 50, 5000);
    }

    void operationsNeedAStartedEngine()
    {
        CallEngine engine{QList<IceServer>()};
        const QString expected = QStringLiteral("Звонок ещё не начат: вызовите start()");
        auto expectStateError = [&](auto task) {
            QString message;
            QVERIFY(failsWith<std::logic_error>(failureOf(std::move(task)), &message));
            QCOMPARE(message, expected);
        };
        expectStateError(engine.createOffer());
        expectStateError(engine.createAnswer(QStringLiteral("v=0\r\n")));
        expectStateError(engine.acceptAnswer(QStringLiteral("v=0\r\n")));
        expectStateError(engine.createRestartOffer());
        expectStateError(engine.answerRestart(QStringLiteral("v=0\r\n")));
        expectStateError(engine.addRemoteCandidate(IceCandidate{QStringLiteral("candidate:1"), {}, 0}.toMap()));
        // Without a local stream these do nothing and do not fail.
        QCoro::waitFor(engine.setMicrophoneEnabled(false));
        QCoro::waitFor(engine.setCameraEnabled(false));
        QCoro::waitFor(engine.switchCamera());

        QCoro::waitFor(engine.start(false));
        QCoro::waitFor(engine.dispose());
        expectStateError(engine.createOffer());
        QCoro::waitFor(engine.dispose()); // a second dispose is harmless
    }

    void candidateMapsAreTypeChecked_data()
    {
        QTest::addColumn<QByteArray>("map");
        QTest::addColumn<bool>("valid");
        QTest::newRow("all present") << QByteArray(R"({"candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":0})") << true;
        QTest::newRow("nulls allowed") << QByteArray(R"({"candidate":null,"sdpMid":null,"sdpMLineIndex":null})") << true;
        QTest::newRow("candidate a number") << QByteArray(R"({"candidate":5,"sdpMid":"0","sdpMLineIndex":0})") << false;
        QTest::newRow("sdpMid a number") << QByteArray(R"({"candidate":"c","sdpMid":0,"sdpMLineIndex":0})") << false;
        QTest::newRow("index a text") << QByteArray(R"({"candidate":"c","sdpMid":"0","sdpMLineIndex":"0"})") << false;
        QTest::newRow("index fractional") << QByteArray(R"({"candidate":"c","sdpMid":"0","sdpMLineIndex":0.5})") << false;
    }

    void candidateMapsAreTypeChecked()
    {
        QFETCH(QByteArray, map);
        QFETCH(bool, valid);
        const Json parsed = Json::parse(map.toStdString());
        // A type error comes before the peer connection is even looked at.
        CallEngine engine{QList<IceServer>()};
        const std::exception_ptr error = failureOf(engine.addRemoteCandidate(parsed));
        // Valid maps pass the type check and then find no peer connection.
        QCOMPARE(failsWith<std::invalid_argument>(error), !valid);
        QCOMPARE(failsWith<std::logic_error>(error), true);
        if (valid) {
            const IceCandidate c = IceCandidate::fromMap(parsed);
            const Json expected = parsed["candidate"].is_null()
                ? Json::parse(R"({"candidate":"","sdpMid":null,"sdpMLineIndex":null})")
                : parsed;
            QVERIFY(c.toMap() == expected);
        }
    }

    void disposeAfterFailedCapture()
    {
        // Real devices through a sound server that does not exist: capture is refused.
        const QByteArray media = qgetenv("TARVELO_MEDIA");
        const QByteArray server = qgetenv("PULSE_SERVER"); // the test's own (tests/call/with-pulse)
        qputenv("TARVELO_MEDIA", "");
        qputenv("PULSE_SERVER", "unix:/nonexistent/tarvelo-test");
        CallEngine engine{QList<IceServer>()};
        QSignalSpy candidatesClosed(&engine, &CallEngine::localIceCandidatesClosed);
        QSignalSpy statesClosed(&engine, &CallEngine::connectionStatesClosed);
        const bool failed = failsWith<std::runtime_error>(failureOf(engine.start(true)));
        qputenv("TARVELO_MEDIA", media);
        qputenv("PULSE_SERVER", server);
        QVERIFY(failed);
        QVERIFY(!engine.hasLocalStream());
        QVERIFY(engine.localRenderer()->initialized());

        QCoro::waitFor(engine.dispose());
        QCOMPARE(candidatesClosed.count(), 1);
        QCOMPARE(statesClosed.count(), 1);
        QVERIFY(engine.localRenderer()->disposed() && engine.remoteRenderer()->disposed());
        QVERIFY(!engine.localRenderer()->hasSource());
        QVERIFY(failsWith<std::logic_error>(failureOf(engine.createOffer())));
    }

    void endingDuringTheWarmUpIsClean()
    {
        // The warm-up makes a DTLS element on another thread, which takes a while; a process
        // that ends meanwhile must not run its exit handlers (OpenSSL's among them) under it.
        // Each process ends that many milliseconds after the warm-up began.
        for (const int delayMs : {0, 25, 50, 100, 200, 400}) {
            QProcess process;
            process.setProcessChannelMode(QProcess::ForwardedChannels);
            process.start(QStringLiteral(TARVELO_PREPARE_AND_EXIT), {QString::number(delayMs)});
            QVERIFY2(process.waitForFinished(20000), qPrintable(QString::number(delayMs)));
            QCOMPARE(process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(process.exitCode(), 0);
        }
    }

    void statisticsAskedAsTheCallEnds()
    {
        // The answer of webrtcbin comes after the connection is gone.
        CallPair call;
        call.start(true);
        QTRY_VERIFY_WITH_TIMEOUT(call.connected(), connectTimeoutMs);
        QCoro::Task<CallStats> pending = call.caller->stats();
        QCoro::waitFor(call.caller->dispose());
        QCoro::waitFor(std::move(pending));
        QCOMPARE(QCoro::waitFor(call.caller->stats()).packetsReceived, quint64(0));
    }

    void disposeEndsTheStreams()
    {
        CallPair call;
        call.start(true);
        QTRY_VERIFY_WITH_TIMEOUT(call.connected(), connectTimeoutMs);
        QSignalSpy closed(call.caller.get(), &CallEngine::connectionStatesClosed);
        QSignalSpy states(call.caller.get(), &CallEngine::connectionStateChanged);
        QCoro::waitFor(call.caller->dispose());
        QCOMPARE(closed.count(), 1);
        QVERIFY(!call.caller->hasLocalStream() && !call.caller->hasRemoteStream());
        QVERIFY(!call.caller->localRenderer()->hasSource() && !call.caller->remoteRenderer()->hasSource());
        QTest::qWait(300);
        QCOMPARE(states.count(), 0); // nothing after the end of the stream
        // The peer notices the caller is gone.
        QTRY_VERIFY_WITH_TIMEOUT(isDown(call.callee->connectionState()), 15000);
    }

    void answerFromAnotherDtlsEndpointIsRefused()
    {
        // The answer names a certificate that is not the one the callee presents.
        CallPair call;
        QCoro::waitFor(call.caller->start(false));
        QCoro::waitFor(call.callee->start(false));
        call.wire();
        call.offer = QCoro::waitFor(call.caller->createOffer());
        call.answer = QCoro::waitFor(call.callee->createAnswer(call.offer));
        const QString real = dtlsFingerprints(call.answer).value(0);
        QVERIFY(!real.isEmpty());
        QString forged = real;
        forged.replace(forged.size() - 2, 2, real.endsWith(QStringLiteral("00")) ? QStringLiteral("11") : QStringLiteral("00"));
        QString tampered = call.answer;
        tampered.replace(real.toUpper().mid(8), forged.toUpper().mid(8));
        QVERIFY(tampered != call.answer);
        QCoro::waitFor(call.caller->acceptAnswer(tampered));
        QTRY_VERIFY_WITH_TIMEOUT(call.caller->connectionState() == PeerConnectionState::failed, connectTimeoutMs);
        QVERIFY(!call.callerStates.contains(PeerConnectionState::connected));
    }

    void iceRestartRecoversADeadPath()
    {
        if (qgetenv("TARVELO_PRIVATE_NETWORK") != "1")
            QSKIP("needs a private network namespace (see tests/call/private-network)");
        CallPair call;
        call.start(true);
        QTRY_VERIFY_WITH_TIMEOUT(call.connected(), connectTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(call.mediaFlows(), 10000);
        const DtlsFingerprints callerPrint = dtlsFingerprints(call.offer);
        const DtlsFingerprints calleePrint = dtlsFingerprints(call.answer);

        // The path dies: both sides see it within seconds.
        QVERIFY(network(false));
        QElapsedTimer clock;
        clock.start();
        QTRY_VERIFY_WITH_TIMEOUT(isDown(call.caller->connectionState()) && isDown(call.callee->connectionState()),
                                 30000);
        qInfo("dead path noticed after %lld ms", clock.elapsed());

        // The network comes back; the caller restarts ICE.
        QVERIFY(network(true));
        const QString reoffer = QCoro::waitFor(call.caller->createRestartOffer());
        QVERIFY(sameDtlsPeer(callerPrint, reoffer));
        // A restart offer is no first offer.
        QVERIFY(failsWith<std::logic_error>(failureOf(call.callee->createAnswer(reoffer))));
        const QString reanswer = QCoro::waitFor(call.callee->answerRestart(reoffer));
        QVERIFY(sameDtlsPeer(calleePrint, reanswer));
        QCoro::waitFor(call.caller->acceptAnswer(reanswer));
        clock.restart();
        QTRY_VERIFY_WITH_TIMEOUT(call.connected(), connectTimeoutMs);
        qInfo("reconnected %lld ms after the restart answer", clock.elapsed());

        // Media flows both ways again, on the fresh connection.
        QTRY_VERIFY_WITH_TIMEOUT(call.mediaFlows(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(call.caller->remoteRenderer()->frames() > 5
                                     && call.callee->remoteRenderer()->frames() > 5,
                                 10000);
        QCOMPARE(dtlsFingerprints(reoffer), callerPrint);
        QCOMPARE(dtlsFingerprints(reanswer), calleePrint);
    }

    // A restart on a path that stays dead: each fresh connection holds the voice back until its
    // DTLS handshake, which never comes. That is no failed microphone, and the engines' thread
    // goes on running (the watchdog ends the test if it stops) until they end cleanly.
    void restartOnADeadPathKeepsTheEnginesRunning()
    {
        if (qgetenv("TARVELO_PRIVATE_NETWORK") != "1")
            QSKIP("needs a private network namespace (see tests/call/private-network)");
        CallPair call;
        call.start(false);
        QTRY_VERIFY_WITH_TIMEOUT(call.connected(), connectTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(call.mediaFlows(), 10000);
        struct Restore {
            ~Restore() { network(true); }
        } restore;
        QVERIFY(network(false));
        QTRY_VERIFY_WITH_TIMEOUT(isDown(call.caller->connectionState()), 30000);

        const Watchdog watchdog;
        const QString reoffer = QCoro::waitFor(call.caller->createRestartOffer());
        QCoro::waitFor(call.caller->acceptAnswer(QCoro::waitFor(call.callee->answerRestart(reoffer))));
        // Longer than a microphone may give nothing before it is opened again.
        QTest::qWait(8000);
        QVERIFY(call.caller->connectionState() != PeerConnectionState::connected);
        QCoro::waitFor(call.caller->dispose());
        QCoro::waitFor(call.callee->dispose());
    }

    // Camera off: the far end decodes nothing more (no frozen picture keeps arriving) while the
    // voice goes on; on again, pictures arrive again. How long each took is printed.
    void cameraOffStopsThePicture()
    {
        CallPair call;
        call.start(true);
        QTRY_VERIFY_WITH_TIMEOUT(call.connected(), connectTimeoutMs);
        VideoRenderer& far = *call.callee->remoteRenderer();
        QTRY_VERIFY_WITH_TIMEOUT(far.frames() > 10, 15000);
        QVERIFY(call.caller->sendsVideo());

        QElapsedTimer clock;
        clock.start();
        QCoro::waitFor(call.caller->setCameraEnabled(false));
        QVERIFY(!call.caller->cameraEnabled());
        // Stopped: the count stands still for a second.
        quint64 last = far.frames();
        qint64 stillSince = clock.elapsed();
        while (clock.elapsed() - stillSince < 1000 && clock.elapsed() < 10000) {
            QTest::qWait(20);
            if (far.frames() != last) {
                last = far.frames();
                stillSince = clock.elapsed();
            }
        }
        QVERIFY2(clock.elapsed() - stillSince >= 1000, "pictures kept arriving with the camera off");
        qInfo("camera off: the last picture arrived %lld ms after the switch", qlonglong(stillSince));
        const CallStats voice = QCoro::waitFor(call.callee->stats());
        QTRY_VERIFY(QCoro::waitFor(call.callee->stats()).packetsReceived > voice.packetsReceived + 20);

        clock.restart();
        QCoro::waitFor(call.caller->setCameraEnabled(true));
        QTRY_VERIFY_WITH_TIMEOUT(far.frames() > last + 5, 10000);
        qInfo("camera on: pictures again after %lld ms", qlonglong(clock.elapsed()));
    }

    // A video call from a machine without a camera sends its voice and no picture.
    void videoCallWithoutACamera()
    {
        CallEngineOptions options;
        options.noCamera = true;
        CallPair call(options);
        call.start(true);
        QVERIFY(!call.caller->sendsVideo());
        QVERIFY(call.callee->sendsVideo());
        QTRY_VERIFY_WITH_TIMEOUT(call.connected(), connectTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(call.mediaFlows(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(call.caller->remoteRenderer()->frames() > 5, 15000);
        QCOMPARE(call.callee->remoteRenderer()->frames(), quint64(0));
        QCoro::waitFor(call.caller->setCameraEnabled(true)); // nothing to turn on
        QVERIFY(!call.caller->sendsVideo());
    }
};

QTEST_MAIN(TestCallEngine)
#include "test_call_engine.moc"
