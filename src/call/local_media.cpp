#include "call/local_media.h"

#include "call/gst_helpers.h"
#include "call/peer_connection.h"
#include "core/time.h"

#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <QCoroTimer>
#include <QRandomGenerator>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <utility>

namespace tarvelo {

namespace {

// Media constraints of a call.
constexpr int idealWidth = 1280;
constexpr int idealHeight = 720;
constexpr int audioBitrate = 32000;
// The voice goes out in 10 ms Opus frames: with 20 ms ones (the encoder's default, and what
// browsers send) the delay bench measured 30–35 ms more from microphone to loudspeaker (150 ms
// against 118 on a clean link), for 50 more packets a second, about 20 kbit/s of headers.
constexpr int opusFrameMs = 10;
// Opus FEC before the first receiver report says what the path loses.
constexpr int initialLossHintPercent = 5;
// The VP8 encoder's rate buffer and its largest key frame (percent of one frame's share).
constexpr int vp8BufferInitialMs = 500;
constexpr int vp8BufferOptimalMs = 600;
constexpr int vp8BufferMs = 1000;
constexpr int vp8MaxIntraPercent = 300;
// A key frame at least this often even when nobody asks (a lost request is then not final).
constexpr int vp8KeyFrameMaxFrames = 3000;

// The sound devices' buffers: what the device hands over at a time, and the most the capture
// ring and the sound server's playback queue hold. GStreamer's defaults (10 and 200 ms) let the
// server keep up to 200 ms of the peer's voice queued before the loudspeaker; the sink's part
// of the pipeline's latency is one segment more than its queue.
constexpr gint64 deviceSegmentUs = 10'000;
constexpr gint64 captureBufferUs = 60'000;
constexpr gint64 playbackBufferUs = 30'000;
// A microphone that has given nothing for this long has stopped: it is opened again, at most
// this often, and the watch that finds it out looks this often.
constexpr qint64 captureStallMs = 3000;
constexpr qint64 reopenIntervalMs = 2000;
constexpr int mediaWatchMs = 500;
// The jitter buffers hold the peer's packets for a floor plus a multiple of the jitter they
// measure on its voice, in steps, up to a ceiling; they grow at once when the path asks for
// more and shrink only after it has asked for less for a while (every change is a skip or a
// short silence on the loudspeaker).
constexpr int jitterFloorMs = 20;
constexpr int jitterMultiple = 3;
constexpr int jitterStepMs = 10;
constexpr int jitterCeilingMs = 400;
constexpr qint64 jitterShrinkAfterMs = 10000;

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

void setBuffers(GstElement* device, gint64 bufferUs)
{
    if (hasProperty(device, "buffer-time") && hasProperty(device, "latency-time"))
        g_object_set(device, "buffer-time", bufferUs, "latency-time", deviceSegmentUs, nullptr);
}

// Renegotiation requests going upstream through `pad` stop there.
void dropReconfigure(GstPad* pad)
{
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer) {
            return GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_RECONFIGURE ? GST_PAD_PROBE_DROP
                                                                                             : GST_PAD_PROBE_OK;
        },
        nullptr, nullptr);
}

// The sink pad `element`'s source pad feeds (a reference of ours), or none.
GstPad* fedPad(GstElement* element)
{
    GstPad* out = gst_element_get_static_pad(element, "src");
    GstPad* peer = out ? gst_pad_get_peer(out) : nullptr;
    if (out)
        gst_object_unref(out);
    return peer;
}

// Takes a device element out of the running pipeline.
void removeElement(GstElement* pipeline, GstElement* element)
{
    gst_element_set_state(element, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(pipeline), element);
}

// The jitter buffers of a peer connection, references of ours.
std::vector<GstElement*> jitterBuffers(GstElement* webrtc)
{
    std::vector<GstElement*> found;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done) {
        switch (gst_iterator_next(it, &item)) {
        case GST_ITERATOR_OK: {
            auto* element = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory* factory = gst_element_get_factory(element);
            if (factory && g_str_equal(GST_OBJECT_NAME(factory), "rtpjitterbuffer"))
                found.push_back(GST_ELEMENT(gst_object_ref(element)));
            g_value_reset(&item);
            break;
        }
        case GST_ITERATOR_RESYNC:
            for (GstElement* e : found)
                gst_object_unref(e);
            found.clear();
            gst_iterator_resync(it);
            break;
        default: done = true; break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

// Whether a jitter buffer carries a voice (its caps say so once its first packet passed).
bool carriesAudio(GstElement* jitterBuffer)
{
    GstPad* pad = gst_element_get_static_pad(jitterBuffer, "sink");
    GstCaps* caps = pad ? gst_pad_get_current_caps(pad) : nullptr;
    const gchar* media = caps && gst_caps_get_size(caps) > 0
        ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "media")
        : nullptr;
    const bool audio = media && g_str_equal(media, "audio");
    if (caps)
        gst_caps_unref(caps);
    if (pad)
        gst_object_unref(pad);
    return audio;
}

// The sound server's name of the device the stream of `element` is on now; empty for an
// element that is not a sound server's stream, or before its stream exists.
QString currentDevice(GstElement* element)
{
    if (!element || !hasProperty(element, "current-device"))
        return {};
    gchar* name = nullptr;
    g_object_get(element, "current-device", &name, nullptr);
    QString device = QString::fromUtf8(name ? name : "");
    g_free(name);
    return device;
}

} // namespace

