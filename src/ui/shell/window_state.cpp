#include "ui/shell/window_state.h"

#include "data/durable_file.h"
#include "data/settings.h"
#include "ui/shell/ui_root.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace tarvelo {

namespace {
// Below these the window's own minimum applies anyway.
constexpr int smallestWidth = 360;
constexpr int smallestHeight = 520;
// Far beyond any screen: stored numbers are bounded to it, so the geometry below stays in range.
constexpr std::int64_t farthest = 1 << 20;

// What "window.json" holds: {"width":…,"height":…,"x":…,"y":…,"paneWidth":…,"callFullWindow":…},
// the place only where the platform lets applications place windows.
struct Stored {
    std::optional<int> width;
    std::optional<int> height;
    std::optional<int> x;
    std::optional<int> y;
    std::optional<int> paneWidth;
    std::optional<bool> callFullWindow;
};

// Nothing for a missing or unreadable file. A damaged one (not a JSON object, a member of
// another type) gives nothing either, its content kept aside first like the other stores'.
Stored readStored(const QString& path)
{
    std::optional<QByteArray> content;
    try {
        content = readWholeFile(path);
    } catch (const StorageError&) {
        return {};
    }
    if (!content)
        return {};
    const nlohmann::json state = nlohmann::json::parse(content->toStdString(), nullptr, false);
    bool damaged = !state.is_object();
    Stored stored;
    const auto read = [&](const char* key, auto& into) {
        const auto it = damaged ? state.end() : state.find(key);
        if (it == state.end())
            return;
        if constexpr (std::is_same_v<std::decay_t<decltype(into)>, std::optional<bool>>) {
            if (it->is_boolean())
                into = it->template get<bool>();
            else
                damaged = true;
        } else if (it->is_number_unsigned()) {
            into = int(std::min<std::uint64_t>(it->template get<std::uint64_t>(), farthest));
        } else if (it->is_number_integer()) {
            into = int(std::clamp<std::int64_t>(it->template get<std::int64_t>(), -farthest, farthest));
        } else {
            damaged = true;
        }
    };
    read("width", stored.width);
    read("height", stored.height);
    read("x", stored.x);
    read("y", stored.y);
    read("paneWidth", stored.paneWidth);
    read("callFullWindow", stored.callFullWindow);
    if (!damaged)
        return stored;
    try {
        keepDamagedCopy(path, *content);
    } catch (const StorageError&) {
        // Not kept: the file stays as it is until the window's next change is written over it.
    }
    return {};
}

// Wayland leaves the place of a window to the compositor alone.
bool platformPlacesWindows()
{
    return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

std::optional<WindowState::Placement> fitted(const Stored& stored)
{
    if (!stored.width || !stored.height || *stored.width < smallestWidth || *stored.height < smallestHeight)
        return std::nullopt;
    WindowState::Placement placement{QSize(*stored.width, *stored.height), std::nullopt};
    // The screen showing most of the stored place; without one the primary screen, where the
    // window manager places the window.
    QScreen* screen = QGuiApplication::primaryScreen();
    if (stored.x && stored.y && platformPlacesWindows()) {
        const QRect wanted(QPoint(*stored.x, *stored.y), placement.size);
        qint64 most = 0;
        for (QScreen* candidate : QGuiApplication::screens()) {
            const QRect shown = candidate->availableGeometry().intersected(wanted);
            if (const qint64 area = qint64(shown.width()) * shown.height(); area > most) {
                most = area;
                screen = candidate;
                placement.position = wanted.topLeft();
            }
        }
    }
    if (!screen || screen->availableGeometry().isEmpty())
        return placement;
    const QRect available = screen->availableGeometry();
    placement.size = placement.size.boundedTo(available.size());
    if (placement.position) {
        placement.position = QPoint(
            std::clamp(placement.position->x(), available.left(), available.right() + 1 - placement.size.width()),
            std::clamp(placement.position->y(), available.top(), available.bottom() + 1 - placement.size.height()));
    }
    return placement;
}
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

std::optional<WindowState::Placement> WindowState::placementIn(const QString& directory)
{
    return fitted(readStored(fileIn(directory)));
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
        if (platformPlacesWindows()) {
            connect(_window, &QWindow::xChanged, this, &WindowState::_scheduleSave);
            connect(_window, &QWindow::yChanged, this, &WindowState::_scheduleSave);
        }
        _placed = _window->isVisible();
        // The application never tears its objects down: a change still waiting is written
        // when the window goes.
        connect(_window, &QWindow::visibleChanged, this, [this](bool visible) {
            _placed = _placed || visible;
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

// Once, when both the file's place and the window are known. A missing, unreadable or damaged
// file leaves the defaults: the window state is a convenience, never a reason not to start.
void WindowState::_restore()
{
    if (_restored || !_complete || !_window)
        return;
    _restored = true;
    if (_path.isEmpty())
        return;
    const Stored stored = readStored(_path);
    if (const auto placement = fitted(stored)) {
        _window->resize(placement->size);
        if (placement->position) {
            _window->setPosition(*placement->position);
            _placed = true;
        }
    }
    if (stored.paneWidth && *stored.paneWidth > 0)
        _paneWidth = *stored.paneWidth;
    if (stored.callFullWindow)
        _callFullWindow = *stored.callFullWindow;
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
    if (_placed && platformPlacesWindows()) {
        state["x"] = _window->x();
        state["y"] = _window->y();
    }
    state["paneWidth"] = _paneWidth;
    state["callFullWindow"] = _callFullWindow;
    try {
        writeFileDurably(_path, QByteArray::fromStdString(state.dump()));
    } catch (const StorageError&) {
        // Not written: the next start opens at the defaults. Nothing to tell the user.
    }
}

} // namespace tarvelo
