#include "call/rate_control.h"

#include <algorithm>
#include <cmath>

namespace tarvelo {

RateControl::RateControl(Limits limits, Law law)
    : _limits(limits), _law(law), _kbps(std::clamp(limits.startVideoKbps, limits.minVideoKbps, limits.maxVideoKbps))
{
    _choosePicture();
}

SendPlan RateControl::update(const PathReport& report)
{
    const std::int64_t elapsedMs = _lastAtMs < 0 ? 0 : std::max<std::int64_t>(0, report.atMs - _lastAtMs);
    _lastAtMs = report.atMs;
    const double loss = std::clamp(report.fractionLost, 0.0, 1.0);

    // The path at its best: the least round-trip time seen lately.
    bool queueBuilding = false;
    bool narrowed = false;
    bool late = false;
    bool noQueue = false; // the round trip is at the path's best: loss is not the queue's
    if (report.roundTripMs > 0) {
        _roundTrips.emplace_back(report.atMs, report.roundTripMs);
        while (!_roundTrips.empty() && report.atMs - _roundTrips.front().first > _law.baselineWindowMs)
            _roundTrips.pop_front();
        double best = report.roundTripMs;
        for (const auto& [at, ms] : _roundTrips)
            best = std::min(best, ms);
        // A queue stays until less is sent; one late report alone is a stall on the way (a
        // busy host, a radio retrying), not a queue.
        late = report.roundTripMs - best > _law.queueDelayMs;
        noQueue = report.roundTripMs - best < _law.queueDelayMs / 2;
        // A late report whose stream arrived at well below the rate is a path that narrowed,
        // not a stall: no need to wait for the next report (on a full path it may be lost).
        narrowed = late && !_lastLate && report.deliveredKbps > 0 && report.deliveredKbps < _kbps * _law.narrowedBelow;
        queueBuilding = late && (_lastLate || narrowed);
        _lastLate = late;
    } else {
        // A report that cannot tell the round trip says nothing of a queue seen before.
        late = _lastLate;
    }
    queueBuilding = queueBuilding || report.jitterMs > _law.jitterMs;

    const bool holding = report.atMs < _holdUntilMs;
    // Below what arrived, when that is known: the path carried no more. What arrived is where
    // the path showed its limit (the rate may already be far below it after an earlier fall).
    const auto fallTo = [&](double factor) {
        double next = _kbps * factor;
        _limitKbps = _kbps;
        if (report.deliveredKbps > 0) {
            next = std::min(next, report.deliveredKbps * _law.delayDecrease);
            _limitKbps = report.deliveredKbps;
        }
        // On one report's word the rate at most halves: the window of a report in a stall may
        // have seen next to nothing arrive.
        if (narrowed)
            next = std::max(next, _kbps * 0.5);
        _kbps = next;
        _holdUntilMs = report.atMs + _law.holdAfterDecreaseMs;
        _limitSeen = true;
    };
    // The reports of the hold still show the loss and queue from before the fall; what they
    // say arrived is what the path carries now (a window may have been short of it).
    if (holding && report.deliveredKbps > _limitKbps)
        _limitKbps = report.deliveredKbps;
    if (holding && report.deliveredKbps > 0 && (loss > _law.decreaseAboveLoss || queueBuilding)) {
        // The reports of the old queue and loss cut no further than below what arrives, less
        // half the share that is lost (retransmissions take some of the path too, and the
        // queue has to drain; a full queue's loss is far above what the path loses once it
        // drained): after a sudden drop of capacity, a rate the path carries, not the floor.
        _kbps = std::min(_kbps, report.deliveredKbps * _law.delayDecrease * (1.0 - 0.5 * loss));
    } else if (loss > _law.decreaseAboveLoss) {
        fallTo(1.0 - 0.5 * loss);
    } else if (queueBuilding) {
        // One step per queue: the reports right after a cut still show the old queue.
        if (!holding)
            fallTo(_law.delayDecrease);
    } else if ((loss < _law.increaseBelowLoss || noQueue) && !holding && !late) {
        // Moderate loss without a queue is the path's own (radio, a lossy hop): a full queue
        // is what drops packets when the rate is to blame.
        // Well past where the path last showed its limit, it carries more now.
        if (_kbps > _limitKbps * _law.pastLimit)
            _limitKbps = 0;
        const bool nearLimit = _limitKbps > 0 && _kbps > _limitKbps * _law.nearLimit;
        const double perSecond = !_limitSeen ? _law.startClimbPerSecond
                                 : nearLimit ? _law.nearLimitPerSecond
                                             : _law.increasePerSecond;
        _kbps *= std::pow(1.0 + perSecond, double(elapsedMs) / 1000.0);
    }
    _kbps = std::clamp(_kbps, double(_limits.minVideoKbps), double(_limits.maxVideoKbps));

    // FEC follows the loss, quickly up and slowly down.
    _lossAverage = loss > _lossAverage ? loss : 0.8 * _lossAverage + 0.2 * loss;
    _choosePicture();
    return _plan;
}

std::optional<SendPlan> RateControl::silence(std::int64_t atMs, double inboundLoss)
{
    // Reports that stop coming while the far end's own media reaches us with heavy loss were
    // lost on a path that is full: as for heavy loss, and again after each hold while they
    // stay away. (Reports alone may pause for seconds on a sound path.)
    if (_lastAtMs < 0 || atMs - _lastAtMs < _law.silenceMs || atMs < _holdUntilMs
        || inboundLoss <= _law.decreaseAboveLoss)
        return std::nullopt;
    _limitKbps = _kbps;
    _kbps = std::max(_kbps * _law.silenceDecrease, double(_limits.minVideoKbps));
    _holdUntilMs = atMs + _law.holdAfterDecreaseMs;
    _limitSeen = true;
    _choosePicture();
    return _plan;
}

void RateControl::_choosePicture()
{
    const int thresholds[] = {_law.halfSizeBelowKbps, _law.quarterSizeBelowKbps, _law.reducedFrameRateBelowKbps};
    // Down as far as the rate says; up one step at a time, each with a margin.
    while (_step < 3 && _kbps < thresholds[_step])
        ++_step;
    while (_step > 0 && _kbps >= thresholds[_step - 1] * _law.stepUpMargin)
        --_step;

    const int divisor = _step >= 2 ? 4 : _step >= 1 ? 2 : 1;
    _plan.videoKbps = int(std::lround(_kbps));
    _plan.frameRate = _step >= 3 ? _limits.reducedFrameRate : _limits.fullFrameRate;
    // Even sizes: the encoder wants them.
    _plan.width = _limits.width / divisor / 2 * 2;
    _plan.height = _limits.height / divisor / 2 * 2;
    _plan.audioLossPercent =
        std::clamp(int(std::lround(_lossAverage * 100.0)), 0, _law.maxAudioLossPercent);
}

std::optional<PathReport> PathMeter::take(const ReportBlock& block, double meanPacketBytes)
{
    if (!_recent.empty()) {
        const ReportBlock& last = _recent.back();
        if (block.highestSequence == last.highestSequence && block.packetsLost == last.packetsLost)
            return std::nullopt;
        // A restarted sender or a far end that reset its counters: start again.
        const auto sequences = std::uint32_t(block.highestSequence - last.highestSequence);
        if (block.atMs < last.atMs || sequences >= (1u << 20))
            _recent.clear();
    }
    PathReport report{block.atMs, block.fractionLost, block.roundTripMs, block.jitterMs, 0};
    // The newest block at least a window old, else the oldest if old enough.
    const ReportBlock* from = nullptr;
    for (const ReportBlock& earlier : _recent) {
        if (block.atMs - earlier.atMs > 3 * windowMs)
            continue; // too long ago to tell what the path does now
        if (block.atMs - earlier.atMs >= windowMs || (!from && block.atMs - earlier.atMs >= shortestWindowMs))
            from = &earlier;
    }
    if (from) {
        // Unsigned differences: the extended sequence number may wrap.
        const auto sequences = std::int64_t(std::uint32_t(block.highestSequence - from->highestSequence));
        const std::int64_t lost = std::int64_t(block.packetsLost) - from->packetsLost;
        const std::int64_t arrived = sequences - lost;
        if (arrived >= 0 && meanPacketBytes > 0)
            report.deliveredKbps = double(arrived) * meanPacketBytes * 8.0 / double(block.atMs - from->atMs);
        // The loss over the window too: a block's own fraction covers as little as half a
        // second, a few dozen packets, and random loss of a few percent then reads as ten.
        if (sequences > 0)
            report.fractionLost = std::clamp(double(lost) / double(sequences), 0.0, 1.0);
    }
    _recent.push_back(block);
    while (block.atMs - _recent.front().atMs > 3 * windowMs)
        _recent.pop_front();
    return report;
}

void SenderReportTimes::sent(std::uint32_t ntpMiddle, std::int64_t atUs)
{
    _sent[_next] = {ntpMiddle, atUs};
    _next = (_next + 1) % _sent.size();
}

double SenderReportTimes::roundTripMs(std::uint32_t lastReport, std::uint32_t delaySinceLastReport,
                                      std::int64_t arrivedUs) const
{
    if (lastReport == 0)
        return 0; // the far end has had no sender report of ours yet
    for (const auto& [middle, atUs] : _sent) {
        if (atUs == 0 || middle != lastReport)
            continue;
        // The delay is in 1/65536 s.
        const double ms = double(arrivedUs - atUs) / 1000.0 - double(delaySinceLastReport) * 1000.0 / 65536.0;
        return ms > 0 && ms < 60000 ? ms : 0;
    }
    return 0;
}

} // namespace tarvelo
