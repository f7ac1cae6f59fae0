// The device lists, the choice and the checks against a real PulseAudio server of the test's own
// (null sinks and sources loaded and unloaded with pactl, as a headset comes and goes), and
// cameras from a GStreamer device provider of the test's own that offers test pictures.
#include "../await.h"
#include "../child_process.h"

#include "call/call_engine.h"
#include "call/call_sounds.h"
#include "call/desktop_calls.h"
#include "call/device_check.h"
#include "call/media_devices.h"
#include "data/settings.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gst/gst.h>

#include <optional>

using namespace tarvelo;

namespace {

// --- a camera provider of the test's own: each device a live test picture ----------------------

struct TestCamera {
    GstDevice parent;
};
struct TestCameraClass {
    GstDeviceClass parent;
};

GType testCameraType();

GstElement* createTestCamera(GstDevice*, const gchar* name)
{
    GstElement* source = gst_element_factory_make("videotestsrc", name);
    g_object_set(source, "is-live", TRUE, nullptr);
    return source;
}

G_DEFINE_TYPE(TestCamera, test_camera, GST_TYPE_DEVICE)
void test_camera_class_init(TestCameraClass* klass)
{
    GST_DEVICE_CLASS(klass)->create_element = createTestCamera;
}
void test_camera_init(TestCamera*) {}
GType testCameraType()
{
    return test_camera_get_type();
}

struct TestCameraProvider {
    GstDeviceProvider parent;
};
struct TestCameraProviderClass {
    GstDeviceProviderClass parent;
};

G_DEFINE_TYPE(TestCameraProvider, test_camera_provider, GST_TYPE_DEVICE_PROVIDER)
void test_camera_provider_class_init(TestCameraProviderClass* klass)
{
    auto* provider = GST_DEVICE_PROVIDER_CLASS(klass);
    // Devices come and go only when the test says so; a probe lists those added and not removed.
    provider->probe = [](GstDeviceProvider* self) -> GList* {
        GST_OBJECT_LOCK(self);
        GList* devices = g_list_copy_deep(self->devices, [](gconstpointer d, gpointer) -> gpointer {
            return gst_object_ref(GST_OBJECT(const_cast<gpointer>(d)));
        }, nullptr);
        GST_OBJECT_UNLOCK(self);
        return devices;
    };
    provider->start = [](GstDeviceProvider*) -> gboolean { return TRUE; };
    provider->stop = [](GstDeviceProvider*) {};
    gst_device_provider_class_set_static_metadata(provider, "Test cameras", "Video/Source", "Test pictures as cameras",
                                                  "Tarvelo");
}
void test_camera_provider_init(TestCameraProvider*) {}

GstDeviceProvider* cameraProvider()
{
    static GstDeviceProvider* provider = [] {
        gst_device_provider_register(nullptr, "tarvelotestcameras", GST_RANK_PRIMARY, test_camera_provider_get_type());
        GstDeviceProviderFactory* factory = gst_device_provider_factory_find("tarvelotestcameras");
        GstDeviceProvider* made = gst_device_provider_factory_get(factory);
        gst_object_unref(factory);
        return made;
    }();
    return provider;
}

GstDevice* newCamera(const char* name)
{
    GstCaps* caps = gst_caps_from_string("video/x-raw");
    auto* device = GST_DEVICE(g_object_new(testCameraType(), "display-name", name, "device-class", "Video/Source",
                                           "caps", caps, nullptr));
    gst_caps_unref(caps);
    return device;
}

// --- the PulseAudio server ----------------------------------------------------------------------

// One PulseAudio daemon in a private runtime directory, ended with the test.
class PulseServer {
public:
    bool start()
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
        if (daemon.isEmpty())
            return false;
        _socket = _dir.filePath(QStringLiteral("native"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _dir.path());
        env.insert(QStringLiteral("HOME"), _dir.path());
        _daemon.setProcessEnvironment(env);
        _daemon.setProcessChannelMode(QProcess::MergedChannels);
        endsWithTheTest(_daemon);
        _daemon.start(daemon, {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                               QStringLiteral("--use-pid-file=no"), QStringLiteral("--system=no"),
                               QStringLiteral("--disallow-exit"), QStringLiteral("-F"), QStringLiteral("/dev/null"),
                               QStringLiteral("--load=module-native-protocol-unix auth-anonymous=1 socket=") + _socket,
                               QStringLiteral("--load=module-null-sink sink_name=desk "
                                              "sink_properties=device.description=Desk"),
                               QStringLiteral("--load=module-null-source source_name=room description=Room")});
        if (!_daemon.waitForStarted(5000))
            return false;
        // The clients of this process (GStreamer, pactl) find this server and no other.
        qputenv("PULSE_SERVER", ("unix:" + _socket).toUtf8());
        qputenv("XDG_RUNTIME_DIR", _dir.path().toUtf8());
        return QTest::qWaitFor([&] { return pactl({QStringLiteral("info")}).has_value(); }, 10000);
    }

