#include "call/video_renderer.h"

#include "call/gst_helpers.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstring>

namespace tarvelo {

VideoRenderer::VideoRenderer(QObject* parent) : QObject(parent) {}

VideoRenderer::~VideoRenderer()
{
    _teardown();
    if (_source)
        gst_object_unref(_source);
    if (_pipeline)
        gst_object_unref(_pipeline);
}

void VideoRenderer::initialize()
{
    _initialized = true;
}

void VideoRenderer::dispose()
{
    _clearSource();
    _disposed = true;
}

void VideoRenderer::setVideoSink(QVideoSink* sink)
{
    if (_videoSink == sink)
        return;
    _videoSink = sink;
    _shown.store(sink != nullptr);
    emit changed();
}

void VideoRenderer::_setSource(GstElement* pipeline, GstPad* source)
{
    if (_disposed)
        return;
    _clearSource();
    _pipeline = GST_ELEMENT(gst_object_ref(pipeline));
    _source = GST_PAD(gst_object_ref(source));
    _build();
    emit changed();
}

void VideoRenderer::_clearSource()
{
    const bool had = _branch != nullptr;
    _teardown();
    if (_source) {
        gst_object_unref(_source);
        _source = nullptr;
    }
    if (_pipeline) {
        gst_object_unref(_pipeline);
        _pipeline = nullptr;
    }
    if (had)
        emit changed();
}

namespace {

GstPadProbeReturn countFrame(GstPad*, GstPadProbeInfo*, gpointer data)
{
    (*static_cast<std::shared_ptr<std::atomic<quint64>>*>(data))->fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

// Copies a decoded I420 sample into a frame of Qt Multimedia's own memory, plane by plane
// (the two sides may pad their lines differently).
QVideoFrame toVideoFrame(GstSample* sample)
{
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample)))
        return {};
    GstVideoFrame source;
    if (!gst_video_frame_map(&source, &info, gst_sample_get_buffer(sample), GST_MAP_READ))
        return {};
    QVideoFrame frame(QVideoFrameFormat(QSize(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info)),
                                        QVideoFrameFormat::Format_YUV420P));
    if (frame.map(QVideoFrame::WriteOnly)) {
        for (int plane = 0; plane < 3; ++plane) {
            const auto* from = static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&source, plane));
            const int fromStride = GST_VIDEO_FRAME_PLANE_STRIDE(&source, plane);
            const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&source, plane);
            const int rowBytes = std::min(GST_VIDEO_FRAME_COMP_WIDTH(&source, plane), frame.bytesPerLine(plane));
            uchar* to = frame.bits(plane);
            for (int row = 0; row < rows; ++row)
                std::memcpy(to + row * frame.bytesPerLine(plane), from + row * fromStride, size_t(rowBytes));
        }
        frame.unmap();
    } else {
        frame = {};
    }
    gst_video_frame_unmap(&source);
    return frame;
}

GstFlowReturn takeSample(GstAppSink* sink, gpointer data)
{
    auto* renderer = static_cast<VideoRenderer*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    if (renderer->shown()) {
        QVideoFrame frame = toVideoFrame(sample);
        if (frame.isValid())
            renderer->offerFrame(std::move(frame));
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

} // namespace

void VideoRenderer::_build()
{
    // queue ! videoconvert ! I420 ! appsink. The queue drops old frames rather than holding up
    // the tee that feeds both this renderer and the encoder. The branch is the same whether
    // or not a sink shows the frames: relinking a tee while the call is still being set up
    // would renegotiate the camera, and that waits for the encoder, which webrtcbin holds
    // until the call connects — the preview would freeze until then.
    // Made where nothing may throw (a remote track arrives in a queued call); without the
    // plugins the renderer stays without a branch.
    const std::vector<GstElement*> parts = makeAll({"queue", "videoconvert", "appsink"});
    if (parts.empty())
        return;
    GstElement* bin = gst_bin_new(nullptr);
    GstElement* queue = parts[0];
    g_object_set(queue, "leaky", 2, "max-size-buffers", 2u, "max-size-bytes", 0u,
                 "max-size-time", guint64(0), nullptr);
    GstElement* convert = parts[1];
    GstElement* sink = parts[2];
    GstCaps* caps = gst_caps_from_string("video/x-raw,format=I420");
    // Frames are shown as soon as they are decoded: the jitter buffer has already paced them,
    // and waiting for the clock here made the converter's quality control drop four frames in five.
    g_object_set(sink, "caps", caps, "max-buffers", 1u, "drop", TRUE, "async", FALSE, "sync", FALSE, nullptr);
    gst_caps_unref(caps);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = takeSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    gst_bin_add_many(GST_BIN(bin), queue, convert, sink, nullptr);
    gst_element_link_many(queue, convert, sink, nullptr);

    GstPad* queueSink = gst_element_get_static_pad(queue, "sink");
    _counter = std::make_shared<std::atomic<quint64>>(0);
    auto* keep = new std::shared_ptr<std::atomic<quint64>>(_counter);
    gst_pad_add_probe(queueSink, GST_PAD_PROBE_TYPE_BUFFER, countFrame, keep,
                      [](gpointer p) { delete static_cast<std::shared_ptr<std::atomic<quint64>>*>(p); });
    gst_element_add_pad(bin, gst_ghost_pad_new("sink", queueSink));
    gst_object_unref(queueSink);

    // Running before it is linked, so the first frame never meets a stopped branch.
    gst_bin_add(GST_BIN(_pipeline), bin);
    gst_element_sync_state_with_parent(bin);
    GstPad* binSink = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(_source, binSink);
    gst_object_unref(binSink);
    _branch = bin;
}

void VideoRenderer::_teardown()
{
    if (!_branch)
        return;
    GstPad* binSink = gst_element_get_static_pad(_branch, "sink");
    if (_source)
        gst_pad_unlink(_source, binSink);
    gst_object_unref(binSink);
    // Stopping the branch joins its streaming thread, so no frame is offered after this.
    gst_element_set_state(_branch, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(_pipeline), _branch);
    _branch = nullptr;
    const std::lock_guard lock(_newestLock);
    _newest = {};
}

void VideoRenderer::offerFrame(QVideoFrame frame)
{
    {
        const std::lock_guard lock(_newestLock);
        _newest = std::move(frame);
        if (_showPending)
            return;
        _showPending = true;
    }
    // A call posted to a renderer that is gone by then is dropped with it.
    QMetaObject::invokeMethod(this, &VideoRenderer::_showNewest, Qt::QueuedConnection);
}

void VideoRenderer::_showNewest()
{
    QVideoFrame frame;
    {
        const std::lock_guard lock(_newestLock);
        frame = std::move(_newest);
        _newest = {};
        _showPending = false;
    }
    if (_videoSink && frame.isValid())
        _videoSink->setVideoFrame(frame);
}

} // namespace tarvelo
