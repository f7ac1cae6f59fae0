// The voice of real calls, on the sound server the test runs beside (tests/call/with-pulse):
// two engines capture from its microphones and play on its loudspeakers through the
// application's own chains, and what each loudspeaker plays is read back from its monitor.
#include "../child_process.h"
#include "call/call_engine.h"

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <gst/gst.h>

#include <cmath>
#include <memory>

using namespace tarvelo;

namespace {

constexpr int connectTimeoutMs = 20000;
// What a loudspeaker that plays the peer's voice reaches at least (the tones are at -14 dBFS
// or louder before the echo canceller, noise suppression and gain control).
constexpr double heardDb = -50;

std::optional<QString> pactl(const QStringList& arguments)
{
    QProcess process;
    endsWithTheTest(process);
    process.start(QStringLiteral("pactl"), arguments);
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput());
}

// One line of the sound server's own command language, through its command socket (see
// tests/call/with-pulse).
bool pulseCommand(const QString& command)
{
    QLocalSocket socket;
    socket.connectToServer(QString::fromLocal8Bit(qgetenv("TARVELO_TEST_PULSE")) + QStringLiteral("/cli"));
    if (!socket.waitForConnected(5000))
        return false;
    socket.write((command + QLatin1Char('\n')).toUtf8());
    socket.waitForBytesWritten(5000);
    socket.waitForReadyRead(500); // its reply (a prompt, or an error)
    const QByteArray reply = socket.readAll();
    socket.disconnectFromServer();
    return !reply.contains("Failure") && !reply.contains("Unknown");
}

// A loudspeaker NAME-speaker and a microphone NAME-mic hearing a tone (tests/call/pulse-devices).
bool addDevices(const QString& name, int frequency)
{
    QProcess process;
    endsWithTheTest(process);
    process.start(QStringLiteral(TARVELO_PULSE_DEVICES),
                  {name + QStringLiteral("-speaker"), name + QStringLiteral("-mic"), QString::number(frequency), name});
    return process.waitForFinished(10000) && process.exitCode() == 0;
}

// The loudest RMS level (dB) the sink plays within `ms`, read from its monitor; -inf for none.
double loudestDb(const QString& sink, int ms = 1000)
{
    const QByteArray description = QStringLiteral("pulsesrc device=%1.monitor ! audioconvert ! audio/x-raw,channels=1 "
                                                  "! level interval=100000000 ! fakesink sync=false")
                                       .arg(sink)
                                       .toUtf8();
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.constData(), &error);
    if (!pipeline) {
        qWarning("%s", error ? error->message : "no pipeline");
        g_clear_error(&error);
        return -INFINITY;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    double loudest = -INFINITY;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        GstMessage* message = gst_bus_timed_pop_filtered(bus, 100 * GST_MSECOND, GST_MESSAGE_ELEMENT);
        if (!message)
            continue;
        const GstStructure* s = gst_message_get_structure(message);
        if (s && gst_structure_has_name(s, "level")) {
            const GValue* rms = gst_structure_get_value(s, "rms");
            if (rms && G_VALUE_HOLDS(rms, G_TYPE_VALUE_ARRAY)) {
                G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                auto* values = static_cast<GValueArray*>(g_value_get_boxed(rms));
                for (guint i = 0; values && i < values->n_values; ++i)
                    loudest = std::max(loudest, g_value_get_double(g_value_array_get_nth(values, i)));
                G_GNUC_END_IGNORE_DEPRECATIONS
            }
        }
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return loudest;
}

