// The peer's tracks: a decoding branch for each, audio into the playback funnel, video to the
// remote renderer. The branch is built on webrtcbin's streaming thread; the engine hears of
// the track on its own (UI) thread.
#include "call/peer_connection.h"

#include "call/gst_helpers.h"
#include "core/time.h"

#include <gst/rtp/gstrtpbuffer.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

namespace tarvelo {

namespace {

// The shortest interval between the decoder's own requests for a key frame.
constexpr int keyFrameRequestIntervalMs = 300;

// The kind of a track webrtcbin hands us: from its caps, or (before they arrived) from its
// transceiver.
QString remoteTrackKind(GstPad* pad)
{
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const gchar* media = caps && gst_caps_get_size(caps) > 0
        ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "media")
        : nullptr;
    QString kind = QString::fromUtf8(media ? media : "");
    if (caps)
        gst_caps_unref(caps);
    if (!kind.isEmpty() || !hasProperty(pad, "transceiver"))
        return kind;
    GObject* transceiver = nullptr;
    g_object_get(pad, "transceiver", &transceiver, nullptr);
    if (!transceiver)
        return kind;
    GstWebRTCKind trackKind = GST_WEBRTC_KIND_UNKNOWN;
    if (hasProperty(transceiver, "kind"))
        g_object_get(transceiver, "kind", &trackKind, nullptr);
    if (trackKind == GST_WEBRTC_KIND_AUDIO)
        kind = QStringLiteral("audio");
    else if (trackKind == GST_WEBRTC_KIND_VIDEO)
        kind = QStringLiteral("video");
    g_object_unref(transceiver);
    return kind;
}

// Calls `visit(ssrc, sequence)` for each RTP packet of a probe's buffer or buffer list.
template <typename Visit>
void forEachPacket(GstPadProbeInfo* info, Visit visit)
{
    auto one = [&](GstBuffer* buffer) {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
            return;
        visit(quint32(gst_rtp_buffer_get_ssrc(&rtp)), quint16(gst_rtp_buffer_get_seq(&rtp)));
        gst_rtp_buffer_unmap(&rtp);
    };
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        one(GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
        for (guint i = 0, n = gst_buffer_list_length(list); i < n; ++i)
            one(gst_buffer_list_get(list, i));
    }
}

template <bool input>
GstPadProbeReturn measureWait(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* meters = static_cast<ReceiveMeters*>(data);
    const std::int64_t now = steadyClockUs();
    std::lock_guard lock(meters->mutex);
    forEachPacket(info, [&](quint32 ssrc, quint16 sequence) {
        JitterBufferDelay& wait = meters->waits[ssrc];
        if (input)
            wait.arrived(sequence, now);
        else
            wait.left(sequence, now);
    });
    return GST_PAD_PROBE_OK;
}

template <bool video>
GstPadProbeReturn measureKind(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* meters = static_cast<ReceiveMeters*>(data);
    bool seen = false;
    {
        std::lock_guard lock(meters->mutex);
        forEachPacket(info, [&](quint32 ssrc, quint16) {
            meters->video[ssrc] = video;
            seen = true;
        });
    }
    return seen ? GST_PAD_PROBE_REMOVE : GST_PAD_PROBE_OK;
}

} // namespace

