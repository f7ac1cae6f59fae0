// Tarvelo in the system tray. While a tray is there and the user's setting says so, closing the
// window only hides it: calls still come in (and notify), answering one brings the window back,
// and the tray's menu shows the window or quits. Quitting is always explicit: the menu's
// "Выйти", Ctrl+Q, or closing the window when it does not stay in the tray.
//
// The icon and its menu are the platform's own (Qt's platform theme: on Linux the
// StatusNotifierItem protocol with a dbusmenu menu, shown when an org.kde.StatusNotifierWatcher
// is on the session bus), so the application needs no widgets for them. Without such a tray
// (also where only the older X11 embedding tray is offered) there is no icon and closing the
// window quits.
#pragma once

#include "call/call_controller.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <vector>

QT_FORWARD_DECLARE_CLASS(QPlatformMenu)
QT_FORWARD_DECLARE_CLASS(QPlatformMenuItem)
QT_FORWARD_DECLARE_CLASS(QPlatformSystemTrayIcon)

namespace tarvelo {

class AppSettings;

class TrayIcon : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QWindow* window READ window WRITE setWindow NOTIFY windowChanged)
    // Followed so that an incoming call answered while the window is hidden brings it back,
    // and so that quitting hangs up a call first.
    Q_PROPERTY(tarvelo::CallController* controller READ controller WRITE setController NOTIFY controllerChanged)
    // The icon is in a tray now.
    Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)

public:
    explicit TrayIcon(QObject* parent = nullptr);
    ~TrayIcon() override;

    // Whether this process can show a tray icon: it has a window system and the desktop a tray
    // that the platform theme speaks to.
    static bool available();

    void classBegin() override {}
    // Takes the settings and the call controller from the application's services unless they
    // were set before, and shows the icon.
    void componentComplete() override;

    // Tests hand in the settings and what quitting does (the default ends the event loop).
    void setSettings(AppSettings* settings) { _settings = settings; }
    void setQuit(std::function<void()> quit) { _quit = std::move(quit); }
    // Puts the icon in the tray when there is one; componentComplete calls it (after the
    // window's first frame when the window is not on screen yet).
    void showIcon();

    QWindow* window() const { return _window; }
    void setWindow(QWindow* window);
    CallController* controller() const { return _controller; }
    void setController(CallController* controller);
    bool shown() const;

    // Shows, raises and activates the window.
    Q_INVOKABLE void showWindow();
    // Hangs up a call in progress (so the peer hears of it), then quits.
    Q_INVOKABLE void quit();

signals:
    void windowChanged();
    void controllerChanged();
    void shownChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QCoro::Task<void> _quitTask();
    void _followCall();
    void _addMenuItem(const QString& text, void (TrayIcon::*action)());
    void _removeIcon();

    QPointer<QWindow> _window;
    QPointer<CallController> _controller;
    QPointer<ActiveCall> _call;
    QMetaObject::Connection _callWatch;
    bool _ringing = false;
    AppSettings* _settings = nullptr;
    std::function<void()> _quit;
    // The menu's entries outlive the menu, which outlives the icon that exports it.
    std::vector<std::unique_ptr<QPlatformMenuItem>> _menuItems;
    std::unique_ptr<QPlatformMenu> _menu;
    std::unique_ptr<QPlatformSystemTrayIcon> _icon;
    bool _quitting = false; // a call is being hung up on the way out
    bool _leaving = false;  // the application is quitting: its windows close for it
    class QuitWatch;
    std::unique_ptr<QuitWatch> _quitWatch;
};

// The setting on the settings screen: whether closing the window keeps Tarvelo in the tray,
// offered only where there is a tray.
class TrayPreference : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool available READ available CONSTANT)
    Q_PROPERTY(bool keepInTray READ keepInTray WRITE setKeepInTray NOTIFY changed)

public:
    using QObject::QObject;

    void classBegin() override {}
    void componentComplete() override;

    bool available() const { return TrayIcon::available(); }
    bool keepInTray() const;
    // Stored at once; a settings file that cannot be written shows a notice and the setting
    // stays as it was on disk the next time.
    void setKeepInTray(bool on);

signals:
    void changed();

private:
    QPointer<AppSettings> _settings;
};

} // namespace tarvelo
