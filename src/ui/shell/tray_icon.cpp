#include "ui/shell/tray_icon.h"

#include "async/detach.h"
#include "data/settings.h"
#include "ui/components/brand.h"
#include "ui/shell/notices.h"
#include "ui/shell/ui_root.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QQuickWindow>
#include <QTimer>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformmenu.h>
#include <qpa/qplatformsystemtrayicon.h>
#include <qpa/qplatformtheme.h>

namespace tarvelo {

namespace {

QIcon markIcon()
{
    QIcon icon;
    // Drawn anew at each size, so that the tray can pick a close match and need not scale one
    // picture.
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paintOstraneMark(painter, QSizeF(size, size));
        // Painting has to end before the pixmap is handed to the icon.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// The platform's tray icon, or null where the desktop has no tray it speaks to (or there is
// no window system).
std::unique_ptr<QPlatformSystemTrayIcon> platformTrayIcon()
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return nullptr;
    QPlatformTheme* theme = QGuiApplicationPrivate::platformTheme();
    std::unique_ptr<QPlatformSystemTrayIcon> icon(theme ? theme->createPlatformSystemTrayIcon() : nullptr);
    if (!icon || !icon->isSystemTrayAvailable())
        return nullptr;
    return icon;
}

} // namespace

// Calls `quitting` when the application is asked to quit, before it closes its windows.
class TrayIcon::QuitWatch : public QObject {
public:
    explicit QuitWatch(std::function<void()> quitting) : _quitting(std::move(quitting))
    {
        if (QCoreApplication* application = QCoreApplication::instance())
            application->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Quit && watched == QCoreApplication::instance())
            _quitting();
        return false;
    }

private:
    std::function<void()> _quitting;
};

TrayIcon::TrayIcon(QObject* parent) : QObject(parent), _quit([] { QCoreApplication::quit(); })
{
    // The application's quitting (the menu, Ctrl+Q, a termination signal) closes every window
    // first and gives up if one refuses: the window must then close, not go to the tray. Until
    // this quit has been handled; one that another window stops leaves the next close of this
    // window to the user's setting again.
    _quitWatch = std::make_unique<QuitWatch>([this] {
        _leaving = true;
        QTimer::singleShot(0, this, [this] { _leaving = false; });
    });
}

TrayIcon::~TrayIcon()
{
    if (_window)
        _window->removeEventFilter(this);
    _removeIcon();
}

bool TrayIcon::available() { return platformTrayIcon() != nullptr; }

void TrayIcon::componentComplete()
{
    Client& client = UiRoot::of(this).client;
    if (!_settings)
        _settings = client.settings.get();
    if (!_controller)
        setController(client.calls.get());
    // Quitting goes through quit(), which lets a call end properly first; a closed window
    // asks for it itself.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    // The icon goes to the tray once the window's first frame is on screen: asking the desktop
    // for its tray and registering there (a bus connection of the icon's own, round trips to
    // the tray's watcher) is not in the way of that frame.
    auto* quickWindow = qobject_cast<QQuickWindow*>(_window.data());
    if (!quickWindow || quickWindow->isExposed()) {
        showIcon();
        return;
    }
    auto firstFrame = std::make_shared<QMetaObject::Connection>();
    *firstFrame = connect(quickWindow, &QQuickWindow::frameSwapped, this, [this, firstFrame] {
        disconnect(*firstFrame);
        showIcon();
    }, Qt::QueuedConnection);
}

void TrayIcon::showIcon()
{
    if (_icon)
        return;
    std::unique_ptr<QPlatformSystemTrayIcon> icon = platformTrayIcon();
    if (!icon)
        return;
    // Registered with the tray first; the menu, the picture and the tooltip then reach the
    // tray as changes of a registered item.
    icon->init();
    _icon = std::move(icon);
    connect(_icon.get(), &QPlatformSystemTrayIcon::activated, this, [this](QPlatformSystemTrayIcon::ActivationReason reason) {
        if (reason == QPlatformSystemTrayIcon::Trigger || reason == QPlatformSystemTrayIcon::DoubleClick)
            showWindow();
    });
    _menu.reset(_icon->createMenu());
    if (_menu) {
        _addMenuItem(QStringLiteral("Открыть Tarvelo"), &TrayIcon::showWindow);
        _addMenuItem({}, nullptr);
        _addMenuItem(QStringLiteral("Выйти"), &TrayIcon::quit);
        _icon->updateMenu(_menu.get());
    }
    _icon->updateIcon(markIcon());
    _icon->updateToolTip(QStringLiteral("Tarvelo"));
    emit shownChanged();
}