void tuneJitterBuffer(GstElement* jitterBuffer)
{
    // rtpbin has given it webrtcbin's latency (200 ms) before adding it; it starts at the floor
    // instead, and the engine's watch grows it with the jitter it measures.
    g_object_set(jitterBuffer, "do-lost", TRUE, "latency", guint(jitterFloorMs), nullptr);
}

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

GstElement* CallEngine::_openMicrophone()
{
    if (_options.echoDelayMs > 0) {
        GstElement* echo = make("interaudiosrc");
        g_object_set(echo, "channel", _echoProbeName.toUtf8().constData(), nullptr);
        return echo;
    }
    if (testMedia()) {
        GstElement* tone = make("audiotestsrc");
        g_object_set(tone, "is-live", TRUE, "freq", 440.0, "volume", 0.2, "samplesperbuffer", 480, nullptr);
        return tone;
    }
    GstElement* device = openChosen(_options, DeviceKind::microphone);
    setBuffers(device, captureBufferUs);
    return device;
}

void CallEngine::_watchMicrophone(LocalStream& stream)
{
    stream.microphoneBuffer.store(0);
    stream.microphoneOpenedMs = steadyClockMs();
    GstPad* out = gst_element_get_static_pad(stream.microphone, "src");
    gst_pad_add_probe(
        out, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            static_cast<LocalStream*>(data)->microphoneBuffer.store(steadyClockMs(), std::memory_order_relaxed);
            return GST_PAD_PROBE_OK;
        },
        &stream, nullptr);
    gst_object_unref(out);
}

void CallEngine::_buildMicrophone(LocalStream& stream)
{
    stream.microphone = _openMicrophone();
    GstElement* dsp = make("webrtcdsp");
    // The echo bot sends back exactly what it heard: cancelling that as echo would silence it.
    g_object_set(dsp, "probe", _echoProbeName.toUtf8().constData(), "echo-cancel", _options.echoDelayMs <= 0,
                 "noise-suppression", TRUE, "gain-control", TRUE, nullptr);
    stream.microphoneVolume = make("volume");
    stream.opus = make("opusenc");
    // In-band FEC: each packet carries a coarse copy of the one before, which the receiver
    // decodes when that one is lost; the loss hint says how much redundancy to spend.
    g_object_set(stream.opus, "bitrate", audioBitrate, "frame-size", opusFrameMs, "inband-fec", TRUE,
                 "packet-loss-percentage", initialLossHintPercent, nullptr);
    // The source never waits for what comes after it: a leaky queue takes its buffers (and
    // drops the oldest when the chain behind stands still, as it may while a dead path is
    // recovered), so a microphone that gives nothing has really stopped, and one that has can
    // be stopped from this thread without waiting on a blocked stream.
    GstElement* decouple = make("queue");
    g_object_set(decouple, "leaky", 2 /* downstream: the oldest */, "max-size-time", guint64(200) * GST_MSECOND,
                 "max-size-buffers", 0u, "max-size-bytes", 0u, nullptr);
    std::vector<GstElement*> audio{stream.microphone, decouple, make("audioconvert"), make("audioresample"),
                                   capsFilter("audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved"),
                                   dsp, stream.microphoneVolume, make("audioconvert"), stream.opus,
                                   make("rtpopuspay")};
    stream.audio = _finishTrack(stream, opusCodec, std::move(audio));
    // A sound source does its first negotiation when its streaming thread first looks at its
    // pad's reconfigure flag. pulsesrc clears that flag on every renegotiation request it
    // receives (it never renegotiates once running), so a request that arrives between its
    // start and that first look (the track being linked to the peer connection, a payload type
    // the peer chose) left it unnegotiated: it read from a ring buffer it never acquired ("in
    // wrong state"), stopped for good, and the call sent no voice. The converter after the
    // source takes any format and its downstream caps never change, so no request needs to
    // reach the source.
    GstPad* into = gst_element_get_static_pad(decouple, "sink");
    dropReconfigure(into);
    // A source that fails sends the end of its stream after its error; the call goes on with
    // the one opened in its place (see `_reopenMicrophone`), so that end stops here.
    gst_pad_add_probe(
        into, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer) {
            return GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS ? GST_PAD_PROBE_DROP
                                                                                   : GST_PAD_PROBE_OK;
        },
        nullptr, nullptr);
    gst_object_unref(into);
    _watchMicrophone(stream);
    // Nothing goes out before the connection is up (see `_setAudioSending`).
    gst_pad_add_probe(
        stream.audio.out, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            return static_cast<LocalStream*>(data)->audioSending.load(std::memory_order_relaxed) ? GST_PAD_PROBE_OK
                                                                                                 : GST_PAD_PROBE_DROP;
        },
        &stream, nullptr);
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
    dropReconfigure(queueIn);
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
    stream.videoFunnel = make("funnel");
    chain.insert(chain.end(), {stream.cameraValve, make("videoconvert"), stream.previewTee, queue, rate,
                               make("videoscale"), stream.sendFormat, stream.vp8, stream.videoFunnel,
                               make("rtpvp8pay")});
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
    if (stream.microphoneInto)
        gst_object_unref(stream.microphoneInto);
    stream.microphoneInto = nullptr;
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

