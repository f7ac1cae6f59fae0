/*
 * Runs three independent device tests: a microphone level meter, a camera preview and a test
 * sound. The first two each own a GStreamer pipeline whose existence is the "on" state, while the
 * third is on as long as its timer runs. Bus messages come back through a relay to one handler,
 * which turns level readings into a 0 to 1 value and tears down a pipeline that reports an error.
 * Start and failure helpers leave the change signal to their callers, so a switch bound to the
 * state is refreshed even when a start fails.
 */
#include "call/device_check.h"

#include "call/bus_relay.h"
#include "call/call_sounds.h"
#include "call/gst_helpers.h"
#include "async/detach.h"

#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarvelo {

namespace {

// Loudness below this is shown as silence.
constexpr double quietestDb = -60.0;

// The loudest channel's RMS of a "level" message, in dBFS. The element gives one value per
// channel in a GValueArray (deprecated by GLib, and still what it posts).
std::optional<double> loudestRms(GstMessage* message)
{
    const GstStructure* s = gst_message_get_structure(message);
    if (!s || !gst_structure_has_name(s, "level"))
        return std::nullopt;
    const GValue* rms = gst_structure_get_value(s, "rms");
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!rms || !G_VALUE_HOLDS(rms, g_value_array_get_type()))
        return std::nullopt;
    // Stays minus infinity when the array is missing or has no values, which the caller maps to
    // level 0.
    double loudest = -INFINITY;
    auto* array = static_cast<GValueArray*>(g_value_get_boxed(rms));
    for (guint i = 0; array && i < array->n_values; ++i)
        loudest = std::max(loudest, g_value_get_double(g_value_array_get_nth(array, i)));
    G_GNUC_END_IGNORE_DEPRECATIONS
    return loudest;
}

} // namespace

// One running check: its pipeline and the relay of its bus.
struct DeviceCheck::Pipeline {
    GstElement* pipeline = nullptr;
    std::unique_ptr<BusRelay> relay;

    ~Pipeline()
    {
        // The relay goes first, because its callback carries a raw pointer to this object.
        // GStreamer also requires the NULL state before the last reference to a pipeline is
        // dropped.
        relay.reset();
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        }
    }
};

DeviceCheck::DeviceCheck(std::function<DeviceChoice()> inUse, DeviceCheckTiming timing, QObject* parent)
    : QObject(parent), _inUse(std::move(inUse)), _timing(timing)
{
    // A single-shot timer is already inactive when it fires, so listeners of the signal below read
    // testingSpeaker() as false. The timer is started in testSpeaker() after _sounds exists, so
    // the dereference holds.
    _soundTimer.setSingleShot(true);
    connect(&_soundTimer, &QTimer::timeout, this, [this] {
        // Stopping never fails (see CallSounds::stop).
        detach(_sounds->stop());
        emit changed();
    });
}

DeviceCheck::~DeviceCheck()
{
    // The preview hangs on a branch of the camera pipeline, so it lets go before that pipeline is
    // destroyed. The other teardown paths keep the same order.
    _preview.dispose();
    _camera.reset();
    _microphone.reset();
}

void DeviceCheck::setListening(bool on)
{
    if (on == listening())
        return;
    if (on) {
        _startMicrophone();
    } else {
        _microphone.reset();
        _setLevel(0);
    }
    emit changed();
}

void DeviceCheck::setPreviewing(bool on)
{
    if (on == previewing())
        return;
    if (on) {
        _startCamera();
    } else {
        _preview._clearSource();
        _camera.reset();
    }
    emit changed();
}

bool DeviceCheck::testingSpeaker() const
{
    return _soundTimer.isActive();
}

void DeviceCheck::testSpeaker()
{
    if (!_sounds)
        _sounds = std::make_unique<CallSounds>();
    _sounds->setSpeaker(_inUse().speaker);
    // A sound that cannot start says so in the debug log and stays silent (see CallSounds).
    detach(_sounds->startTest());
    // The task is not awaited: this sees what startTest() did before it first suspended. On
    // failure the timer is stopped too, since a repeated test may find it still running from the
    // previous one.
    if (_sounds->playing().isEmpty()) {
        _problem = QStringLiteral("Не удалось включить динамик");
        _soundTimer.stop();
    } else {
        _problem.clear();
        _soundTimer.start(_timing.testSoundMs);
    }
    emit changed();
}

void DeviceCheck::reopen()
{
    if (_microphone) {
        // The old pipeline is closed before the new one opens, so the two do not compete when both
        // use the same device.
        _microphone.reset();
        _startMicrophone();
    }
    if (_camera) {
        _preview._clearSource();
        _camera.reset();
        _startCamera();
    }
    if (_soundTimer.isActive())
        testSpeaker();
    emit changed();
}

