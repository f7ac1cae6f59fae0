// How the current call is doing, from the engine's own statistics: read once a second, turned
// into a level for the small indicator on the call screen and a short history of bitrate and
// loss in both directions for the details panel.
#pragma once

#include "call/call_controller.h"
#include "call/call_engine.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>

namespace tarvelo {

// Where the level changes. Loss in per cent of packets over the last few readings (the worse
// direction), round trip in milliseconds; reaching a value gives the lower level.
struct QualityThresholds {
    double fairLossPercent = 2.0;
    double poorLossPercent = 8.0;
    double fairRoundTripMs = 250.0;
    double poorRoundTripMs = 600.0;
};

struct CallQualityTiming {
    std::chrono::milliseconds interval{1000}; // between two readings
};

// One reading turned into rates: what went out and came in during the interval before it.
struct QualitySample {
    double sendKbps = 0;
    double receiveKbps = 0;
    double sendLossPercent = 0;    // of ours, as the peer reports it
    double receiveLossPercent = 0; // of the peer's, as we count it
    std::optional<double> roundTripMs;
};

// The rates between two readings of the counters taken `elapsedMs` apart; none when the
// counters went backwards (a restarted connection counts from zero again) or no time passed.
std::optional<QualitySample> sampleBetween(const CallStats& before, const CallStats& after, double elapsedMs);

enum class QualityLevel { unknown, good, fair, poor };

// The level of the last readings (oldest first; the average of the last `window` of them).
QualityLevel qualityLevel(const std::deque<QualitySample>& samples, const QualityThresholds& thresholds = {});

class CallQuality : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tarvelo::CallController* controller READ controller WRITE setController NOTIFY controllerChanged)
    // Reads while true (the call screen sets it while the call is live).
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
    // "", "good", "fair", "poor"; "" until two readings exist.
    Q_PROPERTY(QString level READ levelName NOTIFY changed)
    // "Качество связи: хорошее" …, for the indicator's screen-reader name and tip.
    Q_PROPERTY(QString description READ description NOTIFY changed)
    Q_PROPERTY(double sendKbps READ sendKbps NOTIFY changed)
    Q_PROPERTY(double receiveKbps READ receiveKbps NOTIFY changed)
    Q_PROPERTY(double sendLossPercent READ sendLossPercent NOTIFY changed)
    Q_PROPERTY(double receiveLossPercent READ receiveLossPercent NOTIFY changed)
    // -1 while the peer has not reported one.
    Q_PROPERTY(double roundTripMs READ roundTripMs NOTIFY changed)
    // The last `historyLength` readings, oldest first, for the plots.
    Q_PROPERTY(QList<qreal> sendKbpsHistory READ sendKbpsHistory NOTIFY changed)
    Q_PROPERTY(QList<qreal> receiveKbpsHistory READ receiveKbpsHistory NOTIFY changed)
    Q_PROPERTY(QList<qreal> sendLossHistory READ sendLossHistory NOTIFY changed)
    Q_PROPERTY(QList<qreal> receiveLossHistory READ receiveLossHistory NOTIFY changed)
    Q_PROPERTY(int historyLength READ historyLength CONSTANT)

public:
    static constexpr int history = 60;  // readings kept for the plots: a minute
    static constexpr int levelWindow = 3; // readings the level averages

    // The current statistics, or none (no call, no engine, an engine that keeps none).
    using StatsReader = std::function<QCoro::Task<std::optional<CallStats>>()>;

    explicit CallQuality(QObject* parent = nullptr);
    // Tests read from a source of their own and shrink the interval.
    void setReader(StatsReader reader);
    void setTiming(CallQualityTiming timing);

    CallController* controller() const { return _controller; }
    void setController(CallController* controller);
    bool active() const { return _timer.isActive(); }
    void setActive(bool active);

    QualityLevel level() const { return _level; }
    QString levelName() const;
    QString description() const;
    double sendKbps() const { return _last().sendKbps; }
    double receiveKbps() const { return _last().receiveKbps; }
    double sendLossPercent() const { return _last().sendLossPercent; }
    double receiveLossPercent() const { return _last().receiveLossPercent; }
    double roundTripMs() const { return _last().roundTripMs.value_or(-1.0); }
    QList<qreal> sendKbpsHistory() const { return _series(&QualitySample::sendKbps); }
    QList<qreal> receiveKbpsHistory() const { return _series(&QualitySample::receiveKbps); }
    QList<qreal> sendLossHistory() const { return _series(&QualitySample::sendLossPercent); }
    QList<qreal> receiveLossHistory() const { return _series(&QualitySample::receiveLossPercent); }
    int historyLength() const { return history; }

    // One reading now (the timer calls it).
    QCoro::Task<void> read();

signals:
    void controllerChanged();
    void activeChanged();
    void changed();

private:
    void _reset();
    QualitySample _last() const { return _samples.empty() ? QualitySample{} : _samples.back(); }
    QList<qreal> _series(double QualitySample::*field) const;
    QCoro::Task<std::optional<CallStats>> _readEngine();

    QPointer<CallController> _controller;
    QPointer<ActiveCall> _call;
    QString _callId;
    StatsReader _reader;
    QTimer _timer;
    bool _reading = false;
    // The previous reading and when it was taken.
    std::optional<CallStats> _previous;
    QElapsedTimer _previousAt;
    std::deque<QualitySample> _samples;
    QualityLevel _level = QualityLevel::unknown;
    int _generation = 0; // bumped on every reset, so a reading begun before it is dropped
};

} // namespace tarvelo
