// The window's size and place, the width of the contact list beside the open screen, and whether
// a video call takes the whole window: remembered per profile in "window.json" beside its
// settings. What comes back is fitted to the screens attached now.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <QPoint>
#include <QSize>

#include <chrono>
#include <optional>

namespace tarvelo {

class WindowState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    // The window whose size is restored at start and remembered on every change.
    Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)
    Q_PROPERTY(int paneWidth READ paneWidth WRITE setPaneWidth NOTIFY changed)
    Q_PROPERTY(bool callFullWindow READ callFullWindow WRITE setCallFullWindow NOTIFY changed)

public:
    struct Timing {
        // A resize is written once the window has kept its size this long.
        std::chrono::milliseconds saveDelay{500};
    };
    static constexpr int defaultPaneWidth = 360;

    explicit WindowState(QObject* parent = nullptr);
    ~WindowState() override;

    QQuickWindow* window() const { return qobject_cast<QQuickWindow*>(_window.data()); }
    void setWindow(QQuickWindow* window);
    int paneWidth() const { return _paneWidth; }
    void setPaneWidth(int width);
    bool callFullWindow() const { return _callFullWindow; }
    void setCallFullWindow(bool full);

    // The file, for a profile's directory.
    static QString fileIn(const QString& directory);

    // Where the window opens: the stored size, no larger than the screen it opens on can show,
    // and the stored place (where the platform lets applications place windows), moved so that
    // the whole window is on that screen; a place on no screen attached now is left to the
    // window manager. nullopt without a usable stored size (no file, a damaged one, a size
    // below the window's minimum). A damaged file is kept aside as "window.json.damaged".
    struct Placement {
        QSize size;
        std::optional<QPoint> position;
    };
    static std::optional<Placement> placementIn(const QString& directory);
    // The profile's directory; by default the one of the settings the screens use.
    void setDirectory(const QString& directory) { _path = fileIn(directory); }

    void classBegin() override {}
    void componentComplete() override;

signals:
    void windowChanged();
    void changed();

private:
    void _restore();
    void _scheduleSave();
    void _save();

    // As a QWindow: its last signals (hidden as it goes) come when only that part of it is left.
    QPointer<QWindow> _window;
    QString _path;
    // Whether the window has a place worth remembering: it has been on screen, or its stored
    // place was given back. Before that its place is no one's choice.
    bool _placed = false;
    int _paneWidth = defaultPaneWidth;
    bool _callFullWindow = false;
    bool _complete = false;
    bool _restored = false;
    QTimer _saveTimer;
};

} // namespace tarvelo
