#include "call/video_renderer.h"

#include <gst/gst.h>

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

void VideoRenderer::setVideoItem(QObject* item)
{
    if (_item == item)
        return;
    _item = item;
    if (_sink) {
        _teardown();
        _build();
    }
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
    const bool had = _sink != nullptr;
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

} // namespace

void VideoRenderer::_build()
{
    // queue ! (glsinkbin sink=qml6glsink | fakesink); the queue drops old frames rather than
    // holding up the tee that feeds both this renderer and the encoder.
    GstElement* bin = gst_bin_new(nullptr);
    GstElement* queue = gst_element_factory_make("queue", nullptr);
    g_object_set(queue, "leaky", 2, "max-size-buffers", 2u, "max-size-bytes", 0u,
                 "max-size-time", guint64(0), nullptr);
    GstElement* sink = nullptr;
    if (_item) {
        GstElement* qmlSink = gst_element_factory_make("qml6glsink", nullptr);
        sink = gst_element_factory_make("glsinkbin", nullptr);
        if (qmlSink && sink) {
            g_object_set(qmlSink, "widget", static_cast<QObject*>(_item.data()), nullptr);
            g_object_set(sink, "sink", qmlSink, nullptr);
        } else {
            if (qmlSink)
                gst_object_unref(qmlSink);
            if (sink)
                gst_object_unref(sink);
            sink = nullptr; // without gstreamer1.0-qt6 the video is consumed, not shown
        }
    }
    if (!sink) {
        sink = gst_element_factory_make("fakesink", nullptr);
        g_object_set(sink, "sync", FALSE, nullptr);
    }
    g_object_set(sink, "async", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(bin), queue, sink, nullptr);
    gst_element_link(queue, sink);
    GstPad* queueSink = gst_element_get_static_pad(queue, "sink");
    _counter = std::make_shared<std::atomic<quint64>>(0);
    auto* keep = new std::shared_ptr<std::atomic<quint64>>(_counter);
    gst_pad_add_probe(queueSink, GST_PAD_PROBE_TYPE_BUFFER, countFrame, keep,
                      [](gpointer p) { delete static_cast<std::shared_ptr<std::atomic<quint64>>*>(p); });
    gst_element_add_pad(bin, gst_ghost_pad_new("sink", queueSink));
    gst_object_unref(queueSink);

    gst_bin_add(GST_BIN(_pipeline), bin);
    GstPad* binSink = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(_source, binSink);
    gst_object_unref(binSink);
    gst_element_sync_state_with_parent(bin);
    _sink = bin;
}

void VideoRenderer::_teardown()
{
    if (!_sink)
        return;
    GstPad* binSink = gst_element_get_static_pad(_sink, "sink");
    if (_source)
        gst_pad_unlink(_source, binSink);
    gst_object_unref(binSink);
    gst_element_set_state(_sink, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(_pipeline), _sink);
    _sink = nullptr;
}

} // namespace tarvelo

namespace tarvelo {

bool VideoRenderer::prepareVideoItems()
{
    gst_init(nullptr, nullptr);
    GstElement* sink = gst_element_factory_make("qml6glsink", nullptr);
    if (!sink)
        return false;
    gst_object_unref(sink);
    return true;
}

} // namespace tarvelo