GstElement* CallEngine::_openSpeaker()
{
    if (_options.echoDelayMs > 0) {
        GstElement* sink = make("interaudiosink");
        g_object_set(sink, "channel", _echoProbeName.toUtf8().constData(), nullptr);
        return sink;
    }
    // Test media too plays on the loudspeaker, clocked: the chain is the application's.
    GstElement* sink = openChosen(_options, DeviceKind::speaker);
    setBuffers(sink, playbackBufferUs);
    if (hasProperty(sink, "async"))
        g_object_set(sink, "async", FALSE, nullptr);
    return sink;
}

void CallEngine::_buildPlayback()
{
    _echoProbeName = QStringLiteral("tarvelo-echo-probe-%1").arg(engineCounter.fetch_add(1));
    GstElement* funnel = make("funnel");
    // The echo canceller's view of what the loudspeaker plays: the probe right before the
    // sink, so that the time it works the echo's delay out from (the peer's voice's time on
    // the pipeline's clock plus the pipeline's latency) is when the sink plays it.
    GstElement* probe = make("webrtcechoprobe", _echoProbeName.toUtf8().constData());
    std::vector<GstElement*> chain{funnel,     make("audioconvert"), make("audioresample"), probe,
                                   make("audioconvert"), make("audioresample")};
    if (_options.echoDelayMs > 0) {
        // The echo bot's "speaker": a queue that holds the peer's voice for the delay, feeding
        // the source that replaces the microphone.
        GstElement* delay = make("queue");
        const guint64 ns = guint64(_options.echoDelayMs) * GST_MSECOND;
        g_object_set(delay, "min-threshold-time", ns, "max-size-time", ns + 2 * GST_SECOND, "max-size-buffers", 0u,
                     "max-size-bytes", 0u, nullptr);
        chain.push_back(delay);
    }
    _speakerFeed = chain.back();
    // What the loudspeaker's sink returns stops here: a sink that failed returns an error or
    // "flushing" for the buffer it could not play, and either would travel up the peer's branch
    // to the peer connection, whose receiving would pause for good, video and all. Each buffer
    // is handed to the sink here and the peer's branch hears "done" whatever the sink said.
    GstPad* feed = gst_element_get_static_pad(_speakerFeed, "src");
    gst_pad_add_probe(
        feed, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad* pad, GstPadProbeInfo* info, gpointer) {
            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            if (GstPad* sink = gst_pad_get_peer(pad)) {
                gst_pad_chain(sink, buffer);
                gst_object_unref(sink);
            } else {
                gst_buffer_unref(buffer);
            }
            GST_PAD_PROBE_INFO_DATA(info) = nullptr;
            GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_OK;
            return GST_PAD_PROBE_HANDLED;
        },
        nullptr, nullptr);
    gst_object_unref(feed);
    _speaker = _openSpeaker();
    chain.push_back(_speaker);
    addChain(_pipeline, chain);
    _playback = funnel;
    _mediaWatch.setInterval(mediaWatchMs);
    connect(&_mediaWatch, &QTimer::timeout, this, &CallEngine::_watchMedia, Qt::UniqueConnection);
}

