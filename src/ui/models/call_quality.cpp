/*
 * Polls a call's running counters and turns neighbouring readings into rates and a level. The
 * timer, and setActive when it switches on, start read(), which awaits the reader, keeps the
 * result as the next baseline and hands both readings to sampleBetween. The sample joins a bounded
 * deque that feeds qualityLevel and the plot series. Because a reading finishes later, when the
 * call or this object may have gone, read() checks a guard and a generation number before it uses
 * the result. A change of call or reader goes through _reset, which empties the history and bumps
 * that number.
 */
#include "ui/models/call_quality.h"

#include "async/detach.h"

#include <algorithm>

namespace tarvelo {

std::optional<QualitySample> sampleBetween(const CallStats& before, const CallStats& after, double elapsedMs)
{
    if (elapsedMs <= 0 || after.bytesSent < before.bytesSent || after.bytesReceived < before.bytesReceived
        || after.packetsReceived < before.packetsReceived || after.packetsLost < before.packetsLost)
        return std::nullopt;
    QualitySample sample;
    // Bytes per millisecond times eight is kilobits per second.
    sample.sendKbps = double(after.bytesSent - before.bytesSent) * 8.0 / elapsedMs;
    sample.receiveKbps = double(after.bytesReceived - before.bytesReceived) * 8.0 / elapsedMs;
    // A reported fraction of 0.05 becomes 5 per cent. Without a report the loss counts as 0, and
    // the clamp keeps the result within 0 to 100.
    sample.sendLossPercent = std::clamp(after.sentFractionLost.value_or(0.0), 0.0, 1.0) * 100.0;
    const quint64 lost = after.packetsLost - before.packetsLost;
    // Received plus lost stands for what the peer sent: 95 received and 5 lost make 100 expected,
    // so 5 per cent loss. An interval without packets would divide by zero and is given 0 instead.
    const quint64 expected = after.packetsReceived - before.packetsReceived + lost;
    sample.receiveLossPercent = expected == 0 ? 0.0 : double(lost) * 100.0 / double(expected);
    sample.roundTripMs = after.roundTripMs;
    return sample;
}

QualityLevel qualityLevel(const std::deque<QualitySample>& samples, const QualityThresholds& thresholds)
{
    if (samples.empty())
        return QualityLevel::unknown;
    // Early in a call there are fewer readings than the window, and the start iterator must not
    // fall before the first one.
    const auto count = std::min<std::size_t>(samples.size(), CallQuality::levelWindow);
    double send = 0, receive = 0;
    for (auto it = samples.end() - std::ptrdiff_t(count); it != samples.end(); ++it) {
        send += it->sendLossPercent;
        receive += it->receiveLossPercent;
    }
    // Each direction is averaged before the worse one is taken: send losses of 0, 6 and 3 average
    // 3, which is fair by the default thresholds when receive loss is lower and the round trip
    // short.
    const double loss = std::max(send, receive) / double(count);
    // Not averaged: the newest round trip alone counts, and a missing one becomes 0, which leaves
    // the decision to loss.
    const double roundTrip = samples.back().roundTripMs.value_or(0.0);
    if (loss >= thresholds.poorLossPercent || roundTrip >= thresholds.poorRoundTripMs)
        return QualityLevel::poor;
    if (loss >= thresholds.fairLossPercent || roundTrip >= thresholds.fairRoundTripMs)
        return QualityLevel::fair;
    return QualityLevel::good;
}

CallQuality::CallQuality(QObject* parent) : QObject(parent)
{
    _reader = [this] { return _readEngine(); };
    _timer.setInterval(CallQualityTiming().interval);
    connect(&_timer, &QTimer::timeout, this, [this] { detach(read()); });
}

void CallQuality::setReader(StatsReader reader)
{
    _reader = std::move(reader);
    _reset();
}

void CallQuality::setTiming(CallQualityTiming timing) { _timer.setInterval(timing.interval); }

void CallQuality::setController(CallController* controller)
{
    if (controller == _controller)
        return;
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
    _controller = controller;
    // A new call starts its history afresh.
    const auto follow = [this] {
        ActiveCall* call = _controller ? _controller->callObject() : nullptr;
        // By id: a dismissed call is gone (and its pointer null) before the controller says so.
        const QString id = call ? call->callId() : QString();
        _call = call;
        // The controller also signals changes within one call; those keep the history. Losing the
        // call gives an empty id and clears it.
        if (id != _callId) {
            _callId = id;
            _reset();
        }
    };
    if (_controller)
        connect(_controller, &CallController::changed, this, follow);
    follow();
    emit controllerChanged();
}

void CallQuality::setActive(bool active)
{
    if (active == this->active())
        return;
    if (active) {
        _timer.start();
        // The timer first fires after a full interval, so this reading supplies the baseline that
        // much sooner.
        detach(read());
    } else {
        _timer.stop();
        // The counters go on while not read: the next rates start from a new reading.
        _previous.reset();
    }
    emit activeChanged();
}

QString CallQuality::levelName() const
{
    switch (_level) {
    case QualityLevel::good: return QStringLiteral("good");
    case QualityLevel::fair: return QStringLiteral("fair");
    case QualityLevel::poor: return QStringLiteral("poor");
    case QualityLevel::unknown: break;
    }
    return {};
}

QString CallQuality::description() const
{
    switch (_level) {
    case QualityLevel::good: return QStringLiteral("Качество связи: хорошее");
    case QualityLevel::fair: return QStringLiteral("Качество связи: среднее");
    case QualityLevel::poor: return QStringLiteral("Качество связи: плохое");
    case QualityLevel::unknown: break;
    }
    return QStringLiteral("Качество связи: измеряем");
}

QCoro::Task<void> CallQuality::read()
{
    if (_reading || !_reader)
        co_return;
    _reading = true;
    const QPointer<CallQuality> guard(this);
    const int generation = _generation;
    std::optional<CallStats> stats;
    try {
        stats = co_await _reader();
    } catch (const std::exception&) {
        // A reading that fails is skipped; the next one follows on the timer.
    }
    // The object may have been destroyed during the await, so no member can be touched before this
    // check.
    if (!guard)
        co_return;
    _reading = false;
    if (!stats || generation != _generation)
        co_return;
    // Measured rather than taken from the timer's interval, because the time a reading takes
    // varies.
    const double elapsedMs = _previousAt.isValid() ? double(_previousAt.nsecsElapsed()) / 1e6 : 0.0;
    // The baseline moves on even if the sample is then refused, so after a restart of the counters
    // the next reading compares with the new count.
    const std::optional<CallStats> before = std::exchange(_previous, stats);
    _previousAt.restart();
    if (!before)
        co_return;
    const std::optional<QualitySample> sample = sampleBetween(*before, *stats, elapsedMs);
    if (!sample)
        co_return;
    _samples.push_back(*sample);
    while (_samples.size() > std::size_t(history))
        _samples.pop_front();
    _level = qualityLevel(_samples);
    emit changed();
}

QCoro::Task<std::optional<CallStats>> CallQuality::_readEngine()
{
    // Held while waiting: the call may end and let go of its engine meanwhile.
    const auto engine = _call ? std::dynamic_pointer_cast<CallEngine>(_call->engine) : nullptr;
    if (!engine)
        co_return std::nullopt;
    const CallStats stats = co_await engine->stats();
    co_return stats;
}

void CallQuality::_reset()
{
    // A reading still awaited compares its saved number with this one and drops its result, so the
    // old call's counters stay out of the new history.
    ++_generation;
    _reading = false;
    _previous.reset();
    _previousAt.invalidate();
    _samples.clear();
    _level = QualityLevel::unknown;
    emit changed();
}

QList<qreal> CallQuality::_series(double QualitySample::*field) const
{
    QList<qreal> values;
    values.reserve(qsizetype(_samples.size()));
    for (const QualitySample& sample : _samples)
        values << sample.*field;
    return values;
}

} // namespace tarvelo