void DeviceCheck::_startMicrophone()
{
    auto check = std::make_unique<Pipeline>();
    try {
        check->pipeline = gst_pipeline_new(nullptr);
        // Takes ownership of the floating reference, which the destructor of Pipeline later
        // releases, also when building the chain throws.
        gst_object_ref_sink(check->pipeline);
        GstElement* source = nullptr;
        if (testMedia()) {
            source = make("audiotestsrc");
            g_object_set(source, "is-live", TRUE, "freq", 440.0, "volume", 0.2, nullptr);
        } else {
            source = openDeviceOrDefault(DeviceKind::microphone, _inUse().microphone);
        }
        GstElement* level = make("level");
        // The interval is in nanoseconds: 50 ms becomes 50,000,000, about 20 readings a second.
        // The cast matters because g_object_set is variadic and reads a 64-bit value here.
        g_object_set(level, "interval", guint64(_timing.levelIntervalMs) * GST_MSECOND, "post-messages", TRUE, nullptr);
        GstElement* sink = make("fakesink");
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        const std::vector<GstElement*> chain{source, make("audioconvert"), make("audioresample"), level, sink};
        addChain(check->pipeline, chain);
    } catch (const std::exception&) {
        _fail(check, QStringLiteral("Не удалось открыть микрофон"));
        return;
    }
    Pipeline* raw = check.get();
    GstBus* bus = gst_element_get_bus(check->pipeline);
    check->relay = std::make_unique<BusRelay>(bus, this, [this, raw](GstMessage* m) { _onMessage(raw, m); });
    gst_object_unref(bus);
    // Stored before playback starts, because _onMessage() recognises a pipeline by comparing it
    // with this member. Moving the unique_ptr leaves the address in raw unchanged.
    _microphone = std::move(check);
    _problem.clear();
    if (gst_element_set_state(_microphone->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        _fail(_microphone, QStringLiteral("Не удалось открыть микрофон"));
}

void DeviceCheck::_startCamera()
{
    _preview.initialize();
    auto check = std::make_unique<Pipeline>();
    GstElement* tee = nullptr;
    try {
        check->pipeline = gst_pipeline_new(nullptr);
        gst_object_ref_sink(check->pipeline);
        GstElement* source = nullptr;
        if (testMedia()) {
            source = make("videotestsrc");
            g_object_set(source, "is-live", TRUE, nullptr);
        } else {
            source = openDeviceOrDefault(DeviceKind::camera, _inUse().camera);
        }
        tee = make("tee");
        // Without this, a tee with no linked branch returns a not-linked error and the source
        // stops.
        g_object_set(tee, "allow-not-linked", TRUE, nullptr);
        // The first filter admits raw video alone, as nothing in the chain decodes. The fixed size
        // with square pixels makes videoscale add borders: a 640x480 picture becomes 480x360
        // between side bars.
        const std::vector<GstElement*> chain{source,
                                             capsFilter("video/x-raw"),
                                             make("videoconvert"),
                                             make("videoscale"),
                                             capsFilter("video/x-raw,width=640,height=360,pixel-aspect-ratio=1/1"),
                                             tee};
        addChain(check->pipeline, chain);
    } catch (const std::exception&) {
        _fail(check, QStringLiteral("Не удалось открыть камеру"));
        return;
    }
    Pipeline* raw = check.get();
    GstBus* bus = gst_element_get_bus(check->pipeline);
    check->relay = std::make_unique<BusRelay>(bus, this, [this, raw](GstMessage* m) { _onMessage(raw, m); });
    gst_object_unref(bus);
    _camera = std::move(check);
    _problem.clear();
    GstPad* branch = gst_element_request_pad_simple(tee, "src_%u");
    _preview._setSource(_camera->pipeline, branch);
    gst_object_unref(branch);
    if (gst_element_set_state(_camera->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        _preview._clearSource();
        _fail(_camera, QStringLiteral("Не удалось открыть камеру"));
    }
}

void DeviceCheck::_onMessage(Pipeline* pipeline, GstMessage* message)
{
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        if (pipeline == _microphone.get()) {
            _fail(_microphone, QStringLiteral("Не удалось открыть микрофон"));
        } else if (pipeline == _camera.get()) {
            _preview._clearSource();
            _fail(_camera, QStringLiteral("Не удалось открыть камеру"));
        }
        emit changed();
        return;
    }
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT && pipeline == _microphone.get()) {
        // Maps -60..0 dBFS linearly to 0..1: -30 gives (-30 + 60) / 60 = 0.5, and -75 is clamped
        // to 0. Digital silence can arrive as minus infinity, hence the finite check.
        if (const auto db = loudestRms(message))
            _setLevel(std::isfinite(*db) ? std::clamp((*db - quietestDb) / -quietestDb, 0.0, 1.0) : 0.0);
    }
}

// Takes the owning pointer by reference, so it accepts a member or a pipeline still being built;
// comparing addresses tells whether the meter must drop to 0.
void DeviceCheck::_fail(std::unique_ptr<Pipeline>& pipeline, const QString& problem)
{
    pipeline.reset();
    if (&pipeline == &_microphone)
        _setLevel(0);
    _problem = problem;
}

void DeviceCheck::_setLevel(qreal level)
{
    // qFuzzyCompare is unreliable when a value is 0, so both sides are shifted by 1.
    if (qFuzzyCompare(level + 1, _level + 1))
        return;
    _level = level;
    emit levelChanged();
}

} // namespace tarvelo
