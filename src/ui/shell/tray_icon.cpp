/*
 * Keeps the application running behind a tray icon and controls how it ends. An event filter on
 * the window catches its closing and either hides it or starts quitting; quitting is a coroutine
 * that hangs up a busy controller first and then calls the quit function. The current call is
 * followed as well, so that answering it while the window is hidden brings the window back. The
 * preference object reads and writes the same setting that the event filter consults.
 */
#include "ui/shell/tray_icon.h"

#include "async/detach.h"
#include "data/settings.h"
#include "ui/components/brand.h"
#include "ui/shell/notices.h"
#include "ui/shell/ui_root.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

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

} // namespace

TrayIcon::TrayIcon(QObject* parent) : QObject(parent), _quit([] { QCoreApplication::quit(); }) {}

TrayIcon::~TrayIcon()
{
    if (_window)
        _window->removeEventFilter(this);
}

bool TrayIcon::available()
{
    return qobject_cast<QApplication*>(QCoreApplication::instance()) && QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayIcon::componentComplete()
{
    Client& client = UiRoot::of(this).client;
    // What was set beforehand is kept; only gaps are filled from the services.
    if (!_settings)
        _settings = client.settings.get();
    if (!_controller)
        setController(client.calls.get());
    // Quitting goes through quit(), which lets a call end properly first; a closed window
    // asks for it itself.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    showIcon();
}

void TrayIcon::showIcon()
{
    // A second call does nothing once the icon exists. Without a tray nothing is created, so a
    // later call can try again.
    if (_icon || !available())
        return;
    _menu = std::make_unique<QMenu>();
    connect(_menu->addAction(QStringLiteral("Открыть Tarvelo")), &QAction::triggered, this, &TrayIcon::showWindow);
    _menu->addSeparator();
    connect(_menu->addAction(QStringLiteral("Выйти")), &QAction::triggered, this, &TrayIcon::quit);
    _icon = std::make_unique<QSystemTrayIcon>(markIcon());
    _icon->setToolTip(QStringLiteral("Tarvelo"));
    // The icon does not own its menu. The menu is declared before the icon in the class and so is
    // destroyed after it.
    _icon->setContextMenu(_menu.get());
    connect(_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            showWindow();
    });
    _icon->show();
    emit shownChanged();
}

bool TrayIcon::shown() const { return _icon && _icon->isVisible(); }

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
    if (watched != _window || event->type() != QEvent::Close)
        return QObject::eventFilter(watched, event);
    // Hiding needs a visible icon, or the user would have no way back to the window.
    if (shown() && _settings && _settings->keepInTray()) {
        // Into the tray: the window goes, the application stays.
        event->ignore();
        _window->hide();
        // The event stops here, so the window does not see the close at all.
        return true;
    }
    // No tray to stay in, or the user wants the window to end it: closing quits.
    quit();
    // The close itself goes ahead. Since closing the last window does not end the application, the
    // event loop keeps running for the hang-up.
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