// Runs on webrtcbin's streaming thread: the decoding branch of one remote track, audio into
// the playback funnel, video into a tee the remote renderer takes a pad of.
void CallEngine::_linkRemoteBranch(Peer& peer, GstPad* pad)
{
    const QString kind = remoteTrackKind(pad);
    std::vector<GstElement*> chain;
    if (kind == QLatin1String("audio"))
        chain = makeAll({"rtpopusdepay", "opusdec", "audioconvert", "audioresample", "queue"});
    else if (kind == QLatin1String("video"))
        chain = makeAll({"rtpvp8depay", "vp8dec", "videoconvert", "tee"});
    if (chain.empty())
        return; // a kind we do not play, or a missing plugin: the track stays unplayed
    if (kind == QLatin1String("video")) {
        g_object_set(chain.back(), "allow-not-linked", TRUE, nullptr);
        // A packet lost for good asks the sender for a key frame at once (picture loss: its
        // encoder answers within a round trip), and so does a frame the decoder cannot decode,
        // at most a few times a second. The frames in between are still decoded: on a
        // congested path the request may be lost too, and a picture that waits for the key
        // frame stood still for seconds where one decoded from what arrived kept moving.
        g_object_set(chain[0], "request-keyframe", TRUE, nullptr);
        g_object_set(chain[1], "automatic-request-sync-points", TRUE, "min-force-key-unit-interval",
                     guint64(keyFrameRequestIntervalMs) * GST_MSECOND, nullptr);
    }
    for (GstElement* e : chain)
        gst_bin_add(GST_BIN(peer.pipeline), e);
    bool linked = true;
    for (size_t i = 1; i < chain.size(); ++i)
        linked = linked && gst_element_link(chain[i - 1], chain[i]);
    GstPad* teePad = nullptr;
    GstPad* funnelPad = nullptr;
    if (linked && kind == QLatin1String("audio")) {
        funnelPad = gst_element_request_pad_simple(peer.playback, "sink_%u");
        GstPad* out = gst_element_get_static_pad(chain.back(), "src");
        linked = funnelPad && gst_pad_link(out, funnelPad) == GST_PAD_LINK_OK;
        gst_object_unref(out);
    } else if (linked) {
        teePad = gst_element_request_pad_simple(chain.back(), "src_%u");
        linked = teePad != nullptr;
    }
    if (linked) {
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            gst_element_sync_state_with_parent(*it);
        GstPad* in = gst_element_get_static_pad(chain.front(), "sink");
        linked = gst_pad_link(pad, in) == GST_PAD_LINK_OK;
        gst_object_unref(in);
    }
    {
        // Whatever was added goes with the peer connection, linked or not.
        std::lock_guard lock(peer.mutex);
        peer.remoteElements.insert(peer.remoteElements.end(), chain.begin(), chain.end());
        if (funnelPad)
            peer.playbackPads.push_back(funnelPad);
    }
    if (!linked) {
        g_warning("cannot link the branch of a remote %s track", qPrintable(kind));
        if (teePad)
            gst_object_unref(teePad);
        return;
    }
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            static_cast<Peer*>(data)->lastMedia.store(steadyClockMs(), std::memory_order_relaxed);
            return GST_PAD_PROBE_OK;
        },
        &peer, nullptr);
    // Which of the jitter buffers' streams this track is, from its first packet.
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        kind == QLatin1String("video") ? measureKind<true> : measureKind<false>, &peer.received, nullptr);
    // What the decoders give: every picture, and every gap in the voice (the jitter buffer
    // says where packets were lost, and the decoder conceals each gap).
    if (kind == QLatin1String("video")) {
        GstPad* decoded = gst_element_get_static_pad(chain[1], "src");
        gst_pad_add_probe(
            decoded, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo*, gpointer data) {
                auto* meters = static_cast<ReceiveMeters*>(data);
                std::lock_guard lock(meters->mutex);
                meters->pictures.frame(steadyClockUs());
                return GST_PAD_PROBE_OK;
            },
            &peer.received, nullptr);
        gst_object_unref(decoded);
    } else {
        GstPad* coded = gst_element_get_static_pad(chain[1], "sink");
        gst_pad_add_probe(
            coded, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
            [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
                if (GST_EVENT_TYPE(event) != GST_EVENT_GAP)
                    return GST_PAD_PROBE_OK;
                GstClockTime start = GST_CLOCK_TIME_NONE, duration = GST_CLOCK_TIME_NONE;
                gst_event_parse_gap(event, &start, &duration);
                if (GST_CLOCK_TIME_IS_VALID(duration)) {
                    auto* meters = static_cast<ReceiveMeters*>(data);
                    std::lock_guard lock(meters->mutex);
                    meters->concealedAudioUs += std::int64_t(duration / GST_USECOND);
                }
                return GST_PAD_PROBE_OK;
            },
            &peer.received, nullptr);
        gst_object_unref(coded);
    }
    const int generation = peer.generation;
    CallEngine* engine = peer.engine;
    QMetaObject::invokeMethod(
        engine, [engine, generation, kind, teePad] { engine->_onRemoteTrack(generation, kind, teePad); },
        Qt::QueuedConnection);
}

void CallEngine::_onRemoteTrack(int generation, const QString& kind, void* teePad)
{
    auto* pad = static_cast<GstPad*>(teePad);
    if (!_streamsOpen || !_connection || _connection->generation != generation) {
        if (pad)
            gst_object_unref(pad);
        return;
    }
    if (!_remoteKinds.contains(kind))
        _remoteKinds.append(kind);
    if (pad) {
        _remoteRenderer._setSource(_pipeline, pad);
        gst_object_unref(pad);
    }
    _remoteStream = true;
    emit remoteStreamChanged();
}

// Runs on the jitter buffer's streaming threads. Lost packets are said downstream (the audio
// decoder conceals them, the video depayloader knows a frame is incomplete); every packet's
// wait is measured from the buffer's input to its output.
void CallEngine::_watchJitterBuffer(Peer& peer, GstElement* jitterBuffer)
{
    g_object_set(jitterBuffer, "do-lost", TRUE, nullptr);
    const auto buffers = GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
    GstPad* in = gst_element_get_static_pad(jitterBuffer, "sink");
    gst_pad_add_probe(in, buffers, measureWait<true>, &peer.received, nullptr);
    gst_object_unref(in);
    GstPad* out = gst_element_get_static_pad(jitterBuffer, "src");
    gst_pad_add_probe(out, buffers, measureWait<false>, &peer.received, nullptr);
    gst_object_unref(out);
}

} // namespace tarvelo
