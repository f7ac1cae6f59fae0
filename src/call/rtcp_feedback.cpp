#include "call/rtcp_feedback.h"

#include "call/gst_helpers.h"
#include "call/local_media.h"
#include "call/peer_connection.h"
#include "core/time.h"

#include <QCoroFuture>

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <gst/video/video.h>

#include <algorithm>

namespace tarvelo {

namespace {

// The shortest interval between our RTCP packets (so reports on both sides come about five
// times a second): when the path narrows, the first reports to come through tell it, and on a
// full path most are lost. About 6 kbit/s of report a way.
constexpr int rtcpIntervalMs = 200;
// What the RTP session takes the call's bandwidth to be, for the share of it that RTCP may use.
constexpr int rtcpSessionBandwidth = 2'000'000;

GstPadProbeReturn holdRequest(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    const bool request = GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM
        && (gst_event_has_name(event, "GstRTPRetransmissionRequest") || gst_video_event_is_force_key_unit(event));
    if (request && static_cast<const std::atomic<bool>*>(data)->load(std::memory_order_relaxed))
        return GST_PAD_PROBE_DROP;
    return GST_PAD_PROBE_OK;
}

void watchSendPad(GstElement*, GstPad* pad, gpointer data)
{
    if (g_str_equal(GST_PAD_NAME(pad), "send_rtp_sink"))
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, holdRequest, data, nullptr);
}

// The session turns the peer's NACKs into retransmission requests and its picture-loss
// indications into key-frame requests, sent upstream from its RTP sink to the retransmission
// sender and the encoder; while a queue drains they are dropped there. On a path whose queue
// overflowed the peer asks again for most of what it missed and for a key frame with each
// loss, and the answers (retransmissions as large as the stream itself, key frames many times
// a frame) kept the path full for seconds after the rate was cut. The drain ends with a key
// frame of our own.
// Returns the handler that watches for the pad.
gulong holdRequestsWhile(const std::atomic<bool>* hold, GstElement* session)
{
    gpointer data = const_cast<std::atomic<bool>*>(hold);
    if (GstPad* pad = gst_element_get_static_pad(session, "send_rtp_sink")) {
        watchSendPad(session, pad, data);
        gst_object_unref(pad);
    }
    return g_signal_connect(session, "pad-added", G_CALLBACK(watchSendPad), data);
}

} // namespace

