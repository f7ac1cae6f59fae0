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
    double queueMs = -1;  // how far the round trip is above the best (-1: not known)
    if (report.roundTripMs > 0) {
        _roundTrips.emplace_back(report.atMs, report.roundTripMs);
        while (!_roundTrips.empty() && report.atMs - _roundTrips.front().first > _law.baselineWindowMs)
            _roundTrips.pop_front();
        double best = report.roundTripMs;
        for (const auto& [at, ms] : _roundTrips)
            best = std::min(best, ms);
        queueMs = report.roundTripMs - best;
        // A queue stays until less is sent; one late report alone is a stall on the way (a
        // busy host, a radio retrying), not a queue.
        late = queueMs > _law.queueDelayMs;
        noQueue = queueMs < _law.queueDelayMs / 2;
        // A queue that drains (the round trip falls from report to report) is less being sent
        // than the path carries: nothing to lower.
        const bool falling = _lastRoundTripMs > 0 && report.roundTripMs < _lastRoundTripMs - _law.queueDelayMs / 2;
        // A late report whose stream arrived at well below the rate is a path that narrowed,
        // not a stall: no need to wait for the next report (on a full path it may be lost).
        // So is one with a deep queue: on a full path the next report comes late if at all,
        // and what arrived is still the rate of before in most of its interval.
        narrowed = late && !_lastLate && report.deliveredKbps > 0
            && (report.deliveredKbps < _kbps * _law.narrowedBelow || queueMs > _law.drainAboveMs);
        queueBuilding = late && (_lastLate || narrowed) && !falling;
        _lastLate = late;
        _lastRoundTripMs = report.roundTripMs;
    } else {
        // A report that cannot tell the round trip says nothing of a queue seen before.
        late = _lastLate;
    }
    queueBuilding = queueBuilding || report.jitterMs > _law.jitterMs;
    // Heavy loss: the path is full, and what arrived is what it carries.
    const bool full = loss > _law.decreaseAboveLoss;

    const bool holding = report.atMs < _holdUntilMs;
    // A report whose interval began before what was sent since the rate last changed could
    // reach the far end describes the rate before: its loss and queue are not the new rate's.
    // (Without the interval's start, each report with heavy loss lowers the rate, as the loss
    // alone tells.)
    // A report that cannot tell the round trip (its sender report of ours was lost on a full
    // path) is judged by the last one known.
    const double roundTripMs = report.roundTripMs > 0 ? report.roundTripMs : _lastRoundTripMs;
    const bool stale = report.sinceMs > 0 && roundTripMs > 0 && _changedAtMs >= 0
        && report.sinceMs - roundTripMs < _changedAtMs;
    // Below what arrived, when that is known: the path carried no more. What arrived is where
    // the path showed its limit (the rate may already be far below it after an earlier fall).
    const auto fallTo = [&](double factor) {
        double next = _kbps * factor;
        _limitKbps = _kbps;
        if (report.deliveredKbps > 0) {
            next = std::min(next, report.deliveredKbps * _law.delayDecrease);
            _limitKbps = report.deliveredKbps;
        }
        // A deep queue drains below what the full path carried, until it is gone.
        if (queueMs > _law.drainAboveMs) {
            _drainSinceMs = report.atMs;
            _fullKbps = report.deliveredKbps > 0 ? report.deliveredKbps : _kbps;
            _fullMeasured = full && report.deliveredKbps > 0;
            _fullReports = _fullMeasured ? 1 : 0;
            next = std::min(next, _fullKbps * (_fullMeasured ? _law.drainShare : _law.firstDrainShare));
        }
        // On one report's word the rate falls only so far: the window of a report in a stall
        // may have seen next to nothing arrive.
        if (narrowed)
            next = std::max(next, _kbps * (queueMs > _law.drainAboveMs ? _law.deepQueueFloor : _law.oneReportFloor));
        _kbps = next;
        _changedAtMs = report.atMs;
        _cutLast = true;
        _holdUntilMs = report.atMs + _law.holdAfterDecreaseMs;
        _limitSeen = true;
    };
    // What the reports of the hold say arrived is what the path carries now (a window may
    // have been short of it).
    if (holding && _drainSinceMs < 0 && report.deliveredKbps > _limitKbps)
        _limitKbps = report.deliveredKbps;
    if (_drainSinceMs >= 0 && !_drained(report, queueMs)) {
        // What arrived over the full path is what it carries: the reports of the full path
        // say it, on average (the report that started the drain may have been measured partly
        // before the path narrowed; single windows of a queue that drains read high or low,
        // and their loss is the queue's of before). The queue and loss of the reports are the
        // queue being drained: they lower nothing else.
        if (full && report.deliveredKbps > 0) {
            if (!_fullMeasured)
                _changedAtMs = report.atMs;
            ++_fullReports;
            _fullKbps = _fullReports == 1 ? report.deliveredKbps
                                          : _fullKbps + (report.deliveredKbps - _fullKbps) / _fullReports;
            _fullMeasured = true;
        }
        _kbps = _fullKbps * (_fullMeasured ? _law.drainShare : _law.firstDrainShare);
    } else if (stale) {
        // The old loss and queue of a rate since lowered lower it only to below what arrived
        // over the full path: after a sudden drop of capacity, a rate the path carries, not the
        // floor. The reports of a drain that ended say nothing of the rate set at its end.
        if (_cutLast && (full || queueBuilding) && report.deliveredKbps > 0)
            _kbps = std::min(_kbps, report.deliveredKbps * _law.delayDecrease);
    } else if (full) {
        fallTo(1.0 - 0.5 * loss);
    } else if (queueBuilding) {
        // One step per queue: the reports right after a cut still show the old queue, which
        // lowers the rate only to below what arrived.
        if (!holding)
            fallTo(_law.delayDecrease);
        else if (report.deliveredKbps > 0)
            _kbps = std::min(_kbps, report.deliveredKbps * _law.delayDecrease);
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

bool RateControl::_drained(const PathReport& report, double queueMs)
{
    // The queue is gone when the round trip is back near the best (the loss such a report
    // shows is of the time before).
    const bool gone = queueMs >= 0 && queueMs < _law.queueDelayMs;
    const bool tooLong = report.atMs - _drainSinceMs > _law.longestDrainMs;
    if (!gone && !tooLong)
        return false;
    // Back to just below what the full path carried, and slowly on from there.
    _drainSinceMs = -1;
    _kbps = std::max(_kbps, _fullKbps * _law.delayDecrease);
    _limitKbps = _fullKbps;
    _changedAtMs = report.atMs;
    _cutLast = false;
    _holdUntilMs = report.atMs;
    return true;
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
    // Down as far as the rate says (also while a queue drains: a large picture has a least
    // rate of its own, far above a drain's); up one step at a time, each with a margin.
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
    // The newest block at least a window and `fewestPackets` old, else the oldest if old
    // enough: a few percent of random loss over a window of a few dozen packets reads as ten
    // now and then, and reports come five times a second.
    const ReportBlock* from = nullptr;
    for (const ReportBlock& earlier : _recent) {
        const std::int64_t ageMs = block.atMs - earlier.atMs;
        if (ageMs > 3 * windowMs)
            continue; // too long ago to tell what the path does now
        const bool enough = std::uint32_t(block.highestSequence - earlier.highestSequence) >= fewestPackets;
        if ((ageMs >= windowMs && enough) || (!from && ageMs >= shortestWindowMs))
            from = &earlier;
    }
    if (from) {
        // Unsigned differences: the extended sequence number may wrap.
        const auto sequences = std::int64_t(std::uint32_t(block.highestSequence - from->highestSequence));
        const std::int64_t lost = std::int64_t(block.packetsLost) - from->packetsLost;
        const std::int64_t arrived = sequences - lost;
        report.sinceMs = from->atMs;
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

void SenderReportTimes::counted(std::uint32_t ssrc, std::uint32_t packets, std::uint32_t octets, std::int64_t atUs)
{
    std::deque<Count>& counts = _counts[ssrc];
    counts.push_back({atUs, packets, octets});
    while (atUs - counts.front().atUs > 3'000'000)
        counts.pop_front();
}

double SenderReportTimes::recentPacketBytes(std::uint32_t ssrc) const
{
    const auto found = _counts.find(ssrc);
    if (found == _counts.end() || found->second.empty())
        return 0;
    const std::deque<Count>& counts = found->second;
    const Count& last = counts.back();
    // From the newest count at least a second old, else the oldest.
    const Count* from = &counts.front();
    for (const Count& earlier : counts)
        if (last.atUs - earlier.atUs >= 1'000'000)
            from = &earlier;
    // Unsigned differences: the counts wrap.
    const std::uint32_t packets = last.packets - from->packets;
    if (packets >= 10)
        return double(std::uint32_t(last.octets - from->octets)) / double(packets);
    return last.packets > 0 ? double(last.octets) / double(last.packets) : 0;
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
