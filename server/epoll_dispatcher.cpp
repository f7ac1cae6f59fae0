/*
 * Runs Qt's event loop on one epoll descriptor. Socket notifiers are grouped by descriptor in
 * _notifiers, and _update keeps the kernel's interest set in step with that table. Timers live
 * twice, in _timers by id and in _due ordered by time, and both must change together.
 * processEvents sends posted events, waits in epoll_wait until a descriptor is ready or the
 * earliest timer is due, delivers to the notifiers, then fires the timers. An eventfd in the same
 * epoll set lets wakeUp and interrupt end the wait.
 */
#include "epoll_dispatcher.h"

#include "core/time.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tarvelo::server {

namespace {

// Ready descriptors taken from the kernel in one turn.
constexpr int eventsPerTurn = 512;

} // namespace

EpollEventDispatcher::EpollEventDispatcher(QObject* parent) : QAbstractEventDispatcher(parent)
{
    _epoll = ::epoll_create1(EPOLL_CLOEXEC);
    _wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_epoll < 0 || _wake < 0)
        qFatal("cannot create the epoll event dispatcher");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = _wake;
    ::epoll_ctl(_epoll, EPOLL_CTL_ADD, _wake, &event);
}

EpollEventDispatcher::~EpollEventDispatcher()
{
    ::close(_wake);
    ::close(_epoll);
}

// Brings the kernel's set in line with the wanted notifiers of one descriptor. With none left the
// descriptor is dropped from both the kernel and the table; otherwise one registration carries the
// combined event mask, since epoll holds a descriptor once.
void EpollEventDispatcher::_update(int fd, const Notifiers& notifiers)
{
    epoll_event event{};
    event.data.fd = fd;
    event.events = (notifiers.read ? EPOLLIN : 0u) | (notifiers.write ? EPOLLOUT : 0u)
        | (notifiers.exception ? EPOLLPRI : 0u);
    const bool known = _notifiers.contains(fd);
    if (event.events == 0) {
        if (known) {
            ::epoll_ctl(_epoll, EPOLL_CTL_DEL, fd, &event);
            _notifiers.remove(fd);
        }
        return;
    }
    // The kernel forgets a descriptor when it is closed, and a new one may reuse its number.
    if (::epoll_ctl(_epoll, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0)
        ::epoll_ctl(_epoll, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event);
    // Stored only now, because known above has to reflect the table before this change.
    _notifiers.insert(fd, notifiers);
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = int(notifier->socket());
    auto notifiers = _notifiers.value(fd);
    switch (notifier->type()) {
    case QSocketNotifier::Read: notifiers.read = notifier; break;
    case QSocketNotifier::Write: notifiers.write = notifier; break;
    case QSocketNotifier::Exception: notifiers.exception = notifier; break;
    }
    _update(fd, notifiers);
}

// Clears a slot only if it still holds this very notifier; a newer one registered for the same
// descriptor and type stays in place.
void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = int(notifier->socket());
    auto it = _notifiers.find(fd);
    if (it == _notifiers.end())
        return;
    auto notifiers = *it;
    for (auto** slot : {&notifiers.read, &notifiers.write, &notifiers.exception})
        if (*slot == notifier)
            *slot = nullptr;
    _update(fd, notifiers);
}

void EpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object)
{
    // The due time is the key into _due as well, so whoever changes dueMs must first erase the old
    // pair and then insert the new one.
    Timer timer{interval, timerType, object, steadyClockMs() + interval, false};
    _timers.insert(timerId, timer);
    _due.emplace(timer.dueMs, timerId);
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    auto it = _timers.find(timerId);
    if (it == _timers.end())
        return false;
    _due.erase({it->dueMs, timerId});
    _timers.erase(it);
    return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject* object)
{
    bool any = false;
    for (auto it = _timers.begin(); it != _timers.end();) {
        if (it->object == object) {
            // Erased from _due first, as the pair is built from the entry that the next line
            // destroys.
            _due.erase({it->dueMs, it.key()});
            it = _timers.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollEventDispatcher::registeredTimers(QObject* object) const
{
    QList<TimerInfo> list;
    for (auto it = _timers.begin(); it != _timers.end(); ++it)
        if (it->object == object)
            list.append(TimerInfo(it.key(), int(it->intervalMs), it->type));
    return list;
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    auto it = _timers.find(timerId);
    if (it == _timers.end())
        return -1;
    return int(std::max<qint64>(0, it->dueMs - steadyClockMs()));
}

void EpollEventDispatcher::wakeUp()
{
    const quint64 one = 1;
    [[maybe_unused]] auto written = ::write(_wake, &one, sizeof one);
}

void EpollEventDispatcher::interrupt()
{
    // The flag is set before the wake. If the loop has already looked at it and is about to block,
    // the eventfd is readable and epoll_wait returns at once.
    _interrupted = true;
    wakeUp();
}

// Milliseconds until the earliest timer that can fire, or -1 to wait without limit when there is
// none. Overdue timers give 0, and the cap of one day keeps the value within an int.
int EpollEventDispatcher::_waitMs() const
{
    for (const auto& [due, id] : _due) {
        // A timer being delivered cannot fire in a nested loop; counting it would make the timeout
        // 0 again and again once it is overdue, and the nested loop would spin.
        if (_timers.value(id).active)
            continue;
        return int(std::clamp<qint64>(due - steadyClockMs(), 0, 24 * 3600 * 1000));
    }
    return -1;
}

bool EpollEventDispatcher::_activateTimers()
{
    // The due ids are collected before any is fired, since handlers may add or remove timers and
    // so change _due. It also means a timer with interval 0 fires once per turn instead of holding
    // the loop here.
    const auto now = steadyClockMs();
    std::vector<int> due;
    for (const auto& [at, id] : _due) {
        if (at > now)
            break;
        due.push_back(id);
    }
    bool any = false;
    for (const int id : due) {
        auto it = _timers.find(id);
        if (it == _timers.end() || it->active || it->dueMs > now)
            continue; // removed or restarted by an earlier timer of this turn
        _due.erase({it->dueMs, id});
        // The next time is one interval on from this one, or from now when the loop fell behind.
        it->dueMs += it->intervalMs;
        // With an interval of 100 and a due time of 1000, firing at 1030 gives 1100 and keeps the
        // rhythm; firing at 1250 would give 1100, already past, so it becomes 1350 and the missed
        // ticks are dropped.
        if (it->intervalMs > 0 && it->dueMs <= now)
            it->dueMs = now + it->intervalMs;
        _due.emplace(it->dueMs, id);
        it->active = true;
        QObject* object = it->object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        any = true;
        // Looked up again because the handler may have removed this timer, or added others and
        // moved the hash's entries.
        auto after = _timers.find(id);
        if (after != _timers.end())
            after->active = false;
    }
    return any;
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    _interrupted = false;
    emit awake();
    QCoreApplication::sendPostedEvents();

    // Posted events may have called interrupt(), in which case this turn only polls.
    const bool mayWait = (flags & QEventLoop::WaitForMoreEvents) && !_interrupted;
    int timeout = 0;
    if (mayWait) {
        // Timers that are excluded must not shorten the wait either, as they would not be fired
        // when it ends.
        timeout = (flags & QEventLoop::X11ExcludeTimers) ? -1 : _waitMs();
        emit aboutToBlock();
    }
    epoll_event events[eventsPerTurn];
    const int ready = ::epoll_wait(_epoll, events, eventsPerTurn, timeout);
    bool handled = false;
    if (ready > 0)
        emit awake();
    for (int i = 0; i < ready; ++i) {
        const int fd = events[i].data.fd;
        if (fd == _wake) {
            // Reading resets the eventfd's counter, so several wakeUp calls collapse into one.
            // Left unread, it would be reported as ready on every turn.
            quint64 count = 0;
            [[maybe_unused]] auto got = ::read(_wake, &count, sizeof count);
            handled = true;
            continue;
        }
        if (flags & QEventLoop::ExcludeSocketNotifiers)
            continue;
        const auto what = events[i].events;
        // A notifier may be gone or replaced by the time its turn comes: look it up each time.
        const auto deliver = [this, fd](QSocketNotifier* Notifiers::*slot) {
            auto it = _notifiers.find(fd);
            if (it == _notifiers.end() || !((*it).*slot) || !((*it).*slot)->isEnabled())
                return false;
            QEvent event(QEvent::SockAct);
            QCoreApplication::sendEvent((*it).*slot, &event);
            return true;
        };
        // A hang-up or an error is news for every notifier of the descriptor (as with poll).
        const auto always = EPOLLHUP | EPOLLERR;
        if (what & (EPOLLIN | always))
            handled |= deliver(&Notifiers::read);
        if (what & (EPOLLOUT | always))
            handled |= deliver(&Notifiers::write);
        if (what & (EPOLLPRI | always))
            handled |= deliver(&Notifiers::exception);
    }
    if (!(flags & QEventLoop::X11ExcludeTimers))
        handled |= _activateTimers();
    return handled;
}

} // namespace tarvelo::server