// What the far end reports about our streams drives the rate control, block by block as the
// reports arrive: reading webrtcbin's statistics instead would give one block per remote
// source (whichever of our streams it named last) at the moment of reading.
void CallEngine::_watchRtcp(Peer& peer, GstElement* session)
{
    // Reports every fifth of a second, as RTCP allows at call rates (its share of a bandwidth the
    // session estimates for itself would space them by seconds).
    g_object_set(session, "rtcp-min-interval", guint64(rtcpIntervalMs) * GST_MSECOND, "bandwidth",
                 double(rtcpSessionBandwidth), nullptr);
    // A source is taken from its first packet. With probation the session counts the
    // packets of the probation as received but starts the expected ones after them, and
    // every report said -1 packets lost on a clean path. SRTP has already authenticated
    // whatever reaches the session, so probation guards against nothing here.
    g_object_set(session, "probation", 0u, nullptr);
    GObject* internal = nullptr;
    g_object_get(session, "internal-session", &internal, nullptr);
    if (!internal)
        return;
    const gulong sendPad = holdRequestsWhile(&peer.holdRequests, session);
    // Feedback (retransmission and picture requests) goes out in full compound packets, with
    // the report blocks, also where both ends allow the reduced size: on a lossy path, where
    // feedback is frequent, the reports would otherwise come seconds apart. Full compound
    // RTCP is always valid.
    const gulong fullSize = g_signal_connect(
        internal, "notify::rtcp-reduced-size", G_CALLBACK((+[](GObject* session, GParamSpec*, gpointer) {
            gboolean reduced = FALSE;
            g_object_get(session, "rtcp-reduced-size", &reduced, nullptr);
            if (reduced)
                g_object_set(session, "rtcp-reduced-size", FALSE, nullptr);
        })),
        nullptr);
    const gulong sending = g_signal_connect(
        internal, "on-sending-rtcp", G_CALLBACK((+[](GObject*, GstBuffer* buffer, gboolean, gpointer data) -> gboolean {
            auto* peer = static_cast<Peer*>(data);
            const std::int64_t now = steadyClockUs();
            double worstLoss = 0;
            bool reported = false;
            forEachReport(buffer, [&](GstRTCPPacket* packet, GstRTCPType type) {
                forEachBlock(packet, [&](const RtcpBlock& b) {
                    worstLoss = std::max(worstLoss, b.fraction / 256.0);
                    reported = true;
                });
                if (type != GST_RTCP_TYPE_SR)
                    return;
                guint32 ssrc = 0, rtpTime = 0, packets = 0, octets = 0;
                guint64 ntp = 0;
                gst_rtcp_packet_sr_get_sender_info(packet, &ssrc, &ntp, &rtpTime, &packets, &octets);
                std::lock_guard lock(peer->rtcpMutex);
                peer->senderReports.sent(guint32(ntp >> 16), now);
                peer->senderReports.counted(ssrc, packets, octets, now);
            });
            if (reported)
                peer->inboundLoss.store(worstLoss, std::memory_order_relaxed);
            return FALSE; // no say in what is sent
        })),
        &peer);
    const gulong receiving = g_signal_connect(
        internal, "on-receiving-rtcp", G_CALLBACK((+[](GObject*, GstBuffer* buffer, gpointer data) {
            auto* peer = static_cast<Peer*>(data);
            const std::int64_t now = steadyClockUs();
            forEachReport(buffer, [&](GstRTCPPacket* packet, GstRTCPType) {
                forEachBlock(packet, [&](const RtcpBlock& b) {
                    ReportBlock block{now / 1000, b.fraction / 256.0, b.lost, b.highest, 0, 0};
                    double meanPacketBytes = 0;
                    {
                        std::lock_guard lock(peer->rtcpMutex);
                        if (!peer->senderReports.counts(b.ssrc))
                            return; // not one of our streams, or nothing sent on it yet
                        meanPacketBytes = peer->senderReports.recentPacketBytes(b.ssrc);
                        block.roundTripMs =
                            peer->senderReports.roundTripMs(b.lastReport, b.delaySinceLastReport, now);
                    }
                    CallEngine* engine = peer->engine;
                    const int generation = peer->generation;
                    const guint32 ssrc = b.ssrc, jitter = b.jitter;
                    QMetaObject::invokeMethod(
                        engine,
                        [=] { engine->_onReportBlock(generation, ssrc, block, jitter, meanPacketBytes); },
                        Qt::QueuedConnection);
                });
            });
        })),
        &peer);
    std::lock_guard lock(peer.mutex);
    peer.sessionHandlers.emplace_back(internal, sending);
    peer.sessionHandlers.emplace_back(G_OBJECT(g_object_ref(internal)), receiving);
    peer.sessionHandlers.emplace_back(G_OBJECT(g_object_ref(internal)), fullSize);
    peer.sessionHandlers.emplace_back(G_OBJECT(gst_object_ref(session)), sendPad);
}

// --- statistics and rate control -----------------------------------------------------------------

namespace {

// webrtcbin's statistics of the moment (empty without an answer).
QCoro::Task<Reply> webrtcStats(GstElement* element)
{
    GstElement* webrtc = GST_ELEMENT(gst_object_ref(element));
    const Reply reply =
        co_await askPromise([&](GstPromise* promise) { g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise); });
    gst_object_unref(webrtc);
    co_return reply;
}

// Calls `visit(type, structure)` for every statistics entry of a reply.
template <typename Visit>
void forEachStat(const Reply& reply, Visit visit)
{
    if (!reply)
        return;
    gst_structure_foreach(
        reply.get(),
        [](GQuark, const GValue* value, gpointer data) -> gboolean {
            if (!GST_VALUE_HOLDS_STRUCTURE(value))
                return TRUE;
            const GstStructure* s = gst_value_get_structure(value);
            GstWebRTCStatsType type;
            if (gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr))
                (*static_cast<Visit*>(data))(type, s);
            return TRUE;
        },
        &visit);
}

quint64 unsignedField(const GstStructure* s, const char* field)
{
    guint64 big = 0;
    guint small = 0;
    if (gst_structure_get_uint64(s, field, &big))
        return big;
    if (gst_structure_get_uint(s, field, &small))
        return small;
    return 0;
}

// A count that GStreamer gives as a signed number (negative with duplicates): zero then.
quint64 countField(const GstStructure* s, const char* field)
{
    gint64 big = 0;
    gint small = 0;
    if (gst_structure_get_int64(s, field, &big))
        return quint64(std::max<gint64>(big, 0));
    if (gst_structure_get_int(s, field, &small))
        return quint64(std::max(small, 0));
    return unsignedField(s, field);
}

} // namespace