// The indices of the streams recording from a source ("source-outputs") or playing to a sink
// ("sink-inputs") of that name.
QStringList streamsOn(const QString& kind, const QString& device)
{
    const QString objects = kind == QLatin1String("source-outputs") ? QStringLiteral("sources") : QStringLiteral("sinks");
    QString index;
    for (const QString& line : pactl({QStringLiteral("list"), QStringLiteral("short"), objects}).value_or(QString()).split(
             QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList parts = line.split(QLatin1Char('\t'));
        if (parts.size() > 1 && parts[1] == device)
            index = parts[0];
    }
    QStringList streams;
    for (const QString& line : pactl({QStringLiteral("list"), QStringLiteral("short"), kind}).value_or(QString()).split(
             QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList parts = line.split(QLatin1Char('\t'));
        // Our own streams (a client's), not the modules' that make the virtual devices.
        if (parts.size() > 2 && parts[1] == index && parts[2] != QLatin1String("-"))
            streams << parts[0];
    }
    return streams;
}

// Two engines whose candidates go straight to each other, audio only.
struct VoiceCall {
    VoiceCall(CallEngineOptions callerOptions, CallEngineOptions calleeOptions)
        : caller(std::make_unique<CallEngine>(QList<IceServer>(), callerOptions)),
          callee(std::make_unique<CallEngine>(QList<IceServer>(), calleeOptions))
    {
        for (auto [from, to] : {std::pair{caller.get(), callee.get()}, {callee.get(), caller.get()}}) {
            QObject::connect(from, &CallEngine::localIceCandidate, to,
                             [to](const IceCandidate& candidate) { to->addRemoteCandidate(candidate.toMap()); });
        }
    }
    ~VoiceCall()
    {
        QCoro::waitFor(caller->dispose());
        QCoro::waitFor(callee->dispose());
    }

    QString offer()
    {
        QCoro::waitFor(caller->start(false));
        QCoro::waitFor(callee->start(false));
        return QCoro::waitFor(caller->createOffer());
    }
    void answer(const QString& offer) { QCoro::waitFor(caller->acceptAnswer(QCoro::waitFor(callee->createAnswer(offer)))); }
    bool connected() const
    {
        return caller->connectionState() == PeerConnectionState::connected
            && callee->connectionState() == PeerConnectionState::connected;
    }
    CallStats stats(CallEngine& engine) { return QCoro::waitFor(engine.stats()); }

    std::unique_ptr<CallEngine> caller;
    std::unique_ptr<CallEngine> callee;
};

// Takes the devices of `addDevices(name, …)` off the sound server, as unplugging them would.
bool removeDevices(const QString& name)
{
    const std::optional<QString> modules = pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")});
    if (!modules)
        return false;
    QStringList made;
    for (const QString& line : modules->split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (line.contains(QStringLiteral("=") + name + QLatin1Char('-')))
            made.prepend(line.section(QLatin1Char('\t'), 0, 0)); // the last made goes first
    bool all = !made.isEmpty();
    for (const QString& module : made)
        all = pactl({QStringLiteral("unload-module"), module}).has_value() && all;
    return all;
}

// The caller's devices chosen by id, as the settings name them; the callee on the defaults.
CallEngineOptions chosenDevices(const QString& name = QStringLiteral("caller"))
{
    CallEngineOptions options;
    options.devices.microphone = QStringLiteral("pulsesrc:%1-mic").arg(name);
    options.devices.speaker = QStringLiteral("pulsesink:%1-speaker").arg(name);
    return options;
}

} // namespace

class TestCallAudio : public QObject {
    Q_OBJECT

    QByteArray _media;

private slots:
    void initTestCase()
    {
        QVERIFY2(!qgetenv("PULSE_SERVER").isEmpty(), "runs beside its own sound server (tests/call/with-pulse)");
        gst_init(nullptr, nullptr);
        QVERIFY(addDevices(QStringLiteral("caller"), 660));
        _media = qgetenv("TARVELO_MEDIA");
    }

    void cleanup() { qputenv("TARVELO_MEDIA", _media); }

    void voiceBothWaysInEveryCall_data()
    {
        QTest::addColumn<bool>("testTone");
        QTest::newRow("microphones") << false;
        QTest::newRow("test tone instead of the microphones") << true;
    }

    // Call after call, each side's voice reaches the other's loudspeaker: the caller on the
    // devices it chose, the callee on the system's defaults.
    void voiceBothWaysInEveryCall()
    {
        QFETCH(bool, testTone);
        qputenv("TARVELO_MEDIA", testTone ? "test" : "");
        for (int i = 0; i < 5; ++i) {
            VoiceCall call(chosenDevices(), {});
            call.answer(call.offer());
            QTRY_VERIFY_WITH_TIMEOUT(call.connected(), connectTimeoutMs);
            if (!testTone) {
                QCOMPARE(streamsOn(QStringLiteral("source-outputs"), QStringLiteral("caller-mic")).size(), 1);
                QCOMPARE(streamsOn(QStringLiteral("source-outputs"), QStringLiteral("microphone")).size(), 1);
            }
            QTRY_VERIFY_WITH_TIMEOUT(call.stats(*call.caller).packetsReceived > 25
                                         && call.stats(*call.callee).packetsReceived > 25,
                                     10000);
            // Each plays on its own loudspeaker (the stream exists once the first voice came).
            QTRY_COMPARE(streamsOn(QStringLiteral("sink-inputs"), QStringLiteral("caller-speaker")).size(), 1);
            QTRY_COMPARE(streamsOn(QStringLiteral("sink-inputs"), QStringLiteral("speaker")).size(), 1);
            // (A monitor that starts reading takes a moment for its first sound.)
            QElapsedTimer clock;
            clock.start();
            double atCallee = -INFINITY;
            double atCaller = -INFINITY;
            while ((atCallee <= heardDb || atCaller <= heardDb) && clock.elapsed() < 10000) {
                atCallee = std::max(atCallee, loudestDb(QStringLiteral("speaker"), 300));
                atCaller = std::max(atCaller, loudestDb(QStringLiteral("caller-speaker"), 300));
            }
            QVERIFY2(atCallee > heardDb && atCaller > heardDb,
                     qPrintable(QStringLiteral("call %1: %2 dB at the callee, %3 dB at the caller")
                                    .arg(i + 1)
                                    .arg(atCallee)
                                    .arg(atCaller)));
            const CallStats a = call.stats(*call.caller);
            const CallStats b = call.stats(*call.callee);
            QVERIFY2(a.packetsSent > 0 && b.packetsSent > 0 && a.packetsReceived * 2 >= b.packetsSent
                         && b.packetsReceived * 2 >= a.packetsSent,
                     qPrintable(QStringLiteral("call %1: caller %2/%3, callee %4/%5 sent/received")
                                    .arg(i + 1)
                                    .arg(a.packetsSent)
                                    .arg(a.packetsReceived)
                                    .arg(b.packetsSent)
                                    .arg(b.packetsReceived)));
        }
    }

    // What the microphone heard while the call was being set up is not sent when it connects:
    // the far end receives no more than the time since then holds.
    void voiceFromBeforeTheConnectionIsDropped()
    {
        qputenv("TARVELO_MEDIA", "");
        VoiceCall call({}, {});
        const QString offer = call.offer();
        QTest::qWait(1500); // the callee takes its time to answer; the caller's microphone runs
        call.answer(offer);
        QTRY_VERIFY_WITH_TIMEOUT(call.callee->connectionState() == PeerConnectionState::connected, connectTimeoutMs);
        QElapsedTimer since;
        since.start();
        QTRY_VERIFY_WITH_TIMEOUT(call.stats(*call.callee).packetsReceived > 0, 10000);
        QTest::qWait(300);
        const quint64 received = call.stats(*call.callee).packetsReceived;
        // One packet per 10 ms (the Opus frame) since the connection, and a few for the first
        // ones in flight; the 1.5 s before it would be 150 more.
        const quint64 most = quint64(since.elapsed() / 10 + 30);
        QVERIFY2(received <= most, qPrintable(QStringLiteral("%1 packets in %2 ms").arg(received).arg(since.elapsed())));
    }

    // A microphone or loudspeaker whose stream dies during the call is opened again, the user
    // hears of it, and the voice goes on both ways.
    void aDeviceThatFailsIsOpenedAgain()
    {
        qputenv("TARVELO_MEDIA", "");
        QList<DeviceKind> callerFailed;
        QList<DeviceKind> calleeFailed;
        CallEngineOptions callerOptions = chosenDevices();
        callerOptions.deviceFailed = [&](DeviceKind kind) { callerFailed << kind; };
        CallEngineOptions calleeOptions;
        calleeOptions.deviceFailed = [&](DeviceKind kind) { calleeFailed << kind; };
        VoiceCall call(callerOptions, calleeOptions);
        call.answer(call.offer());
        QTRY_VERIFY_WITH_TIMEOUT(call.connected(), connectTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(loudestDb(QStringLiteral("speaker"), 500) > heardDb, 10000);

        const QStringList microphone = streamsOn(QStringLiteral("source-outputs"), QStringLiteral("caller-mic"));
        const QStringList speaker = streamsOn(QStringLiteral("sink-inputs"), QStringLiteral("speaker"));
        QCOMPARE(microphone.size(), 1);
        QCOMPARE(speaker.size(), 1);
        QVERIFY(pulseCommand(QStringLiteral("kill-source-output ") + microphone[0]));
        QVERIFY(pulseCommand(QStringLiteral("kill-sink-input ") + speaker[0]));

        QTRY_COMPARE_WITH_TIMEOUT(callerFailed, QList<DeviceKind>{DeviceKind::microphone}, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(calleeFailed, QList<DeviceKind>{DeviceKind::speaker}, 10000);
        // The same devices again (the chosen one is still there), new streams on them.
        QTRY_VERIFY_WITH_TIMEOUT(streamsOn(QStringLiteral("source-outputs"), QStringLiteral("caller-mic")).size() == 1
                                     && streamsOn(QStringLiteral("source-outputs"), QStringLiteral("caller-mic"))
                                         != microphone,
                                 10000);
        QTRY_VERIFY_WITH_TIMEOUT(streamsOn(QStringLiteral("sink-inputs"), QStringLiteral("speaker")).size() == 1, 10000);
        // The voice goes on, and the callee's loudspeaker plays the caller's microphone again.
        const CallStats before = call.stats(*call.callee);
        QTRY_VERIFY_WITH_TIMEOUT(call.stats(*call.callee).packetsReceived > before.packetsReceived + 25, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(loudestDb(QStringLiteral("speaker"), 500) > heardDb, 10000);
    }

    // Chosen devices that go away during the call: the sound server moves the call's streams to
    // its defaults, the call goes on there, and the user hears of it, once for each. A stream
    // the user moves to another device that is still plugged in is no news.
    void aDeviceThatGoesAwayLeavesTheCallOnTheDefault()
    {
        qputenv("TARVELO_MEDIA", "");
        QVERIFY(addDevices(QStringLiteral("headset"), 550));
        QList<DeviceKind> moved;
        QList<DeviceKind> failed;
        CallEngineOptions callerOptions = chosenDevices(QStringLiteral("headset"));
        callerOptions.deviceMoved = [&](DeviceKind kind) { moved << kind; };
        callerOptions.deviceFailed = [&](DeviceKind kind) { failed << kind; };
        VoiceCall call(callerOptions, {});
        call.answer(call.offer());
        QTRY_VERIFY_WITH_TIMEOUT(call.connected(), connectTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(loudestDb(QStringLiteral("headset-speaker"), 500) > heardDb, 10000);
        const QStringList microphone = streamsOn(QStringLiteral("source-outputs"), QStringLiteral("headset-mic"));
        QCOMPARE(microphone.size(), 1);

        QVERIFY(pactl({QStringLiteral("move-source-output"), microphone[0], QStringLiteral("caller-mic")}));
        QTest::qWait(1500); // three looks of the engine's device watch
        QVERIFY(pactl({QStringLiteral("move-source-output"), microphone[0], QStringLiteral("headset-mic")}));
        QTest::qWait(1500);
        QCOMPARE(moved, QList<DeviceKind>());

        QVERIFY(removeDevices(QStringLiteral("headset")));
        QTRY_VERIFY_WITH_TIMEOUT(moved.contains(DeviceKind::microphone) && moved.contains(DeviceKind::speaker), 10000);
        QCOMPARE(moved.size(), 2);
        QCOMPARE(failed, QList<DeviceKind>());
        // On the defaults now: the callee hears the default microphone, the caller's
        // loudspeaker is the default one (the callee's too, on this server).
        QCOMPARE(streamsOn(QStringLiteral("source-outputs"), QStringLiteral("microphone")).size(), 2);
        QCOMPARE(streamsOn(QStringLiteral("sink-inputs"), QStringLiteral("speaker")).size(), 2);
        const CallStats callee = call.stats(*call.callee);
        const CallStats caller = call.stats(*call.caller);
        QTRY_VERIFY_WITH_TIMEOUT(call.stats(*call.callee).packetsReceived > callee.packetsReceived + 25
                                     && call.stats(*call.caller).packetsReceived > caller.packetsReceived + 25,
                                 5000);
        QTRY_VERIFY_WITH_TIMEOUT(loudestDb(QStringLiteral("speaker"), 500) > heardDb, 10000);
    }
};

QTEST_MAIN(TestCallAudio)
#include "test_call_audio.moc"
