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
    if (report.roundTripMs > 0) {
        _roundTrips.emplace_back(report.atMs, report.roundTripMs);
        while (!_roundTrips.empty() && report.atMs - _roundTrips.front().first > _law.baselineWindowMs)
            _roundTrips.pop_front();
        double best = report.roundTripMs;
        for (const auto& [at, ms] : _roundTrips)
            best = std::min(best, ms);
        queueBuilding = report.roundTripMs - best > _law.queueDelayMs;
    }
    queueBuilding = queueBuilding || report.jitterMs > _law.jitterMs;

    const bool holding = report.atMs < _holdUntilMs;
    if (loss > _law.decreaseAboveLoss) {
        _kbps *= 1.0 - 0.5 * loss;
        _holdUntilMs = report.atMs + _law.holdAfterDecreaseMs;
    } else if (queueBuilding) {
        if (!holding) {
            // One step per queue: the reports right after a cut still show the old queue.
            _kbps *= _law.delayDecrease;
            _holdUntilMs = report.atMs + _law.holdAfterDecreaseMs;
        }
    } else if (loss < _law.increaseBelowLoss && !holding) {
        _kbps *= std::pow(1.0 + _law.increasePerSecond, double(elapsedMs) / 1000.0);
    }
    _kbps = std::clamp(_kbps, double(_limits.minVideoKbps), double(_limits.maxVideoKbps));

    // FEC follows the loss, quickly up and slowly down.
    _lossAverage = loss > _lossAverage ? loss : 0.8 * _lossAverage + 0.2 * loss;
    _choosePicture();
    return _plan;
}

void RateControl::_choosePicture()
{
    const int thresholds[] = {_law.halfSizeBelowKbps, _law.reducedFrameRateBelowKbps, _law.quarterSizeBelowKbps};
    // Down as far as the rate says; up one step at a time, each with a margin.
    while (_step < 3 && _kbps < thresholds[_step])
        ++_step;
    while (_step > 0 && _kbps >= thresholds[_step - 1] * _law.stepUpMargin)
        --_step;

    const int divisor = _step >= 3 ? 4 : _step >= 1 ? 2 : 1;
    _plan.videoKbps = int(std::lround(_kbps));
    _plan.frameRate = _step >= 2 ? _limits.reducedFrameRate : _limits.fullFrameRate;
    // Even sizes: the encoder wants them.
    _plan.width = _limits.width / divisor / 2 * 2;
    _plan.height = _limits.height / divisor / 2 * 2;
    _plan.audioLossPercent =
        std::clamp(int(std::lround(_lossAverage * 100.0)), 0, _law.maxAudioLossPercent);
}

} // namespace tarvelo