// An entry at the end of the menu; without an action, a separator.
void TrayIcon::_addMenuItem(const QString& text, void (TrayIcon::*action)())
{
    std::unique_ptr<QPlatformMenuItem> item(_menu->createMenuItem());
    if (!item)
        return;
    if (action) {
        item->setText(text);
        connect(item.get(), &QPlatformMenuItem::activated, this, action);
    } else {
        item->setIsSeparator(true);
    }
    _menu->insertMenuItem(item.get(), nullptr);
    _menuItems.push_back(std::move(item));
}

void TrayIcon::_removeIcon()
{
    if (_icon)
        _icon->cleanup(); // leaves the tray and the session bus
    _icon.reset();
    _menu.reset();
    _menuItems.clear();
}

bool TrayIcon::shown() const { return _icon != nullptr; }

void TrayIcon::setWindow(QWindow* window)
{
    if (window == _window)
        return;
    if (_window)
        _window->removeEventFilter(this);
    _window = window;
    if (_window)
        _window->installEventFilter(this);
    emit windowChanged();
}

void TrayIcon::setController(CallController* controller)
{
    if (controller == _controller)
        return;
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
    _controller = controller;
    if (_controller)
        connect(_controller, &CallController::changed, this, &TrayIcon::_followCall);
    _followCall();
    emit controllerChanged();
}

void TrayIcon::_followCall()
{
    ActiveCall* call = _controller ? _controller->callObject() : nullptr;
    if (call == _call)
        return;
    QObject::disconnect(_callWatch);
    _call = call;
    // The ringing state belongs to one call; carried over, it could make the next one look
    // answered.
    _ringing = false;
    if (!call)
        return;
    const auto update = [this] {
        if (!_call)
            return;
        const bool ringing = _call->incoming() && _call->state() == CallState::ringing;
        // Answered (from a notification, while the window was hidden): the call needs its screen.
        const bool answered = _ringing && !ringing && !_call->ended();
        // Updated only after the comparison with the previous value. A ringing call that is
        // accepted goes from true to false without having ended, which counts as answered; one the
        // caller gives up has ended and does not.
        _ringing = ringing;
        if (answered && _window && !_window->isVisible())
            showWindow();
    };
    _callWatch = connect(call, &ActiveCall::changed, this, update);
    // The call may already be ringing, and that has to be noted for its answer to be recognised.
    update();
}

void TrayIcon::showWindow()
{
    if (!_window)
        return;
    _window->show();
    _window->raise();
    _window->requestActivate();
}

void TrayIcon::quit() { detach(_quitTask()); }

QCoro::Task<void> TrayIcon::_quitTask()
{
    // A further request while the hang-up is pending is dropped, since the first one will finish
    // the job.
    if (_quitting)
        co_return;
    _quitting = true;
    // This object can be destroyed while the hang-up is awaited; the guard tells, before any
    // member is touched again.
    const QPointer<TrayIcon> guard(this);
    if (_controller && _controller->busy()) {
        try {
            co_await _controller->hangUp();
        } catch (const std::exception&) {
            // Quitting goes on whether or not the peer heard of it.
        }
    }
    if (!guard)
        co_return;
    _quitting = false;
    _quit();
}

bool TrayIcon::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != _window || event->type() != QEvent::Close || _leaving)
        return QObject::eventFilter(watched, event);
    if (shown() && _settings && _settings->keepInTray()) {
        // Into the tray: the window goes, the application stays.
        event->ignore();
        _window->hide();
        return true;
    }
    // No tray to stay in, or the user wants the window to end it: closing quits.
    quit();
    return QObject::eventFilter(watched, event);
}

void TrayPreference::componentComplete()
{
    _settings = UiRoot::of(this).client.settings.get();
    if (_settings)
        connect(_settings, &AppSettings::changed, this, &TrayPreference::changed);
}

// Without settings the answer is true.
bool TrayPreference::keepInTray() const { return !_settings || _settings->keepInTray(); }

void TrayPreference::setKeepInTray(bool on)
{
    // An unchanged value is not written again.
    if (!_settings || on == keepInTray())
        return;
    try {
        _settings->setKeepInTray(on);
    } catch (const std::exception&) {
        Notices::of(this).showError(QStringLiteral("Не удалось сохранить настройку"));
    }
}

} // namespace tarvelo