    ~PulseServer()
    {
        if (_daemon.state() != QProcess::NotRunning) {
            _daemon.terminate();
            if (!_daemon.waitForFinished(5000))
                _daemon.kill();
            _daemon.waitForFinished(2000);
        }
    }

    // pactl's output, nullopt when it fails.
    static std::optional<QString> pactl(const QStringList& arguments)
    {
        QProcess process;
        endsWithTheTest(process);
        process.start(QStringLiteral("pactl"), arguments);
        if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
            return std::nullopt;
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    // Loads a module; its index (for unload), or -1.
    static int load(const QStringList& arguments)
    {
        const auto out = pactl(QStringList{QStringLiteral("load-module")} + arguments);
        return out ? out->trimmed().toInt() : -1;
    }

    static bool unload(int module) { return pactl({QStringLiteral("unload-module"), QString::number(module)}).has_value(); }

    // The name of the source (or sink) our streams record from (play to): the "Source:"/"Sink:"
    // line of each stream in `pactl list source-outputs` / `sink-inputs`, as names.
    static QStringList streamTargets(const QString& what, const QString& objects, const QString& field)
    {
        QMap<QString, QString> names; // index -> name
        const QString all = pactl({QStringLiteral("list"), QStringLiteral("short"), objects}).value_or(QString());
        for (const QString& line : all.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList parts = line.split(QLatin1Char('\t'));
            if (parts.size() > 1)
                names[parts[0]] = parts[1];
        }
        QStringList targets;
        const QString streams = pactl({QStringLiteral("list"), what}).value_or(QString());
        const QRegularExpression pattern(QStringLiteral("^\\s*%1: (\\d+)$").arg(field), QRegularExpression::MultilineOption);
        for (auto it = pattern.globalMatch(streams); it.hasNext();)
            targets << names.value(it.next().captured(1));
        return targets;
    }

    static QStringList recordingFrom()
    {
        return streamTargets(QStringLiteral("source-outputs"), QStringLiteral("sources"), QStringLiteral("Source"));
    }
    static QStringList playingTo()
    {
        return streamTargets(QStringLiteral("sink-inputs"), QStringLiteral("sinks"), QStringLiteral("Sink"));
    }

private:
    QTemporaryDir _dir;
    QString _socket;
    QProcess _daemon;
};

// Starts both engines and lets them negotiate and connect, candidates handed straight across.
bool startCall(CallEngine& caller, CallEngine& callee, bool video)
{
    QObject::connect(&caller, &CallEngine::localIceCandidate, &callee,
                     [&](const IceCandidate& c) { callee.addRemoteCandidate(c.toMap()); });
    QObject::connect(&callee, &CallEngine::localIceCandidate, &caller,
                     [&](const IceCandidate& c) { caller.addRemoteCandidate(c.toMap()); });
    ::await(caller.start(video));
    ::await(callee.start(video));
    const QString offer = ::await(caller.createOffer());
    const QString answer = ::await(callee.createAnswer(offer));
    ::await(caller.acceptAnswer(answer));
    return QTest::qWaitFor(
        [&] {
            return caller.connectionState() == PeerConnectionState::connected
                && callee.connectionState() == PeerConnectionState::connected;
        },
        20000);
}

QStringList names(const DeviceListModel* list)
{
    QStringList out;
    for (int row = 0; row < list->rowCount(); ++row)
        out << list->data(list->index(row), DeviceListModel::nameRole).toString();
    return out;
}

int rowOf(const DeviceListModel* list, const QString& name)
{
    return int(names(list).indexOf(name));
}

} // namespace

class MediaDevicesTest : public QObject {
    Q_OBJECT

