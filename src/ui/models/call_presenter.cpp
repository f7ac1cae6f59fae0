/*
 * Words the state of the current call for QML and passes the screen's buttons on to the
 * controller. The controller's changed signal runs _follow(), which picks up the current call
 * object and relays that call's own changes as changed(). The properties are computed from the
 * call when read, so one signal refreshes them all. The pointers are QPointers that become null
 * when their object is destroyed, and the methods check them before use.
 */
#include "ui/models/call_presenter.h"
#include "async/detach.h"

#include <QMetaEnum>

namespace tarvelo {

QString formatRunningTime(std::chrono::microseconds duration)
{
    // Clamped first, so a negative duration reads "00:00". Minutes are not limited to two digits:
    // 4'503 s gives 75 and 3, so "75:03".
    const qint64 seconds = qMax<qint64>(0, std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    return QStringLiteral("%1:%2").arg(seconds / 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString callStatusLine(CallState state, bool incoming, std::optional<EndReason> reason,
                       std::chrono::microseconds duration, bool everConnected)
{
    switch (state) {
    case CallState::dialing: return QStringLiteral("Соединяем…");
    case CallState::ringing: return incoming ? QStringLiteral("Входящий звонок") : QStringLiteral("Вызов…");
    case CallState::connecting: return QStringLiteral("Устанавливаем защищённое соединение…");
    case CallState::connected: return formatRunningTime(duration);
    case CallState::reconnecting: return QStringLiteral("Связь пропала — восстанавливаем…");
    case CallState::ended: break;
    }
    // Only an ended call gets here. One without a reason is treated as hung up: an incoming call
    // that never connected then counts as missed, and any other falls out of the switch to the
    // general closing line.
    switch (reason.value_or(EndReason::hangUp)) {
    // The caller reads that the callee turned the call down; the callee, what it did.
    case EndReason::declined: return incoming ? QStringLiteral("Звонок отклонён") : QStringLiteral("Отклонено");
    case EndReason::noAnswer: return incoming ? QStringLiteral("Пропущенный звонок") : QStringLiteral("Не ответил");
    case EndReason::unreachable: return QStringLiteral("Абонент недоступен");
    case EndReason::busy: return QStringLiteral("Занято");
    case EndReason::failed: return QStringLiteral("Не удалось соединиться");
    case EndReason::badSignature: return QStringLiteral("Соединение прервано: подпись не сошлась");
    case EndReason::answeredElsewhere:
    case EndReason::declinedElsewhere: return QStringLiteral("Отвечено на другом устройстве");
    case EndReason::hangUp:
        // The caller gave up before the answer.
        if (incoming && !everConnected)
            return QStringLiteral("Пропущенный звонок");
        break;
    }
    return QStringLiteral("Звонок завершён");
}

CallPresenter::CallPresenter(QObject* parent) : QObject(parent)
{
    _ticker.setInterval(1000);
    // The running time in the status line grows without any change of state, so the bindings need
    // a prompt of their own. Outside a live call the tick passes silently.
    connect(&_ticker, &QTimer::timeout, this, [this] {
        if (live())
            emit changed();
    });
    _ticker.start();
}

void CallPresenter::setController(CallController* controller)
{
    if (controller == _controller)
        return;
    QObject::disconnect(_controllerWatch);
    _controller = controller;
    if (controller)
        _controllerWatch = connect(controller, &CallController::changed, this, &CallPresenter::_follow);
    _follow();
    emit controllerChanged();
}

void CallPresenter::_follow()
{
    ActiveCall* call = _controller ? _controller->callObject() : nullptr;
    // The subscription is renewed only when the call object differs. The old call is disconnected
    // first, so that its late changes no longer reach the screen. changed() goes out below in both
    // cases, because the controller has reported something.
    if (call != _call) {
        QObject::disconnect(_callWatch);
        _call = call;
        if (call)
            _callWatch = connect(call, &ActiveCall::changed, this, &CallPresenter::changed);
    }
    emit changed();
}

QString CallPresenter::statusLine() const
{
    return _call ? callStatusLine(_call->state(), _call->incoming(), _call->endReason(), _call->duration(),
                                  _call->connectedAt().has_value())
                 : QString();
}

QString CallPresenter::stateName() const
{
    // The enumerator's own name is the string QML receives, so renaming a CallState value changes
    // what the screens compare against.
    return _call ? QString::fromLatin1(QMetaEnum::fromType<CallState>().valueToKey(int(_call->state()))) : QString();
}

bool CallPresenter::live() const
{
    // A call that is being restored still counts as live, so showVideo() does not turn false and
    // the ticker does not fall silent during a short loss of connection.
    return _call && (_call->state() == CallState::connected || _call->state() == CallState::reconnecting);
}

QObject* CallPresenter::_renderer(const char* name) const
{
    if (!_call || !_call->engine)
        return nullptr;
    // The renderers are looked up by property name, so the engine's type need not declare them. A
    // missing property gives an invalid QVariant, which converts to null.
    return _call->engine->property(name).value<QObject*>();
}

void CallPresenter::placeCall(const QString& address, bool video)
{
    if (!_controller || !_contacts)
        return;
    // The contact as the book holds it at the moment of the tap.
    const auto contact = _contacts->byAddress(address);
    // An address that is not in the book starts no call, and the tap has no effect.
    if (contact)
        detach(_controller->placeCall(*contact, video));
}

void CallPresenter::accept() { if (_controller) detach(_controller->accept()); }
void CallPresenter::decline() { if (_controller) detach(_controller->decline()); }
void CallPresenter::hangUp() { if (_controller) detach(_controller->hangUp()); }
void CallPresenter::toggleMicrophone() { if (_controller) detach(_controller->toggleMicrophone()); }
void CallPresenter::toggleCamera() { if (_controller) detach(_controller->toggleCamera()); }
void CallPresenter::switchCamera() { if (_controller) detach(_controller->switchCamera()); }
void CallPresenter::toggleSpeaker() { if (_controller) detach(_controller->toggleSpeaker()); }
void CallPresenter::confirmSafetyCode() { if (_controller) detach(_controller->confirmSafetyCode()); }
void CallPresenter::dismissEndedCall() { if (_controller) _controller->dismissEndedCall(); }

} // namespace tarvelo
