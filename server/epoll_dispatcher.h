#pragma once

#include <QAbstractEventDispatcher>
#include <QHash>

#include <atomic>
#include <set>
#include <utility>

class QSocketNotifier;

namespace tarvelo::server {

// An event dispatcher on Linux epoll. Qt's own dispatchers hand the kernel every descriptor
// on every turn of the loop (poll), so with thousands of connections each turn costs in
// proportion to all of them; here a turn costs in proportion to the descriptors that are
// ready. Install it before the application object: QCoreApplication::setEventDispatcher.
// Timers are exact to the millisecond whatever their type.
class EpollEventDispatcher : public QAbstractEventDispatcher {
    Q_OBJECT

public:
    explicit EpollEventDispatcher(QObject* parent = nullptr);
    ~EpollEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;
    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;
    void wakeUp() override;
    void interrupt() override;

private:
    struct Notifiers {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
        QSocketNotifier* exception = nullptr;
    };
    struct Timer {
        qint64 intervalMs = 0;
        Qt::TimerType type = Qt::CoarseTimer;
        QObject* object = nullptr;
        qint64 dueMs = 0;
        bool active = false; // its event is being delivered (a nested loop must not fire it again)
    };

    void _update(int fd, const Notifiers& notifiers);
    bool _activateTimers();
    int _waitMs() const;

    int _epoll = -1;
    int _wake = -1; // eventfd
    std::atomic<bool> _interrupted{false};
    QHash<int, Notifiers> _notifiers;
    QHash<int, Timer> _timers;
    std::set<std::pair<qint64, int>> _due; // (due time, timer id)
};

} // namespace tarvelo::server