    PulseServer pulse;
    QTemporaryDir dir;
    std::unique_ptr<AppSettings> settings;

private slots:
    void initTestCase()
    {
        qunsetenv("TARVELO_MEDIA");
        QVERIFY2(pulse.start(), "the test's PulseAudio server did not start");
        gst_init(nullptr, nullptr);
        cameraProvider();
    }

    void init()
    {
        settings = AppSettings::open(dir.path());
        for (DeviceKind kind : {DeviceKind::microphone, DeviceKind::speaker, DeviceKind::camera})
            settings->setDevice(kind, std::nullopt);
    }

    void cleanup() { settings.reset(); }

    // What the server has is listed, the default row first; sink monitors are no microphones;
    // a device plugged in or out shows up without asking.
    void listsFollowHotPlug()
    {
        MediaDevices devices(*settings);
        QTRY_COMPARE(names(devices.speakers()),
                     (QStringList{QStringLiteral("Как в системе (Desk)"), QStringLiteral("Desk")}));
        QCOMPARE(names(devices.microphones()),
                 (QStringList{QStringLiteral("Как в системе (Room)"), QStringLiteral("Room")}));
        QCOMPARE(devices.speakers()->data(devices.speakers()->index(1), DeviceListModel::deviceIdRole).toString(),
                 QStringLiteral("pulsesink:desk"));

        const int headset = PulseServer::load({QStringLiteral("module-null-sink"), QStringLiteral("sink_name=headset"),
                                               QStringLiteral("sink_properties=device.description=Headset")});
        QVERIFY(headset >= 0);
        QTRY_VERIFY(names(devices.speakers()).contains(QStringLiteral("Headset")));
        QVERIFY(!names(devices.microphones()).join(QLatin1Char('|')).contains(QStringLiteral("Monitor")));
        QVERIFY(PulseServer::unload(headset));
        QTRY_VERIFY(!names(devices.speakers()).contains(QStringLiteral("Headset")));
    }

    // A chosen device that goes keeps its choice: the default is in use meanwhile, with a note
    // naming it; when it comes back it is in use again.
    void aChosenDeviceThatGoesFallsBackAndReturns()
    {
        int headset = PulseServer::load({QStringLiteral("module-null-sink"), QStringLiteral("sink_name=headset"),
                                         QStringLiteral("sink_properties=device.description=Headset")});
        MediaDevices devices(*settings);
        QTRY_VERIFY(rowOf(devices.speakers(), QStringLiteral("Headset")) > 0);
        QVERIFY(devices.choose(devices.speakers(), rowOf(devices.speakers(), QStringLiteral("Headset"))));
        QCOMPARE(devices.inUse().speaker, QStringLiteral("pulsesink:headset"));
        QCOMPARE(settings->device(DeviceKind::speaker)->name, QStringLiteral("Headset"));
        QCOMPARE(AppSettings::open(dir.path())->device(DeviceKind::speaker)->id, QStringLiteral("pulsesink:headset"));
        QVERIFY(devices.speakerNote().isEmpty());

        QVERIFY(PulseServer::unload(headset));
        QTRY_COMPARE(devices.speakers()->currentIndex(), 0);
        QCOMPARE(devices.speakerNote(), QStringLiteral("Динамик «Headset» не подключён — пока используется системный динамик"));
        QCOMPARE(devices.inUse().speaker, QString());
        QCOMPARE(devices.chosen().speaker, QStringLiteral("pulsesink:headset"));

        headset = PulseServer::load({QStringLiteral("module-null-sink"), QStringLiteral("sink_name=headset"),
                                     QStringLiteral("sink_properties=device.description=Headset")});
        QTRY_COMPARE(devices.speakers()->currentIndex(), rowOf(devices.speakers(), QStringLiteral("Headset")));
        QVERIFY(devices.speakerNote().isEmpty());

        // Row 0 goes back to the system's default: nothing is stored.
        QVERIFY(devices.choose(devices.speakers(), 0));
        QVERIFY(!settings->device(DeviceKind::speaker));
        QVERIFY(PulseServer::unload(headset));
    }

