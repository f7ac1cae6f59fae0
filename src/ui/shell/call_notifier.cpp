/*
 * Follows the controller's current call and raises a desktop notification when an incoming one
 * rings out of the user's sight, then takes it down once the ringing ends. The notification's id
 * arrives later by signal, so flags kept per call tell whether it was requested, whether its id is
 * still awaited, and whether the call connected or was settled. Those flags also decide if a
 * missed call notice follows. Button presses come back with the id and are passed to the
 * controller only while that call still rings.
 */
#include "ui/shell/call_notifier.h"

#include "call/call_controller.h"
#include "async/detach.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace tarvelo {

namespace {
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
const QString answerKey = QStringLiteral("answer");
const QString declineKey = QStringLiteral("decline");
} // namespace

FreedesktopNotifications::FreedesktopNotifications(QDBusConnection bus, QObject* parent)
    : DesktopNotifications(parent), _bus(std::move(bus))
{
    // The slot is named as text because D-Bus signals are matched by signature, here an unsigned
    // id and a string.
    _bus.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                 SLOT(_onActionInvoked(quint32, QString)));
}

void FreedesktopNotifications::show(const QString& title, const QString& body, const QStringList& actions,
                                    quint32 replaces)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    // Urgency 2 (critical): a ringing call stays until it is answered.
    const QVariantMap hints{{QStringLiteral("urgency"), QVariant::fromValue<uchar>(actions.isEmpty() ? 1 : 2)},
                            {QStringLiteral("category"), actions.isEmpty() ? QStringLiteral("im.received")
                                                                           : QStringLiteral("call.incoming")}};
    // Without actions, -1 leaves the expiry to the service; with them, 0 means the notification
    // does not expire.
    call << QStringLiteral("Tarvelo") << replaces << QString() << title << body << actions << hints
         << (actions.isEmpty() ? -1 : 0);
    // The call is asynchronous so that a slow or absent service does not block the interface.
    auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        const QDBusPendingReply<quint32> reply = *done;
        // No notification service: the window's own urgency is all there is.
        if (reply.isValid())
            emit shown(reply.value());
    });
}

void FreedesktopNotifications::close(quint32 id)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("CloseNotification"));
    call << id;
    _bus.asyncCall(call);
}

void FreedesktopNotifications::_onActionInvoked(quint32 id, const QString& key) { emit actionInvoked(id, key); }

CallNotifier::CallNotifier(QObject* parent) : QObject(parent)
{
    setNotifications(new FreedesktopNotifications(QDBusConnection::sessionBus(), this));
}

void CallNotifier::setNotifications(DesktopNotifications* notifications)
{
    // Only an object parented to this notifier is deleted; one owned elsewhere is left to its
    // owner.
    if (_notifications && _notifications->parent() == this)
        delete _notifications;
    _notifications = notifications;
    connect(_notifications, &DesktopNotifications::shown, this, [this](quint32 id) {
        // An id does not say which notification it belongs to. This flag ties the next one to the
        // ringing call, and the id of a missed call notice is otherwise ignored.
        if (_awaitingId) {
            _awaitingId = false;
            if (_call && _call->state() == CallState::ringing)
                _ringing = id;
            else
                _notifications->close(id); // answered or gone before the service replied
        }
    });
    connect(_notifications, &DesktopNotifications::actionInvoked, this, &CallNotifier::_onAction);
}

void CallNotifier::setController(CallController* controller)
{
    if (controller == _controller)
        return;
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
    _controller = controller;
    if (_controller)
        connect(_controller, &CallController::changed, this, &CallNotifier::_follow);
    emit controllerChanged();
    // Picks up a call that the new controller already has, without waiting for its next change.
    _follow();
}

void CallNotifier::setWindow(QWindow* window)
{
    if (window == _window)
        return;
    _window = window;
    emit windowChanged();
}

void CallNotifier::setCovered(bool covered)
{
    if (covered == _covered)
        return;
    _covered = covered;
    emit coveredChanged();
    // A call that is already ringing in an active window gets its notification once another screen
    // covers it.
    _update();
}

void CallNotifier::_follow()
{
    ActiveCall* call = _controller ? _controller->callObject() : nullptr;
    // The controller can signal changes while the call stays the same; returning here keeps that
    // call's flags.
    if (call == _call)
        return;
    QObject::disconnect(_callWatch);
    _call = call;
    _ringing = 0;
    _ringingShown = _awaitingId = _connected = _decided = false;
    if (_call)
        _callWatch = connect(_call, &ActiveCall::changed, this, &CallNotifier::_update);
    _update();
}

void CallNotifier::_update()
{
    if (!_call || !_call->incoming())
        return;
    if (_call->state() == CallState::ringing) {
        if (_ringingShown)
            return;
        if (_window) {
            // Returns without setting _ringingShown, so a later update can still notify if the
            // call gets covered.
            if (_window->isActive() && !_covered)
                return;
            if (!_window->isActive())
                _window->alert(0); // urgent until the user looks
        }
        // Set before show(), because an implementation may emit shown from inside it and the id
        // would be dropped.
        _ringingShown = _awaitingId = true;
        _notifications->show(QStringLiteral("Входящий звонок"), _call->peerKnown() ? _call->peerName()
                                                                                 : QStringLiteral("Неизвестный собеседник"),
                             {answerKey, QStringLiteral("Ответить"), declineKey, QStringLiteral("Отклонить")}, 0);
        return;
    }
    // Remembered because the missed call test below runs on a later change, when the call has
    // ended.
    if (_call->connectedAt())
        _connected = true;
    // If the id has not come yet there is nothing to close here; the shown handler closes it on
    // arrival.
    if (_ringingShown && _ringing != 0) {
        _notifications->close(_ringing);
        _ringing = 0;
    }
    // Rang here, never connected, not turned down by the user nor taken on another of their
    // devices: missed.
    const auto reason = _call->endReason();
    const bool settledHere = reason == EndReason::declined;
    const bool settledElsewhere = reason == EndReason::answeredElsewhere || reason == EndReason::declinedElsewhere;
    // A call that rang only in plain view has _ringingShown false and so leaves no notice.
    if (_call->ended() && _ringingShown && !_connected && !_decided && !settledHere && !settledElsewhere) {
        // Keeps further changes of the ended call from posting the notice again.
        _decided = true;
        _notifications->show(QStringLiteral("Пропущенный звонок"), _call->peerKnown() ? _call->peerName()
                                                                                    : QStringLiteral("Неизвестный собеседник"),
                             {}, 0);
    }
}

void CallNotifier::_onAction(quint32 id, const QString& key)
{
    // _ringing is 0 while no notification is up, so an id of 0 must be refused explicitly or it
    // would match.
    if (!_controller || !_call || id == 0 || id != _ringing || _call->state() != CallState::ringing)
        return;
    // Set before the controller acts, so that a change raised by accept or decline is not taken
    // for a missed call.
    _decided = true;
    if (key == answerKey) {
        if (_window) {
            _window->show();
            _window->raise();
            _window->requestActivate();
        }
        detach(_controller->accept());
    } else if (key == declineKey) {
        detach(_controller->decline());
    }
}

} // namespace tarvelo
