#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>

namespace tarvelo {

// What the far end's reports say about the path of one of our streams, for the interval
// since the report before.
struct PathReport {
    std::int64_t atMs = 0;     // monotonic time the report arrived
    double fractionLost = 0;   // 0..1
    double roundTripMs = 0;    // 0: not measured yet
    double jitterMs = 0;
    // What of our stream reached the far end in that interval, kbit/s (0: not known).
    double deliveredKbps = 0;
    // When the report the interval starts from arrived (0: the interval is the report's own).
    // Its packets left here about a round trip before that.
    std::int64_t sinceMs = 0;
};

// What the sender is to use. Width and height keep the camera's 16:9.
struct SendPlan {
    int videoKbps = 0;
    int frameRate = 0;
    int width = 0;
    int height = 0;
    int audioLossPercent = 0; // the Opus packet-loss hint (how much in-band FEC to spend)
    bool operator==(const SendPlan&) const = default;
};

// What the rate control may choose from.
struct RateLimits {
    int minVideoKbps = 120;
    int maxVideoKbps = 1500;
    // Low, as browsers start: a narrow path is not flooded at the start; a clean one reaches
    // the top within seconds (see `RateLaw::startClimbPerSecond`).
    int startVideoKbps = 300;
    int fullFrameRate = 30;
    int reducedFrameRate = 15;
    int width = 1280;
    int height = 720;
};

// Thresholds of the control law.
struct RateLaw {
    double increaseBelowLoss = 0.02;
    double decreaseAboveLoss = 0.10;
    double increasePerSecond = 0.08;
    // Until the path first shows a limit the rate climbs faster; near the rate at which it
    // last showed one (from `nearLimit` to `pastLimit` times that rate), slowly.
    double startClimbPerSecond = 0.3;
    double nearLimitPerSecond = 0.02;
    double nearLimit = 0.9;
    double pastLimit = 1.15;
    // After a fall: this much of what the far end received (or of the rate, not knowing that).
    double delayDecrease = 0.85;
    double queueDelayMs = 50;   // RTT above the path's best by this much, twice running: a queue builds
    double narrowedBelow = 0.7; // once is enough when what arrived is below this share of the rate
    double jitterMs = 40;       // jitter above this: likewise
    std::int64_t holdAfterDecreaseMs = 2000;
    // A queue this far above the path's best is drained: until it is gone, no more than
    // `drainShare` of what the full path carried is sent, then `delayDecrease` of it. The
    // reports of a full path are late and few, and a queue drained at 15 % below its rate
    // takes seconds (all of them frozen pictures and lost voice).
    double drainAboveMs = 200;
    double drainShare = 0.5;
    double firstDrainShare = 0.3; // of a report without loss: measured partly before the path narrowed
    std::int64_t longestDrainMs = 5000; // then the round trip is the path's own
    // On one report's word the rate falls to no less than this share of itself (the other
    // when the queue is deep).
    double oneReportFloor = 0.5;
    double deepQueueFloor = 0.25;
    // No report for this long (they come every half second or so) on a lossy path: the rate
    // halves.
    std::int64_t silenceMs = 2000;
    double silenceDecrease = 0.5;
    std::int64_t baselineWindowMs = 30000; // the best RTT is the least within this window
    // Rates below which the picture steps down (half the size, then a quarter of it, then half
    // the frame rate); a step back up needs `stepUpMargin` more.
    int halfSizeBelowKbps = 700;
    int quarterSizeBelowKbps = 300;
    int reducedFrameRateBelowKbps = 130;
    double stepUpMargin = 1.2;
    int maxAudioLossPercent = 30;
};

// Send-side rate control of one call, fed with receiver reports. Loss-based like the
// loss half of Google Congestion Control (above 10 % loss the rate falls by half the loss,
// below 2 % it climbs, in between it holds unless the round trip shows no queue) and
// delay-based on top (a round-trip time or jitter well above what the path showed at its best
// means a queue is building). A fall goes below what the far end received: a queue drains only
// when less is sent than the path carries, and the encoder's own rate may be above its target.
// A deep queue (a path that narrowed suddenly) is drained at half what the full path carried
// until the round trip is back near its best, then the rate is just below that. A report whose
// interval began before the last change could show at the far end (a round trip after it)
// tells of the rate before: it lowers the rate only to below what arrived, and the reports of
// a drain nothing. After a fall it does not climb again for a moment. It starts low and climbs
// quickly until the path first shows a limit, then more slowly, and slowest near the rate at
// which the path last showed its limit. The rate decides the picture: full size and frame rate
// at the top, then a smaller picture at the full frame rate (what a narrow path shows best:
// motion stays smooth), a smaller one still, then half the frame rate; each step up needs a
// margin above the rate it stepped down at.
class RateControl {
public:
    using Limits = RateLimits;
    using Law = RateLaw;

