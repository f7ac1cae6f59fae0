#pragma once

#include <cstdint>
#include <deque>

namespace tarvelo {

// What the far end's receiver reports say about the path of one of our streams, for the
// interval since the report before.
struct PathReport {
    std::int64_t atMs = 0;     // monotonic time the report was read
    double fractionLost = 0;   // 0..1
    double roundTripMs = 0;    // 0: not measured yet
    double jitterMs = 0;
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
    // Below the top, like every congestion control: a narrow path is not flooded at the start,
    // and a clean one reaches the top within seconds.
    int startVideoKbps = 800;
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
    double delayDecrease = 0.85;
    double queueDelayMs = 60;   // RTT above the path's best by this much: a queue builds
    double jitterMs = 40;       // jitter above this: likewise
    std::int64_t holdAfterDecreaseMs = 2000;
    std::int64_t baselineWindowMs = 30000; // the best RTT is the least within this window
    // Rates below which the picture steps down (half the size, then half the frame rate, then
    // a quarter of the size); a step back up needs `stepUpMargin` more.
    int halfSizeBelowKbps = 700;
    int reducedFrameRateBelowKbps = 400;
    int quarterSizeBelowKbps = 200;
    double stepUpMargin = 1.2;
    int maxAudioLossPercent = 30;
};

// Send-side rate control of one call, fed with receiver reports. Loss-based like the
// loss half of Google Congestion Control (above 10 % loss the rate falls by half the loss,
// below 2 % it climbs by 8 % a second, in between it holds) and delay-based on top (a
// round-trip time or jitter well above what the path showed at its best means a queue is
// building: the rate falls by 15 %). After a fall it does not climb again for a moment. The
// rate decides the picture: full size and frame rate at the top, then a smaller picture at
// the full frame rate (what a narrow path shows best: motion stays smooth), then half the
// frame rate, then a smaller picture still; each step up needs a margin above the rate it
// stepped down at.
class RateControl {
public:
    using Limits = RateLimits;
    using Law = RateLaw;

    explicit RateControl(Limits limits = {}, Law law = {});

    // Takes one report and returns the plan that follows from it.
    SendPlan update(const PathReport& report);
    SendPlan plan() const { return _plan; }

private:
    void _choosePicture();

    Limits _limits;
    Law _law;
    double _kbps;
    int _step = 0; // 0: full picture, 1: half size, 2: and reduced frame rate, 3: quarter size
    std::int64_t _lastAtMs = -1;
    std::int64_t _holdUntilMs = -1;
    std::deque<std::pair<std::int64_t, double>> _roundTrips; // (at, ms) within the baseline window
    double _lossAverage = 0;
    SendPlan _plan;
};

} // namespace tarvelo
