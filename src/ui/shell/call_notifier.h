// Incoming calls while the window is not in front, or while another screen covers the call: a
// desktop notification with "Ответить" and
// "Отклонить" that work, the window marked urgent, and a notice of a missed call. Desktop
// notifications go through a small interface; on Linux it is the freedesktop Notifications
// service on the session bus.
#pragma once

#include "call/call_controller.h"

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

namespace tarvelo {

// Where notifications are shown. `show` returns at once; `actionInvoked` reports a pressed
// action with the id that `shown` reported for the notification.
class DesktopNotifications : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    // `actions`: key, label, key, label, …
    virtual void show(const QString& title, const QString& body, const QStringList& actions, quint32 replaces) = 0;
    virtual void close(quint32 id) = 0;

signals:
    void shown(quint32 id);
    void actionInvoked(quint32 id, const QString& key);
};

// org.freedesktop.Notifications on a D-Bus connection (the session bus by default).
class FreedesktopNotifications : public DesktopNotifications {
    Q_OBJECT

public:
    explicit FreedesktopNotifications(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    void show(const QString& title, const QString& body, const QStringList& actions, quint32 replaces) override;
    void close(quint32 id) override;

private slots:
    void _onActionInvoked(quint32 id, const QString& key);

private:
    QDBusConnection _bus;
};

class CallNotifier : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tarvelo::CallController* controller READ controller WRITE setController NOTIFY controllerChanged)
    // The application's window: no notification while it is active and shows the call; marked
    // urgent when it is not active.
    Q_PROPERTY(QWindow* window READ window WRITE setWindow NOTIFY windowChanged)
    // Another screen covers the call screen in the window (set by the shell).
    Q_PROPERTY(bool covered READ covered WRITE setCovered NOTIFY coveredChanged)

public:
    explicit CallNotifier(QObject* parent = nullptr);
    // Tests hand in notifications of their own choosing; the default is the session bus.
    void setNotifications(DesktopNotifications* notifications);

    CallController* controller() const { return _controller; }
    void setController(CallController* controller);
    QWindow* window() const { return _window; }
    void setWindow(QWindow* window);
    bool covered() const { return _covered; }
    void setCovered(bool covered);

signals:
    void controllerChanged();
    void windowChanged();
    void coveredChanged();

private:
    void _follow();
    void _update();
    void _onAction(quint32 id, const QString& key);

    QPointer<CallController> _controller;
    QPointer<QWindow> _window;
    QPointer<ActiveCall> _call;
    DesktopNotifications* _notifications = nullptr;
    QMetaObject::Connection _callWatch;
    // The notification of the ringing call, 0 while none is shown.
    quint32 _ringing = 0;
    bool _ringingShown = false;
    bool _awaitingId = false;
    bool _connected = false;
    bool _decided = false;
    bool _covered = false;
};

} // namespace tarvelo
