#pragma once

// One webrtcbin and what hangs off it: creation, replacement (ICE restart) and teardown, its
// ICE configuration, descriptions (with the SDP rewriting) and the DTLS peer check. Thread:
// the engine's (UI) thread, except the callbacks webrtcbin and its RTP sessions call on
// GStreamer threads: those touch only GStreamer objects and `Peer` (under its mutexes) and
// post everything else to the engine.
#include "call/call_engine.h"
#include "call/rate_control.h"
#include "call/receive_stats.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <gst/gst.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tarvelo {

// "stun:host:port" / "turn:host:port?transport=udp" with credentials → webrtcbin's URI form.
std::optional<QString> webrtcbinUri(const QString& url, const QString& username, const QString& credential);

// One webrtcbin and what its callbacks share with the engine.
struct CallEngine::Peer {
    CallEngine* engine = nullptr;
    int generation = 0;
    GstElement* pipeline = nullptr;
    GstElement* playback = nullptr; // the funnel of the remote audio output
    GstElement* webrtc = nullptr;
    std::vector<gulong> handlers;
    std::vector<GstPad*> requestPads;
    QByteArray certificate; // the call's DTLS certificate and key, PEM
    bool negotiated = false; // a remote description has been applied
    bool rejected = false;   // the DTLS peer did not match the description
    QString remoteSdp;
    // Remote candidates that came while this connection was not connected: after a dead
    // path they belong to the peer's restart, which may overtake its restart offer.
    std::vector<std::pair<guint, QByteArray>> lateCandidates;
    // Remote candidates that named only a mid before the remote description came.
    std::vector<std::pair<QString, QByteArray>> candidatesForMids;

    std::atomic<qint64> lastMedia{0}; // steady-clock ms of the last packet from the peer
    // What our own latest reports said the peer's streams lose on the way to us (the worst).
    std::atomic<double> inboundLoss{0};
    // While the rate control drains a queue on the path to the peer, the peer's requests for
    // retransmissions and key frames are not answered (they would only fill it again).
    std::atomic<bool> holdRequests{false};

    std::mutex mutex;
    std::vector<GstElement*> remoteElements;
    std::vector<GstPad*> playbackPads;
    std::vector<std::pair<GObject*, gulong>> sessionHandlers; // RTP sessions watched, references of ours

    // RTCP as it passes, on the RTP session's threads: when our sender reports left, and what
    // each of our streams had sent by its last one.
    std::mutex rtcpMutex;
    SenderReportTimes senderReports;

    // The peer's streams as they are played, on the streaming threads of the remote branches
    // and jitter buffers.
    ReceiveMeters received;
};

} // namespace tarvelo
