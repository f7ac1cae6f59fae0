#pragma once

#include <QObject>
#include <QPointer>
#include <QVideoFrame>
#include <QVideoSink>

#include <atomic>
#include <memory>
#include <mutex>

struct _GstElement;
struct _GstPad;

namespace tarvelo {

// Shows one video stream of a call. The engine gives it a source (a branch of the call's media
// graph). Without a video sink the renderer consumes the frames and only counts them; with one
// (the `videoSink` of a Qt Multimedia `VideoOutput` on the call screen) it copies every decoded
// frame into that sink, which draws it with the scene graph of the window — whatever graphics
// API the window uses, and in a software-only session too.
class VideoRenderer : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVideoSink* videoSink READ videoSink WRITE setVideoSink NOTIFY changed)
    Q_PROPERTY(bool hasSource READ hasSource NOTIFY changed)

public:
    explicit VideoRenderer(QObject* parent = nullptr);
    ~VideoRenderer() override;

    // Readies the renderer for a source. Idempotent.
    void initialize();
    bool initialized() const { return _initialized; }
    // Drops the source and everything built for it; the renderer takes no new source afterwards.
    void dispose();
    bool disposed() const { return _disposed; }

    bool hasSource() const { return _branch != nullptr; }
    // Frames that reached the renderer since it got its current source.
    quint64 frames() const { return _counter ? _counter->load() : 0; }

    QVideoSink* videoSink() const { return _videoSink; }
    // Hands the frames to the given sink from now on (nullptr: consumed, not shown).
    void setVideoSink(QVideoSink* sink);

    // For the renderer's streaming thread: whether a sink wants the frames, and the hand-over
    // of one frame (kept as the newest; the UI thread is asked to show it).
    bool shown() const { return _shown.load(); }
    void offerFrame(QVideoFrame frame);

signals:
    void changed();

private:
    friend class CallEngine;
    friend class DeviceCheck;
    // Shows what flows out of `source` (a request pad of a tee inside `pipeline`).
    void _setSource(_GstElement* pipeline, _GstPad* source);
    void _clearSource();
    void _build();
    void _teardown();
    void _showNewest();

    bool _initialized = false;
    bool _disposed = false;
    QPointer<QVideoSink> _videoSink;
    std::atomic<bool> _shown = false;
    _GstElement* _pipeline = nullptr;
    _GstPad* _source = nullptr;
    _GstElement* _branch = nullptr; // the bin that consumes the frames, inside _pipeline
    std::shared_ptr<std::atomic<quint64>> _counter;

    // Frames cross from the streaming thread to the UI thread one at a time: a frame that
    // arrives before the previous one was shown replaces it, so a busy UI skips frames instead
    // of queueing them.
    std::mutex _newestLock;
    QVideoFrame _newest;
    bool _showPending = false;
};

} // namespace tarvelo