    // A call records from the chosen microphone and plays on the chosen speaker; a chosen one
    // that is missing when the call starts is reported, and the call goes on with the default.
    void aCallUsesTheChosenDevices()
    {
        const int mic = PulseServer::load({QStringLiteral("module-null-source"), QStringLiteral("source_name=usbmic"),
                                           QStringLiteral("description=UsbMic")});
        QVERIFY(mic >= 0);
        QList<DeviceKind> missing;
        {
            CallEngineOptions options;
            options.devices.microphone = QStringLiteral("pulsesrc:usbmic");
            options.deviceMissing = [&](DeviceKind kind) { missing << kind; };
            CallEngine engine({}, options);
            ::await(engine.start(false));
            QTRY_COMPARE(PulseServer::recordingFrom(), QStringList{QStringLiteral("usbmic")});
            ::await(engine.dispose());
        }
        QTRY_COMPARE(PulseServer::recordingFrom(), QStringList());
        QVERIFY(missing.isEmpty());

        QVERIFY(PulseServer::unload(mic));
        {
            CallEngineOptions options;
            options.devices.microphone = QStringLiteral("pulsesrc:usbmic");
            options.deviceMissing = [&](DeviceKind kind) { missing << kind; };
            CallEngine engine({}, options);
            ::await(engine.start(false));
            QCOMPARE(missing, QList<DeviceKind>{DeviceKind::microphone});
            QTRY_COMPARE(PulseServer::recordingFrom().size(), 1); // the server's default source
            QVERIFY(!PulseServer::recordingFrom().contains(QStringLiteral("usbmic")));
            ::await(engine.dispose());
        }

        // The call's sounds go to the chosen speaker.
        const int headset = PulseServer::load({QStringLiteral("module-null-sink"), QStringLiteral("sink_name=headset"),
                                               QStringLiteral("sink_properties=device.description=Headset")});
        {
            CallSounds sounds;
            sounds.setSpeaker(QStringLiteral("pulsesink:headset"));
            ::await(sounds.startOutgoing());
            QTRY_COMPARE(PulseServer::playingTo(), QStringList{QStringLiteral("headset")});
            ::await(sounds.stop());
        }
        QTRY_COMPARE(PulseServer::playingTo(), QStringList());
        QVERIFY(PulseServer::unload(headset));
    }