// --- devices that fail during the call -----------------------------------------------------------

void CallEngine::_reopenMicrophone()
{
    LocalStream& stream = *_localStream;
    _lastReopenMs = steadyClockMs();
    // The queue the microphone fed: found through the old one, else kept from before.
    bool worked = false;
    if (stream.microphone) {
        worked = stream.microphoneBuffer.load() > 0;
        if (GstPad* into = fedPad(stream.microphone)) {
            if (stream.microphoneInto)
                gst_object_unref(stream.microphoneInto);
            stream.microphoneInto = into;
        }
        stream.elements.erase(std::remove(stream.elements.begin(), stream.elements.end(), stream.microphone),
                              stream.elements.end());
        removeElement(_pipeline, stream.microphone);
        stream.microphone = nullptr;
    }
    if (worked && _options.deviceFailed)
        _options.deviceFailed(DeviceKind::microphone);
    if (!stream.microphoneInto)
        return;
    GstElement* fresh = nullptr;
    try {
        fresh = _openMicrophone();
    } catch (const std::exception& e) {
        qWarning("cannot open a microphone: %s", e.what());
        return;
    }
    gst_bin_add(GST_BIN(_pipeline), fresh);
    GstPad* out = gst_element_get_static_pad(fresh, "src");
    const bool linked = gst_pad_link(out, stream.microphoneInto) == GST_PAD_LINK_OK;
    gst_object_unref(out);
    if (!linked || !gst_element_sync_state_with_parent(fresh)) {
        // Tried again at the next look (the sound server may be on its way back).
        removeElement(_pipeline, fresh);
        return;
    }
    stream.elements.push_back(fresh);
    stream.microphone = fresh;
    _microphoneOn.clear();
    _watchMicrophone(stream);
    gst_bin_recalculate_latency(GST_BIN(_pipeline));
}

void CallEngine::_reopenSpeaker()
{
    _lastReopenMs = steadyClockMs();
    GstElement* old = std::exchange(_speaker, nullptr);
    if (old && _options.deviceFailed)
        _options.deviceFailed(DeviceKind::speaker);
    GstElement* fresh = nullptr;
    try {
        fresh = _openSpeaker();
    } catch (const std::exception& e) {
        qWarning("cannot open a speaker: %s", e.what());
    }
    if (fresh) {
        gst_bin_add(GST_BIN(_pipeline), fresh);
        if (!gst_element_sync_state_with_parent(fresh)) {
            removeElement(_pipeline, fresh);
            fresh = nullptr;
        }
    }
    // The peer's voice moves to the new sink between two buffers, and only then does the old
    // one stop: stopping a sink that is being fed would hand "flushing" up the peer's branch,
    // and the peer connection's receiving would pause for good.
    GstPad* feed = gst_element_get_static_pad(_speakerFeed, "src");
    if (fresh) {
        GstPad* in = gst_element_get_static_pad(fresh, "sink");
        relink(feed, in);
        gst_object_unref(in);
        _speaker = fresh;
        _speakerOn.clear();
    } else if (GstPad* peer = gst_pad_get_peer(feed)) {
        gst_pad_unlink(feed, peer);
        gst_object_unref(peer);
    }
    gst_object_unref(feed);
    if (old)
        removeElement(_pipeline, old);
    // The new sink must hear the pipeline's latency, or it plays the peer's voice that much
    // too late and drops it.
    if (_speaker)
        gst_bin_recalculate_latency(GST_BIN(_pipeline));
}

void CallEngine::_onDeviceError(GstElement* element)
{
    if (!_streamsOpen || !_pipeline)
        return;
    if (_localStream && element && element == _localStream->microphone) {
        qWarning("the microphone failed: opening it again");
        _reopenMicrophone();
    } else if (element && element == _speaker) {
        qWarning("the speaker failed: opening it again");
        _reopenSpeaker();
    } else {
        _onScreenError(element);
    }
}

