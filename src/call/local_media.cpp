#include "call/local_media.h"

#include "call/gst_helpers.h"
#include "call/peer_connection.h"

#include <QCoroTimer>
#include <QRandomGenerator>

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace tarvelo {

namespace {

// Media constraints of a call.
constexpr int idealWidth = 1280;
constexpr int idealHeight = 720;
constexpr int audioBitrate = 32000;
// Opus FEC before the first receiver report says what the path loses.
constexpr int initialLossHintPercent = 5;
// How long a track may take to show a payload type the peer chose (it needs one buffer).
constexpr int payloadSwitchTimeoutMs = 1000;
constexpr int payloadSwitchPollMs = 5;
// The VP8 encoder's rate buffer and its largest key frame (percent of one frame's share).
constexpr int vp8BufferInitialMs = 500;
constexpr int vp8BufferOptimalMs = 600;
constexpr int vp8BufferMs = 1000;
constexpr int vp8MaxIntraPercent = 300;
// A key frame at least this often even when nobody asks (a lost request is then not final).
constexpr int vp8KeyFrameMaxFrames = 3000;

std::atomic<int> engineCounter{0};

QString rtpBase(const RtpCodec& codec, int payload)
{
    return QStringLiteral("application/x-rtp,media=%1,encoding-name=%2,clock-rate=%3,payload=%4")
        .arg(QLatin1String(codec.media), QLatin1String(codec.encoding))
        .arg(codec.clockRate)
        .arg(payload);
}

// The device the settings chose, or the system's default (the call goes on with it when the
// chosen one is not plugged in, and whoever the options name hears of that).
GstElement* openChosen(const CallEngineOptions& options, DeviceKind kind)
{
    return openDeviceOrDefault(kind, options.devices.of(kind), [&] {
        if (options.deviceMissing)
            options.deviceMissing(kind);
    });
}

} // namespace

QByteArray rtpCapsText(const RtpCodec& codec, int payload, guint ssrc)
{
    return (rtpBase(codec, payload) + QStringLiteral(",ssrc=(uint)%1").arg(ssrc)).toUtf8();
}

QByteArray codecPreferences(const RtpCodec& codec, int payload, bool offering)
{
    return (rtpBase(codec, payload) + QLatin1String(codec.mapFields)
            + (offering ? QLatin1String(codec.offerFields) : QLatin1String()))
        .toUtf8();
}

QByteArray sendFormat(const SendPlan& plan)
{
    return QStringLiteral("video/x-raw,width=%1,height=%2,framerate=(fraction)[1/1,%3/1]")
        .arg(plan.width)
        .arg(plan.height)
        .arg(plan.frameRate)
        .toUtf8();
}

// --- the local capture chains ---------------------------------------------------------------

void CallEngine::_addChain(LocalStream& stream, const std::vector<GstElement*>& chain)
{
    for (GstElement* e : chain) {
        gst_bin_add(GST_BIN(_pipeline), e);
        stream.elements.push_back(e);
    }
    linkChain(chain);
}

CallEngine::LocalTrack CallEngine::_finishTrack(LocalStream& stream, const RtpCodec& codec,
                                                std::vector<GstElement*> chain)
{
    // Each track's SSRC is fixed and named in its caps, so the description lists it and the
    // peer can tell the bundled streams apart from their first packet.
    LocalTrack track;
    track.codec = &codec;
    track.ssrc = QRandomGenerator::global()->generate() | 1u;
    track.payload = codec.defaultPayload;
    track.payloader = chain.back();
    g_object_set(track.payloader, "pt", track.payload, "ssrc", track.ssrc, nullptr);
    track.rtpCaps = capsFilter(rtpCapsText(codec, track.payload, track.ssrc).constData());
    chain.push_back(track.rtpCaps);
    _addChain(stream, chain);
    track.out = gst_element_get_static_pad(track.rtpCaps, "src");
    track.hold = gst_pad_add_probe(
        track.out, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
    return track;
}

void CallEngine::_buildMicrophone(LocalStream& stream)
{
    std::vector<GstElement*> audio;
    if (_options.echoDelayMs > 0) {
        GstElement* echo = make("interaudiosrc");
        g_object_set(echo, "channel", _echoProbeName.toUtf8().constData(), nullptr);
        audio.push_back(echo);
    } else if (testMedia()) {
        GstElement* tone = make("audiotestsrc");
        g_object_set(tone, "is-live", TRUE, "freq", 440.0, "volume", 0.2, "samplesperbuffer", 480, nullptr);
        audio.push_back(tone);
    } else {
        audio.push_back(openChosen(_options, DeviceKind::microphone));
    }
    GstElement* dsp = make("webrtcdsp");
    // The echo bot sends back exactly what it heard: cancelling that as echo would silence it.
    g_object_set(dsp, "probe", _echoProbeName.toUtf8().constData(), "echo-cancel", _options.echoDelayMs <= 0,
                 "noise-suppression", TRUE, "gain-control", TRUE, nullptr);
    stream.microphoneVolume = make("volume");
    stream.opus = make("opusenc");
    // In-band FEC: each packet carries a coarse copy of the one before, which the receiver
    // decodes when that one is lost; the loss hint says how much redundancy to spend.
    g_object_set(stream.opus, "bitrate", audioBitrate, "inband-fec", TRUE, "packet-loss-percentage",
                 initialLossHintPercent, nullptr);
    audio.insert(audio.end(),
                 {make("audioconvert"), make("audioresample"),
                  capsFilter("audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved"), dsp,
                  stream.microphoneVolume, make("audioconvert"), stream.opus, make("rtpopuspay")});
    stream.audio = _finishTrack(stream, opusCodec, std::move(audio));
}

void CallEngine::_buildCamera(LocalStream& stream)
{
    std::vector<GstElement*> chain;
    if (testMedia()) {
        stream.camera = make("videotestsrc");
        g_object_set(stream.camera, "is-live", TRUE, nullptr);
    } else {
        stream.camera = openChosen(_options, DeviceKind::camera);
    }
    chain.push_back(stream.camera);
    const QByteArray size = QStringLiteral("video/x-raw,width=%1,height=%2%3")
                                .arg(idealWidth)
                                .arg(idealHeight)
                                .arg(testMedia() ? QStringLiteral(",framerate=30/1") : QString())
                                .toUtf8();
    if (testMedia()) {
        chain.push_back(capsFilter(size.constData()));
    } else {
        chain.insert(chain.end(), {capsFilter("video/x-raw"), make("videoconvert"), make("videoscale"),
                                   capsFilter(size.constData())});
    }
    stream.cameraValve = make("valve");
    stream.previewTee = make("tee");
    g_object_set(stream.previewTee, "allow-not-linked", TRUE, nullptr);
    GstElement* queue = make("queue");
    g_object_set(queue, "leaky", 2, "max-size-buffers", 3u, "max-size-bytes", 0u, "max-size-time", guint64(0),
                 nullptr);
    // The branch to the encoder renegotiates on its own (a payload type the peer chose, a
    // smaller picture). Were its reconfigure requests to pass the queue, the camera would
    // renegotiate with the whole tee and wait on this branch, which webrtcbin holds until
    // the call is negotiated: the preview would stop.
    GstPad* queueIn = gst_element_get_static_pad(queue, "sink");
    gst_pad_add_probe(
        queueIn, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer) {
            return GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_RECONFIGURE ? GST_PAD_PROBE_DROP
                                                                                             : GST_PAD_PROBE_OK;
        },
        nullptr, nullptr);
    gst_object_unref(queueIn);
    // What the rate control may lower: frame rate (videorate) and picture size (videoscale),
    // through the caps of `sendFormat`.
    GstElement* rate = make("videorate");
    g_object_set(rate, "drop-only", TRUE, nullptr);
    stream.sendFormat = capsFilter(sendFormat(_plan).constData());
    stream.vp8 = make("vp8enc");
    // Constant bit rate with a short buffer, as real-time encoders run: what the rate control
    // asks for is what goes out, frame by frame. Key frames come when the far end asks for one
    // (picture loss) or the picture changes size, and no larger than three frames' share: a
    // periodic or unbounded one bursts into a narrow path's queue, and the voice behind it is
    // lost.
    g_object_set(stream.vp8, "deadline", gint64(1), "target-bitrate", _plan.videoKbps * 1000, "end-usage", 1 /* cbr */,
                 "buffer-initial-size", gint(vp8BufferInitialMs), "buffer-optimal-size", gint(vp8BufferOptimalMs),
                 "buffer-size", gint(vp8BufferMs), "undershoot", 100, "overshoot", 15, "max-intra-bitrate",
                 vp8MaxIntraPercent, "keyframe-max-dist", vp8KeyFrameMaxFrames, "error-resilient", 1, "cpu-used", 8,
                 "threads", 2, "lag-in-frames", 0, nullptr);
    chain.insert(chain.end(), {stream.cameraValve, make("videoconvert"), stream.previewTee, queue, rate,
                               make("videoscale"), stream.sendFormat, stream.vp8, make("rtpvp8pay")});
    stream.video = _finishTrack(stream, vp8Codec, std::move(chain));
    stream.previewPad = gst_element_request_pad_simple(stream.previewTee, "src_%u");
}

void CallEngine::_dropStream(LocalStream& stream)
{
    for (GstElement* added : stream.elements) {
        gst_element_set_state(added, GST_STATE_NULL);
        gst_bin_remove(GST_BIN(_pipeline), added);
    }
    stream.elements.clear();
    _releaseStreamPads(stream);
}

void CallEngine::_releaseStreamPads(LocalStream& stream)
{
    for (LocalTrack* track : {&stream.audio, &stream.video}) {
        if (track->out)
            gst_object_unref(track->out);
        track->out = nullptr;
    }
    if (stream.previewPad) {
        if (stream.previewTee)
            gst_element_release_request_pad(stream.previewTee, stream.previewPad);
        gst_object_unref(stream.previewPad);
        stream.previewPad = nullptr;
    }
}

void CallEngine::_buildPlayback()
{
    _echoProbeName = QStringLiteral("tarvelo-echo-probe-%1").arg(engineCounter.fetch_add(1));
    GstElement* funnel = make("funnel");
    GstElement* probe = make("webrtcechoprobe", _echoProbeName.toUtf8().constData());
    GstElement* sink = nullptr;
    GstElement* delay = nullptr;
    if (_options.echoDelayMs > 0) {
        // The echo bot's "speaker": a queue that holds the peer's voice for the delay, feeding
        // the source that replaces the microphone.
        delay = make("queue");
        const guint64 ns = guint64(_options.echoDelayMs) * GST_MSECOND;
        g_object_set(delay, "min-threshold-time", ns, "max-size-time", ns + 2 * GST_SECOND, "max-size-buffers", 0u,
                     "max-size-bytes", 0u, nullptr);
        sink = make("interaudiosink");
        g_object_set(sink, "channel", _echoProbeName.toUtf8().constData(), nullptr);
    } else if (testMedia()) {
        sink = make("fakesink");
        g_object_set(sink, "sync", FALSE, nullptr);
    } else {
        sink = openChosen(_options, DeviceKind::speaker);
    }
    if (hasProperty(sink, "async"))
        g_object_set(sink, "async", FALSE, nullptr);
    std::vector<GstElement*> chain{funnel,     make("audioconvert"), make("audioresample"), probe,
                                   make("audioconvert"), make("audioresample")};
    if (delay)
        chain.push_back(delay);
    chain.push_back(sink);
    for (GstElement* e : chain)
        gst_bin_add(GST_BIN(_pipeline), e);
    linkChain(chain);
    _playback = funnel;
}

// --- local tracks onto the peer connection -------------------------------------------------------

QCoro::Task<void> CallEngine::_sendWith(std::optional<int> audioPayload, std::optional<int> videoPayload,
                                        bool offering)
{
    if (!_localStream || _tracksAttached)
        co_return;
    std::vector<LocalTrack*> changed;
    for (auto [track, payload] : {std::pair{&_localStream->audio, audioPayload}, {&_localStream->video, videoPayload}}) {
        if (!track->out || !payload || *payload == track->payload)
            continue;
        track->payload = *payload;
        g_object_set(track->payloader, "pt", track->payload, nullptr);
        setFilterCaps(track->rtpCaps, rtpCapsText(*track->codec, track->payload, track->ssrc).constData());
        changed.push_back(track);
    }
    // The payloader takes the new payload type with its next buffer; webrtcbin must see the
    // new caps first, so the tracks wait until their output says so (or has said nothing).
    for (int waited = 0; waited < payloadSwitchTimeoutMs; waited += payloadSwitchPollMs) {
        const bool settled = std::all_of(changed.begin(), changed.end(), [](LocalTrack* track) {
            GstCaps* current = gst_pad_get_current_caps(track->out);
            if (!current)
                return true;
            int payload = -1;
            gst_structure_get_int(gst_caps_get_structure(current, 0), "payload", &payload);
            gst_caps_unref(current);
            return payload == track->payload;
        });
        if (settled)
            break;
        co_await QCoro::sleepFor(std::chrono::milliseconds(payloadSwitchPollMs));
    }
    if (!_connection || !_localStream || _tracksAttached)
        co_return;
    _attachLocalTracks(*_connection, offering);
    _tracksAttached = true;
    for (LocalTrack* track : {&_localStream->audio, &_localStream->video}) {
        if (track->out && track->hold) {
            gst_pad_remove_probe(track->out, track->hold);
            track->hold = 0;
        }
    }
}

void CallEngine::_attachLocalTracks(Peer& peer, bool offering)
{
    if (!_localStream)
        return;
    for (const LocalTrack* track : {&_localStream->audio, &_localStream->video}) {
        if (!track->out)
            continue;
        // The track's transceiver knows its kind and codec before any media reaches it, so
        // that the peer's lines are matched to it by kind and payload type, not to a
        // receive-only transceiver of webrtcbin's own. An offer of ours also names what the
        // codec takes (Opus: two channels, in-band FEC).
        GstCaps* caps = gst_caps_from_string(codecPreferences(*track->codec, track->payload, offering).constData());
        GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(peer.webrtc), "sink_%u");
        GstPad* sink = gst_element_request_pad(peer.webrtc, templ, nullptr, caps);
        if (!sink) {
            gst_caps_unref(caps);
            throw std::runtime_error("webrtcbin refused a track");
        }
        GObject* transceiver = nullptr;
        g_object_get(sink, "transceiver", &transceiver, nullptr);
        if (transceiver) {
            g_object_set(transceiver, "codec-preferences", caps, nullptr);
            // Video: lost packets are asked for again (NACK) and resent on their own stream (RTX).
            if (track->codec == &vp8Codec)
                g_object_set(transceiver, "do-nack", TRUE, nullptr);
            g_object_unref(transceiver);
        }
        gst_caps_unref(caps);
        peer.requestPads.push_back(sink);
        relink(track->out, sink);
    }
}