    // Two engines call each other: the callee plays what it hears on the speaker it chose, the
    // caller on the system's default.
    void aCallPlaysOnTheChosenSpeaker()
    {
        if (!qEnvironmentVariableIsSet("TARVELO_PRIVATE_NETWORK"))
            QSKIP("needs the private network of tests/call/private-network (ICE leaves loopback alone)");
        const int headset = PulseServer::load({QStringLiteral("module-null-sink"), QStringLiteral("sink_name=headset"),
                                               QStringLiteral("sink_properties=device.description=Headset")});
        CallEngineOptions calleeOptions;
        calleeOptions.devices.speaker = QStringLiteral("pulsesink:headset");
        {
            CallEngine caller({});
            CallEngine callee({}, calleeOptions);
            QVERIFY(startCall(caller, callee, false));
            QTRY_VERIFY_WITH_TIMEOUT(PulseServer::playingTo().size() == 2, 10000);
            QStringList targets = PulseServer::playingTo();
            targets.sort();
            QCOMPARE(targets, (QStringList{QStringLiteral("desk"), QStringLiteral("headset")}));
            ::await(caller.dispose());
            ::await(callee.dispose());
        }
        QTRY_COMPARE(PulseServer::playingTo(), QStringList());
        QVERIFY(PulseServer::unload(headset));
    }