void CallEngine::_watchMedia()
{
    if (!_streamsOpen || !_pipeline || !_localStream)
        return;
    const qint64 now = steadyClockMs();
    LocalStream& stream = *_localStream;
    // Until the connection is up the peer connection may hold the microphone's thread back (a
    // fresh one after an ICE restart holds what it is given until its DTLS handshake is done):
    // a microphone is judged only by what it gives while connected, and the count starts anew
    // each time. Stopping a source whose thread waits downstream would wait with it, here.
    const bool held = _webrtcState != PeerConnectionState::connected;
    if (held)
        stream.microphoneOpenedMs = now;
    const qint64 last = std::max(stream.microphoneBuffer.load(), stream.microphoneOpenedMs);
    if (now - _lastReopenMs >= reopenIntervalMs) {
        if (!stream.microphone || (!held && now - last > captureStallMs)) {
            qWarning("the microphone has given nothing for %lld ms: opening it again", (long long)(now - last));
            _reopenMicrophone();
        } else if (!_speaker) {
            _reopenSpeaker();
        }
    }
    if (!held) {
        _followDevice(DeviceKind::microphone, stream.microphone, _microphoneOn);
        _followDevice(DeviceKind::speaker, _speaker, _speakerOn);
    }
    _followJitter();
}

void CallEngine::_followDevice(DeviceKind kind, GstElement* element, QString& on)
{
    // A device that goes away takes the streams on it along to the server's default (or
    // another the user moved them to): the call goes on, and the user is told only when the
    // device it was on is gone.
    const QString now = currentDevice(element);
    if (now.isEmpty())
        return;
    if (!on.isEmpty() && now != on && !devicePluggedIn(kind, on)) {
        qWarning("the %s %s went away: the sound server moved the call to %s",
                 kind == DeviceKind::microphone ? "microphone" : "speaker", qPrintable(on), qPrintable(now));
        if (_options.deviceMoved)
            _options.deviceMoved(kind);
    }
    on = now;
}

// --- the jitter buffers' latency -----------------------------------------------------------------

void CallEngine::_followJitter()
{
    if (!_connection || _webrtcState != PeerConnectionState::connected)
        return;
    const std::vector<GstElement*> buffers = jitterBuffers(_connection->webrtc);
    // The jitter of the peer's voice (video packets of one picture share a timestamp and come
    // in bursts: their "jitter" is the picture's pacing, not the path's).
    guint64 jitterNs = 0;
    bool heard = false;
    for (GstElement* buffer : buffers) {
        if (!carriesAudio(buffer))
            continue;
        heard = true;
        GstStructure* stats = nullptr;
        g_object_get(buffer, "stats", &stats, nullptr);
        guint64 jitter = 0;
        if (stats && gst_structure_get_uint64(stats, "avg-jitter", &jitter))
            jitterNs = std::max(jitterNs, jitter);
        if (stats)
            gst_structure_free(stats);
    }
    if (_jitterLatencyMs == 0)
        _jitterLatencyMs = jitterFloorMs;
    const int jitterMs = int(jitterNs / GST_MSECOND);
    const int wanted = std::min(jitterCeilingMs, (jitterFloorMs + jitterMultiple * jitterMs + jitterStepMs - 1)
                                                     / jitterStepMs * jitterStepMs);
    const qint64 now = steadyClockMs();
    int next = _jitterLatencyMs;
    if (heard && wanted > _jitterLatencyMs) {
        next = wanted;
        _jitterCalmSinceMs = 0;
    } else if (heard && wanted < _jitterLatencyMs) {
        if (_jitterCalmSinceMs == 0)
            _jitterCalmSinceMs = now;
        else if (now - _jitterCalmSinceMs >= jitterShrinkAfterMs)
            next = wanted;
    } else {
        _jitterCalmSinceMs = 0;
    }
    bool changed = false;
    for (GstElement* buffer : buffers) {
        guint latency = 0;
        g_object_get(buffer, "latency", &latency, nullptr);
        if (int(latency) != next) {
            g_object_set(buffer, "latency", guint(next), nullptr);
            changed = true;
        }
        gst_object_unref(buffer);
    }
    if (next != _jitterLatencyMs)
        _jitterCalmSinceMs = 0;
    _jitterLatencyMs = next;
    // For the delay bench: every change, with what it was made from and what the whole
    // pipeline then takes.
    static const bool logLatency = qEnvironmentVariableIsSet("TARVELO_LATENCY_LOG");
    if (logLatency && changed) {
        GstQuery* query = gst_query_new_latency();
        GstClockTime min = 0;
        if (gst_element_query(_pipeline, query))
            gst_query_parse_latency(query, nullptr, &min, nullptr);
        gst_query_unref(query);
        qInfo("latency: voice jitter %d ms -> jitter buffers %d ms; pipeline %lld ms", jitterMs, next,
              (long long)(min / GST_MSECOND));
    }
}

void CallEngine::_setAudioSending(bool on)
{
    if (_localStream)
        _localStream->audioSending.store(on);
}

} // namespace tarvelo
