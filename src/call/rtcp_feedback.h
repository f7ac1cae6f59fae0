#pragma once

// RTCP as it passes: the report blocks the far end sends about our streams (which drive the
// rate control), our own reports, and the statistics of the peer connection. Thread: the
// readers below run on the RTP session's threads, inside its signal handlers; what they find
// is posted to the engine's (UI) thread, where the rate plan is applied.
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>

namespace tarvelo {

// One report block of an RTCP sender or receiver report, as it is written.
struct RtcpBlock {
    guint32 ssrc = 0;
    guint8 fraction = 0; // lost, in 1/256
    gint32 lost = 0;
    guint32 highest = 0;
    guint32 jitter = 0;
    guint32 lastReport = 0;
    guint32 delaySinceLastReport = 0;
};

template <typename Visit>
void forEachBlock(GstRTCPPacket* packet, Visit visit)
{
    for (guint i = 0, n = gst_rtcp_packet_get_rb_count(packet); i < n; ++i) {
        RtcpBlock b;
        gst_rtcp_packet_get_rb(packet, i, &b.ssrc, &b.fraction, &b.lost, &b.highest, &b.jitter, &b.lastReport,
                               &b.delaySinceLastReport);
        visit(b);
    }
}

// Calls `visit(packet, type)` for every sender or receiver report of a compound RTCP packet.
template <typename Visit>
void forEachReport(GstBuffer* buffer, Visit visit)
{
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp))
        return;
    GstRTCPPacket packet;
    for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
         more = gst_rtcp_packet_move_to_next(&packet)) {
        const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
        if (type == GST_RTCP_TYPE_SR || type == GST_RTCP_TYPE_RR)
            visit(&packet, type);
    }
    gst_rtcp_buffer_unmap(&rtcp);
}

} // namespace tarvelo