    explicit RateControl(Limits limits = {}, Law law = {});

    // Takes one report and returns the plan that follows from it.
    SendPlan update(const PathReport& report);
    // Asked now and then between reports, with the fraction of the far end's media lost on
    // its way to us: a new plan when the reports have stayed away on a lossy path.
    std::optional<SendPlan> silence(std::int64_t atMs, double inboundLoss);
    SendPlan plan() const { return _plan; }
    // Whether a deep queue is being drained: what is resent now arrives behind it, too late
    // to be played, and keeps the path full.
    bool draining() const { return _drainSinceMs >= 0; }

private:
    // Whether the queue drain ended with this report (then the rate is set from what the path
    // carried).
    bool _drained(const PathReport& report, double queueMs);
    void _choosePicture();

    Limits _limits;
    Law _law;
    double _kbps;
    int _step = 0; // 0: full picture, 1: half size, 2: quarter size, 3: and reduced frame rate
    bool _limitSeen = false;
    double _limitKbps = 0; // what the path carried when it last showed its limit (0: none lately)
    bool _lastLate = false; // the report before showed a round trip well above the best
    std::int64_t _lastAtMs = -1;
    std::int64_t _holdUntilMs = -1;
    std::int64_t _changedAtMs = -1; // when a cut or the end of a drain last set the rate
    bool _cutLast = false;          // and which of the two it was
    double _lastRoundTripMs = 0;
    // While a queue drains: since when, and what the path carried while it was full (measured
    // over a full path, or as the report that started the drain said).
    std::int64_t _drainSinceMs = -1;
    double _fullKbps = 0;
    bool _fullMeasured = false;
    int _fullReports = 0; // of the full path's reports that `_fullKbps` is the mean of
    std::deque<std::pair<std::int64_t, double>> _roundTrips; // (at, ms) within the baseline window
    double _lossAverage = 0;
    SendPlan _plan;
};

// One report block of the far end about one of our streams, as it arrived (RTCP sender and
// receiver reports carry them).
struct ReportBlock {
    std::int64_t atMs = 0;             // monotonic time it arrived
    double fractionLost = 0;           // 0..1, since the block before
    std::int32_t packetsLost = 0;      // cumulative
    std::uint32_t highestSequence = 0; // extended
    double jitterMs = 0;
    double roundTripMs = 0;            // 0: not known
};

// Turns the far end's successive report blocks about one stream into path reports. What
// arrived between two of them is the growth of the highest sequence number less the growth of
// the loss, at the stream's mean packet size; that and the fraction lost are measured over
// about a second, as a video stream comes in bursts of frames and reports may follow each
// other closely.
class PathMeter {
public:
    // Nothing for a block that repeats the one before (the far end puts its block about our
    // stream into the report of each of its own streams).
    std::optional<PathReport> take(const ReportBlock& block, double meanPacketBytes);

    static constexpr std::int64_t windowMs = 1000;
    static constexpr std::int64_t shortestWindowMs = 400;
    static constexpr std::uint32_t fewestPackets = 60;

private:
    std::deque<ReportBlock> _recent; // oldest first, within a few windows
};

// When our sender reports left, by the middle 32 bits of their NTP timestamp: a report
// block's "last SR" and "delay since last SR" then give the round trip on our own clock
// (RFC 3550 §6.4.1), one measurement per report block.
class SenderReportTimes {
public:
    void sent(std::uint32_t ntpMiddle, std::int64_t atUs);
    // 0 when that report is not (or no longer) known.
    double roundTripMs(std::uint32_t lastReport, std::uint32_t delaySinceLastReport, std::int64_t arrivedUs) const;

    // The packet and octet counts of one of our streams as a sender report gives them.
    void counted(std::uint32_t ssrc, std::uint32_t packets, std::uint32_t octets, std::int64_t atUs);
    // The mean size of that stream's packets over the last second or so (0: not known). The
    // mean of the whole call is far off once the picture changed size: a small picture's
    // frames fit in one packet each.
    double recentPacketBytes(std::uint32_t ssrc) const;
    // Whether a sender report of that stream has been seen (it is one of ours).
    bool counts(std::uint32_t ssrc) const { return _counts.count(ssrc) > 0; }

private:
    std::array<std::pair<std::uint32_t, std::int64_t>, 64> _sent{};
    std::size_t _next = 0;
    struct Count {
        std::int64_t atUs;
        std::uint32_t packets, octets;
    };
    std::map<std::uint32_t, std::deque<Count>> _counts; // oldest first, a few seconds of them
};

} // namespace tarvelo
