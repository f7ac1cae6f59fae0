// The current call as the call screen shows it, and the controller operations its buttons call.
#pragma once

#include "call/call_controller.h"

#include <QPointer>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <optional>

namespace tarvelo {

// "Соединяем…", "Вызов…", "09:05", "Звонок отклонён", …; `everConnected` false: the call ended
// before anybody answered it.
QString callStatusLine(CallState state, bool incoming, std::optional<EndReason> reason,
                       std::chrono::microseconds duration, bool everConnected = true);
// Minutes (at least two digits, never wrapped into hours) and seconds: "09:05", "75:03".
QString formatRunningTime(std::chrono::microseconds duration);

// Reads the controller's current call for the call screen and forwards the buttons to the
// controller. Ticks once a second while the call is connected or reconnecting.
class CallPresenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tarvelo::CallController* controller READ controller WRITE setController NOTIFY controllerChanged)
    Q_PROPERTY(tarvelo::ContactBook* contacts MEMBER _contacts NOTIFY controllerChanged)
    Q_PROPERTY(tarvelo::ActiveCall* call READ call NOTIFY changed)
    Q_PROPERTY(bool present READ present NOTIFY changed)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
    // "dialing", "ringing", "connecting", "connected", "reconnecting", "ended".
    Q_PROPERTY(QString state READ stateName NOTIFY changed)
    Q_PROPERTY(bool ended READ ended NOTIFY changed)
    Q_PROPERTY(bool incomingRinging READ incomingRinging NOTIFY changed)
    // Connected or reconnecting: the duration counts, the safety code shows, video may show.
    Q_PROPERTY(bool live READ live NOTIFY changed)
    Q_PROPERTY(bool showVideo READ showVideo NOTIFY changed)
    Q_PROPERTY(bool hasEngine READ hasEngine NOTIFY changed)
    // The engine's video renderers, when the engine has them (null otherwise).
    Q_PROPERTY(QObject* localRenderer READ localRenderer NOTIFY changed)
    Q_PROPERTY(QObject* remoteRenderer READ remoteRenderer NOTIFY changed)

public:
    explicit CallPresenter(QObject* parent = nullptr);

    CallController* controller() const { return _controller; }
    void setController(CallController* controller);
    ActiveCall* call() const { return _call; }
    bool present() const { return _call != nullptr; }
    QString statusLine() const;
    QString stateName() const;
    bool ended() const { return _call && _call->ended(); }
    bool incomingRinging() const { return _call && _call->incoming() && _call->state() == CallState::ringing; }
    bool live() const;
    bool showVideo() const { return _call && _call->video() && live(); }
    bool hasEngine() const { return _call && _call->engine; }
    QObject* localRenderer() const { return _renderer("localRenderer"); }
    QObject* remoteRenderer() const { return _renderer("remoteRenderer"); }

    // Started and not waited for: the controller reports its effects through the call.
    Q_INVOKABLE void placeCall(const QString& address, bool video);
    Q_INVOKABLE void accept();
    Q_INVOKABLE void decline();
    Q_INVOKABLE void hangUp();
    Q_INVOKABLE void toggleMicrophone();
    Q_INVOKABLE void toggleCamera();
    Q_INVOKABLE void switchCamera();
    Q_INVOKABLE void toggleSpeaker();
    Q_INVOKABLE void confirmSafetyCode();
    Q_INVOKABLE void dismissEndedCall();

signals:
    void controllerChanged();
    void changed();

private:
    void _follow();
    QObject* _renderer(const char* name) const;

    QPointer<CallController> _controller;
    QPointer<ActiveCall> _call;
    QPointer<ContactBook> _contacts;
    QMetaObject::Connection _controllerWatch, _callWatch;
    QTimer _ticker;
};

} // namespace tarvelo
