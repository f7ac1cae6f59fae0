#include "ui/shell/window_state.h"

#include "data/durable_file.h"
#include "data/settings.h"
#include "ui/shell/ui_root.h"

#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

namespace tarvelo {

namespace {
// Below these the window's own minimum applies anyway; larger values are kept as they are.
constexpr int smallestWidth = 360;
constexpr int smallestHeight = 520;
} // namespace

WindowState::WindowState(QObject* parent) : QObject(parent)
{
    _saveTimer.setSingleShot(true);
    _saveTimer.setInterval(Timing{}.saveDelay);
    connect(&_saveTimer, &QTimer::timeout, this, &WindowState::_save);
}

WindowState::~WindowState()
{
    if (_saveTimer.isActive())
        _save();
}

QString WindowState::fileIn(const QString& directory)
{
    return directory + QStringLiteral("/window.json");
}

void WindowState::componentComplete()
{
    _complete = true;
    if (_path.isEmpty())
        if (const AppSettings* settings = UiRoot::of(this).client.settings.get())
            _path = fileIn(QFileInfo(settings->filePath()).absolutePath());
    _restore();
}

void WindowState::setWindow(QQuickWindow* window)
{
    if (window == _window)
        return;
    if (_window)
        disconnect(_window, nullptr, this, nullptr);
    _window = window;
    if (_window) {
        connect(_window, &QWindow::widthChanged, this, &WindowState::_scheduleSave);
        connect(_window, &QWindow::heightChanged, this, &WindowState::_scheduleSave);
        // The application never tears its objects down: a change still waiting is written
        // when the window goes.
        connect(_window, &QWindow::visibleChanged, this, [this](bool visible) {
            if (!visible && _saveTimer.isActive())
                _save();
        });
    }
    emit windowChanged();
    _restore();
}

void WindowState::setPaneWidth(int width)
{
    if (width == _paneWidth)
        return;
    _paneWidth = width;
    emit changed();
    _scheduleSave();
}

void WindowState::setCallFullWindow(bool full)
{
    if (full == _callFullWindow)
        return;
    _callFullWindow = full;
    emit changed();
    _scheduleSave();
}

// Once, when both the file's place and the window are known. A missing or unreadable file
// leaves the defaults: the window state is a convenience, never a reason not to start.
void WindowState::_restore()
{
    if (_restored || !_complete || !_window)
        return;
    _restored = true;
    if (_path.isEmpty())
        return;
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const nlohmann::json state = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
    if (!state.is_object())
        return;
    const auto number = [&state](const char* key) {
        const auto it = state.find(key);
        return it != state.end() && it->is_number_integer() ? it->get<int>() : 0;
    };
    const int width = number("width");
    const int height = number("height");
    if (width >= smallestWidth && height >= smallestHeight)
        _window->resize(width, height);
    if (const int pane = number("paneWidth"); pane > 0)
        _paneWidth = pane;
    if (const auto it = state.find("callFullWindow"); it != state.end() && it->is_boolean())
        _callFullWindow = it->get<bool>();
    _saveTimer.stop();
    emit changed();
}

void WindowState::_scheduleSave()
{
    if (_restored && !_path.isEmpty())
        _saveTimer.start();
}

void WindowState::_save()
{
    _saveTimer.stop();
    if (_path.isEmpty() || !_window)
        return;
    nlohmann::ordered_json state;
    state["width"] = _window->width();
    state["height"] = _window->height();
    state["paneWidth"] = _paneWidth;
    state["callFullWindow"] = _callFullWindow;
    try {
        writeFileDurably(_path, QByteArray::fromStdString(state.dump()));
    } catch (const StorageError&) {
        // Not written: the next start opens at the defaults. Nothing to tell the user.
    }
}

} // namespace tarvelo