QCoro::Task<CallStats> CallEngine::stats()
{
    CallStats result;
    if (!_connection)
        co_return result;
    // Read before waiting for webrtcbin: the connection may be gone when its answer comes.
    {
        ReceiveMeters& received = _connection->received;
        std::lock_guard lock(received.mutex);
        result.framesDecoded = received.pictures.frames();
        result.freezeCount = received.pictures.freezes();
        result.freezesMs = received.pictures.freezeMs();
        result.concealedAudioMs = double(received.concealedAudioUs) / 1000.0;
        JitterBufferDelay audio, video;
        for (const auto& [ssrc, wait] : received.waits) {
            const auto kind = received.video.find(ssrc);
            if (kind != received.video.end())
                (kind->second ? video : audio) += wait; // a source no track is played from does not count
        }
        result.audioJitterBufferMs = audio.meanMs();
        result.videoJitterBufferMs = video.meanMs();
    }
    const Reply reply = co_await webrtcStats(_connection->webrtc);
    forEachStat(reply, [&](GstWebRTCStatsType type, const GstStructure* s) {
        if (type == GST_WEBRTC_STATS_OUTBOUND_RTP) {
            result.packetsSent += unsignedField(s, "packets-sent");
            result.bytesSent += unsignedField(s, "bytes-sent");
        } else if (type == GST_WEBRTC_STATS_INBOUND_RTP) {
            result.packetsReceived += unsignedField(s, "packets-received");
            result.bytesReceived += unsignedField(s, "bytes-received");
            result.packetsLost += countField(s, "packets-lost");
        } else if (type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) {
            double value = 0;
            if (gst_structure_get_double(s, "fraction-lost", &value))
                result.sentFractionLost = std::max(result.sentFractionLost.value_or(0.0), value);
            if (gst_structure_get_double(s, "round-trip-time", &value) && value > 0)
                result.roundTripMs = std::max(result.roundTripMs.value_or(0.0), value * 1000.0);
        }
    });
    // What the rate control itself judged by, where it has it: webrtcbin's entry for a stream's
    // reports lasts only while the far end's last reporting source named that stream.
    if (_lastPath) {
        result.sentFractionLost = _lastPath->fractionLost;
        if (_lastPath->roundTripMs > 0)
            result.roundTripMs = _lastPath->roundTripMs;
    }
    co_return result;
}

void CallEngine::_onReportBlock(int generation, unsigned ssrc, ReportBlock block, unsigned jitter, double meanPacketBytes)
{
    if (!_streamsOpen || !_connection || _connection->generation != generation || !_localStream)
        return;
    // The video stream's reports when there is one (more packets, finer loss), else the audio's.
    const LocalTrack& track = _localStream->video.out ? _localStream->video : _localStream->audio;
    if (!track.out || track.ssrc != ssrc)
        return;
    block.jitterMs = double(jitter) * 1000.0 / track.codec->clockRate;
    const std::optional<PathReport> measured = _pathMeter.take(block, meanPacketBytes);
    if (!measured)
        return;
    const PathReport& report = *measured;
    _lastPath = report;
    const bool wasDraining = _rateControl.draining();
    _applyPlan(_rateControl.update(report));
    _connection->holdRequests.store(_rateControl.draining(), std::memory_order_relaxed);
    // The queue's overflow cost the far end pictures, and what it asked for since (a key
    // frame) went into that queue or was lost with it. Now a key frame goes through at once.
    if (wasDraining && !_rateControl.draining() && _localStream->vp8)
        askKeyFrame(_localStream->vp8);
    // For the network bench: every decision, with what it was made from.
    static const bool logRate = qEnvironmentVariableIsSet("TARVELO_RATE_LOG");
    if (logRate)
        qInfo("rate %lld loss %.3f rtt %.1f jitter %.1f delivered %.0f -> %d kbit/s %dx%d@%d", (long long)report.atMs,
              report.fractionLost, report.roundTripMs, report.jitterMs, report.deliveredKbps, _plan.videoKbps,
              _plan.width, _plan.height, _plan.frameRate);
}

void CallEngine::_applyPlan(const SendPlan& plan)
{
    if (!_localStream || plan == _plan)
        return;
    const SendPlan before = std::exchange(_plan, plan);
    _planScreen();
    if (plan.audioLossPercent != before.audioLossPercent && _localStream->opus)
        g_object_set(_localStream->opus, "packet-loss-percentage", std::max(plan.audioLossPercent, 1), nullptr);
    if (!_localStream->vp8)
        return;
    if (plan.videoKbps != before.videoKbps)
        g_object_set(_localStream->vp8, "target-bitrate", plan.videoKbps * 1000, nullptr);
    if (plan.width != before.width || plan.height != before.height || plan.frameRate != before.frameRate) {
        setFilterCaps(_localStream->sendFormat, sendFormat(plan).constData());
    }
}

} // namespace tarvelo