    // An incoming video call on a machine without a camera: voice goes out, the peer's picture
    // still comes in.
    void aVideoCallWithoutACameraSendsVoice()
    {
        if (!qEnvironmentVariableIsSet("TARVELO_PRIVATE_NETWORK"))
            QSKIP("needs the private network of tests/call/private-network (ICE leaves loopback alone)");
        GstDevice* camera = newCamera("Камера звонящего");
        gst_device_provider_device_add(cameraProvider(), camera);
        CallEngineOptions callerOptions;
        callerOptions.devices.camera = QStringLiteral("videotestsrc:Камера звонящего");
        CallEngineOptions calleeOptions;
        calleeOptions.noCamera = true;
        {
            CallEngine caller({}, callerOptions);
            CallEngine callee({}, calleeOptions);
            QVERIFY(startCall(caller, callee, true));
            QVERIFY(!callee.cameraEnabled());
            QTRY_VERIFY_WITH_TIMEOUT(callee.remoteTrackKinds().contains(QStringLiteral("video")), 10000);
            QTRY_VERIFY_WITH_TIMEOUT(callee.remoteRenderer()->frames() > 5, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(caller.remoteTrackKinds().contains(QStringLiteral("audio")), 10000);
            QVERIFY(!caller.remoteTrackKinds().contains(QStringLiteral("video")));
            ::await(caller.dispose());
            ::await(callee.dispose());
        }
        gst_device_provider_device_remove(cameraProvider(), camera);
    }

    // The service tells of a chosen device a call did not find (the user sees it as a notice).
    void theServiceReportsAMissingDevice()
    {
        settings->setDevice(DeviceKind::microphone, ChosenDevice{QStringLiteral("pulsesrc:gone"), QStringLiteral("Гарнитура")});
        MediaDevices devices(*settings);
        QCOMPARE(devices.microphoneNote(), QStringLiteral("Микрофон «Гарнитура» не подключён — пока используется системный микрофон"));
        QSignalSpy notices(&devices, &MediaDevices::notice);
        devices.reportMissing(DeviceKind::microphone);
        QCOMPARE(notices.count(), 1);
        QCOMPARE(notices.first().first().toString(), devices.microphoneNote());
    }

    // The meter hears the chosen microphone: a tone is loud, a silent source is quiet, and a
    // new choice reopens the meter on the new device.
    void theLevelMeterFollowsTheChosenMicrophone()
    {
        const int tone = PulseServer::load({QStringLiteral("module-sine-source"), QStringLiteral("source_name=tone"),
                                            QStringLiteral("frequency=440")});
        QVERIFY(tone >= 0);
        MediaDevices devices(*settings);
        QTRY_VERIFY(rowOf(devices.microphones(), QStringLiteral("Sine source at 440 Hz")) > 0
                    || names(devices.microphones()).size() > 2);
        int toneRow = -1;
        for (int row = 1; row < devices.microphones()->rowCount(); ++row)
            if (devices.microphones()->deviceAt(row)->id == QStringLiteral("pulsesrc:tone"))
                toneRow = row;
        QVERIFY(toneRow > 0);
        QVERIFY(devices.choose(devices.microphones(), toneRow));

        DeviceCheck* check = devices.check();
        check->setListening(true);
        QVERIFY(check->listening());
        QTRY_VERIFY(check->level() > 0.5);
        QTRY_COMPARE(PulseServer::recordingFrom(), QStringList{QStringLiteral("tone")});

        QVERIFY(devices.choose(devices.microphones(), rowOf(devices.microphones(), QStringLiteral("Room"))));
        QTRY_COMPARE(PulseServer::recordingFrom(), QStringList{QStringLiteral("room")});
        QTRY_VERIFY(check->level() < 0.05);

        check->setListening(false);
        QCOMPARE(check->level(), 0.0);
        QTRY_COMPARE(PulseServer::recordingFrom(), QStringList());
        QVERIFY(PulseServer::unload(tone));
    }

    // The test sound plays on the chosen speaker for its time, then stops.
    void theTestSoundPlaysOnTheChosenSpeaker()
    {
        MediaDevices devices(*settings);
        QTRY_VERIFY(rowOf(devices.speakers(), QStringLiteral("Desk")) > 0);
        QVERIFY(devices.choose(devices.speakers(), rowOf(devices.speakers(), QStringLiteral("Desk"))));
        DeviceCheck check([&] { return devices.inUse(); }, DeviceCheckTiming{600, 50});
        check.testSpeaker();
        QVERIFY(check.testingSpeaker());
        QVERIFY(check.problem().isEmpty());
        QTRY_COMPARE(PulseServer::playingTo(), QStringList{QStringLiteral("desk")});
        QTRY_VERIFY(!check.testingSpeaker());
        QTRY_COMPARE(PulseServer::playingTo(), QStringList());
    }

    // Without a camera the lists say so; a camera plugged in is listed, previewed when chosen,
    // and its going is noted.
    void camerasComeAndGo()
    {
        if (!probeDevices(DeviceKind::camera).isEmpty())
            QSKIP("this machine has cameras of its own");
        MediaDevices devices(*settings);
        QVERIFY(!devices.hasCamera());
        QCOMPARE(names(devices.cameras()), QStringList{QStringLiteral("Как в системе")});

        GstDevice* camera = newCamera("Тестовая камера");
        gst_device_provider_device_add(cameraProvider(), camera);
        QTRY_VERIFY(devices.hasCamera());
        QCOMPARE(names(devices.cameras()), (QStringList{QStringLiteral("Как в системе"), QStringLiteral("Тестовая камера")}));
        QVERIFY(devices.choose(devices.cameras(), 1));
        QCOMPARE(devices.inUse().camera, QStringLiteral("videotestsrc:Тестовая камера"));

        DeviceCheck* check = devices.check();
        check->setPreviewing(true);
        QVERIFY(check->previewing());
        QTRY_VERIFY(check->preview()->frames() > 5);
        QVERIFY(check->problem().isEmpty());

        // Heard although the preview opened the camera meanwhile (opening a device must not turn
        // off the notifications the lists follow).
        // A call takes the camera from the preview (a camera streams to one reader at a time).
        const auto engines = gstreamerEngines({}, &devices);
        const auto engine = engines({});
        QVERIFY(!check->previewing());
        check->setPreviewing(true);
        QTRY_VERIFY(check->preview()->frames() > 0);

        gst_device_provider_device_remove(cameraProvider(), camera);
        QTRY_VERIFY(!devices.hasCamera());
        QCOMPARE(devices.cameraNote(), QStringLiteral("Камера «Тестовая камера» не подключена — пока используется системная камера"));
        // The preview reopened on the default camera, which this machine does not have.
        QTRY_VERIFY(!check->previewing());
        QCOMPARE(check->problem(), QStringLiteral("Не удалось открыть камеру"));
        check->setPreviewing(false);
    }
};

QTEST_GUILESS_MAIN(MediaDevicesTest)
#include "test_media_devices.moc"