// --- controls of the local tracks ----------------------------------------------------------------

QCoro::Task<void> CallEngine::setMicrophoneEnabled(bool enabled)
{
    _microphoneEnabled = enabled;
    if (_localStream && _localStream->microphoneVolume)
        g_object_set(_localStream->microphoneVolume, "mute", enabled ? FALSE : TRUE, nullptr);
    co_return;
}

QCoro::Task<void> CallEngine::setCameraEnabled(bool enabled)
{
    if (!_localStream || !_localStream->cameraValve)
        co_return;
    _cameraEnabled = enabled;
    g_object_set(_localStream->cameraValve, "drop", enabled ? FALSE : TRUE, nullptr);
}

QCoro::Task<void> CallEngine::setSpeakerphone(bool on)
{
    // Desktop audio goes to the one output device the user chose; there is no earpiece.
    _speakerphone = on;
    co_return;
}

QCoro::Task<void> CallEngine::applyDefaultAudioRoute(bool video)
{
    try {
        co_await setSpeakerphone(video);
    } catch (...) {
        // The default route is a convenience; the call goes on with whatever route exists.
    }
}

QCoro::Task<void> CallEngine::switchCamera()
{
    if (!_localStream || !_localStream->camera)
        co_return;
    LocalStream& stream = *_localStream;
    ++stream.cameraIndex;
    if (testMedia()) {
        // smpte, ball: a visible change for whoever watches a test call
        g_object_set(stream.camera, "pattern", stream.cameraIndex % 2 == 0 ? 0 : 18, nullptr);
        co_return;
    }
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
    GList* devices = gst_device_monitor_get_devices(monitor);
    const guint count = g_list_length(devices);
    if (count > 1) {
        const guint index = guint(stream.cameraIndex) % count;
        gst_element_set_state(stream.camera, GST_STATE_NULL);
#if defined(Q_OS_MACOS)
        g_object_set(stream.camera, "device-index", int(index), nullptr);
#else
        GstDevice* device = GST_DEVICE(g_list_nth_data(devices, index));
        if (GstStructure* props = gst_device_get_properties(device)) {
            if (const gchar* path = gst_structure_get_string(props, "device.path"))
                g_object_set(stream.camera, "device", path, nullptr);
            gst_structure_free(props);
        }
#endif
        gst_element_sync_state_with_parent(stream.camera);
    }
    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(monitor);
}

} // namespace tarvelo
