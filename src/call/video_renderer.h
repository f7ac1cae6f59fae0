#pragma once

#include <QObject>
#include <QPointer>

#include <atomic>
#include <memory>

struct _GstElement;
struct _GstPad;

namespace tarvelo {

// Shows one video stream of a call. The engine gives it a source (a branch of the call's media
// graph); without a video item it consumes the frames headlessly and only counts them, with
// one it draws them into that item: a `GstGLQt6VideoItem` from the QML module
// "org.freedesktop.gstreamer.Qt6GLVideoItem" (gstreamer1.0-qt6), which the call screen creates
// and hands over through `videoItem`.
class VideoRenderer : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* videoItem READ videoItem WRITE setVideoItem NOTIFY changed)
    Q_PROPERTY(bool hasSource READ hasSource NOTIFY changed)

public:
    explicit VideoRenderer(QObject* parent = nullptr);

    // Loads the GStreamer Qt 6 sink once, which registers its QML video item type; call before
    // the QML engine loads the call screen. False when the sink is not installed.
    static bool prepareVideoItems();
    ~VideoRenderer() override;

    // Readies the renderer for a source. Idempotent.
    void initialize();
    bool initialized() const { return _initialized; }
    // Drops the source and everything built for it; the renderer takes no new source afterwards.
    void dispose();
    bool disposed() const { return _disposed; }

    bool hasSource() const { return _sink != nullptr; }
    // Frames that reached the renderer since it got its current source.
    quint64 frames() const { return _counter ? _counter->load() : 0; }

    QObject* videoItem() const { return _item; }
    // Draws into the given QML video item from now on (nullptr: headless again).
    void setVideoItem(QObject* item);

signals:
    void changed();

private:
    friend class CallEngine;
    // Shows what flows out of `source` (a request pad of a tee inside `pipeline`).
    void _setSource(_GstElement* pipeline, _GstPad* source);
    void _clearSource();
    void _build();
    void _teardown();

    bool _initialized = false;
    bool _disposed = false;
    QPointer<QObject> _item;
    _GstElement* _pipeline = nullptr;
    _GstPad* _source = nullptr;
    _GstElement* _sink = nullptr; // the bin that displays, inside _pipeline
    std::shared_ptr<std::atomic<quint64>> _counter;
};

} // namespace tarvelo
