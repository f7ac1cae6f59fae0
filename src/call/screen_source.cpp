#include "call/screen_source.h"

#include "call/call_engine.h"
#include "call/gst_helpers.h"
#include "call/local_media.h"
#include "call/screen_portal.h"

#include <gst/video/video.h>

#include "core/time.h"

#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>

#if TARVELO_HAS_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#endif

namespace tarvelo {

std::optional<ScreenTarget> parseScreenTarget(const QString& text)
{
    const QString value = text.trimmed();
    if (value.isEmpty())
        return ScreenTarget{};
    if (value == QLatin1String("portal"))
        return ScreenTarget{QString(), 0, true};
    static const QRegularExpression display(QStringLiteral("^[A-Za-z0-9.\\-]*:[0-9]+(\\.[0-9]+)?$"));
    if (display.match(value).hasMatch())
        return ScreenTarget{value, 0};
    bool ok = false;
    const qulonglong xid = value.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? value.mid(2).toULongLong(&ok, 16)
                                                                                       : value.toULongLong(&ok, 10);
    // X resource ids are 29 bits; 0 would mean the root window.
    if (!ok || xid == 0 || xid > 0x1fffffffULL)
        return std::nullopt;
    return ScreenTarget{QString(), static_cast<unsigned long>(xid)};
}

int screenFrameRate(int videoKbps, const RateLimits& limits)
{
    const int floorKbps = std::min(limits.minVideoKbps, screenFullRateKbps - 1);
    if (videoKbps >= screenFullRateKbps)
        return screenMaxFrameRate;
    if (videoKbps <= floorKbps)
        return screenMinFrameRate;
    const double share = double(videoKbps - floorKbps) / double(screenFullRateKbps - floorKbps);
    return screenMinFrameRate + int(share * (screenMaxFrameRate - screenMinFrameRate));
}

bool StillFrames::take(QByteArrayView frame, qint64 atMs)
{
    const bool asked = std::exchange(_asked, false);
    if (frame != QByteArrayView(_previous)) {
        _previous = frame.toByteArray();
        _stillSinceMs = _lastTakenMs = atMs;
        return true;
    }
    if (asked || atMs - _stillSinceMs < refineMs || atMs - _lastTakenMs >= everyMs) {
        _lastTakenMs = atMs;
        return true;
    }
    return false;
}

#if TARVELO_HAS_X11
namespace {

// A window's property of `type` as bytes (empty when it has none).
QByteArray windowProperty(Display* display, Window window, const char* name, Atom type)
{
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    QByteArray value;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1 << 16, False, type, &actual,
                           &format, &count, &after, &data) == Success && data) {
        value = QByteArray(reinterpret_cast<const char*>(data), qsizetype(count) * (format == 32 ? sizeof(long) : format / 8));
        XFree(data);
    }
    return value;
}

int reportXError(Display*, XErrorEvent* error);

} // namespace

void keepXErrorsLocal()
{
    static std::once_flag once;
    std::call_once(once, [] { XSetErrorHandler(reportXError); });
}

std::vector<ScreenChoice> screenChoices()
{
    std::vector<ScreenChoice> choices;
    keepXErrorsLocal(); // windows may close while they are listed
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return choices;
    choices.push_back({QStringLiteral("Весь экран"), ScreenTarget{}});
    const Window root = DefaultRootWindow(display);
    const QByteArray list = windowProperty(display, root, "_NET_CLIENT_LIST", XA_WINDOW);
    const auto* windows = reinterpret_cast<const unsigned long*>(list.constData());
    for (qsizetype i = 0; i < list.size() / qsizetype(sizeof(long)); ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, windows[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        QString title = QString::fromUtf8(
            windowProperty(display, windows[i], "_NET_WM_NAME", XInternAtom(display, "UTF8_STRING", False)));
        if (title.isEmpty())
            title = QString::fromLocal8Bit(windowProperty(display, windows[i], "WM_NAME", XA_STRING));
        if (!title.isEmpty())
            choices.push_back({title, ScreenTarget{QString(), windows[i]}});
    }
    XCloseDisplay(display);
    return choices;
}
#else
std::vector<ScreenChoice> screenChoices() { return {}; }
void keepXErrorsLocal() {}
#endif

ScreenPortal::Capture ScreenPortal::available()
{
    const bool wayland = qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland") ||
                         !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    if (wayland && ScreenPortalSession::offeredOn(QDBusConnection::sessionBus()))
        return Capture::waylandPortal;
    return qEnvironmentVariableIsEmpty("DISPLAY") ? Capture::none : Capture::x11;
}

namespace {

#if TARVELO_HAS_X11
// The capture meets a protocol error whenever the window it shows is closed: that must end the
// sharing (an error of the capture), not the call.
int reportXError(Display*, XErrorEvent* error)
{
    qWarning("X error %d (request %d) while capturing the screen", int(error->error_code), int(error->request_code));
    return 0;
}

// Whether `target` can be captured: the display opens, and the window (if any) is on it.
bool reachable(const ScreenTarget& target)
{
    if (target.portal)
        return true; // the portal says when its stream ends
    keepXErrorsLocal();
    Display* display = XOpenDisplay(target.display.isEmpty() ? nullptr : target.display.toUtf8().constData());
    if (!display)
        return false;
    bool found = true;
    if (target.window != 0) {
        XWindowAttributes attributes;
        found = XGetWindowAttributes(display, target.window, &attributes) != 0 && attributes.map_state == IsViewable;
    }
    XCloseDisplay(display);
    return found;
}
#else
bool reachable(const ScreenTarget& target) { return target.portal; }
#endif

// A pad's gate: buffers pass only while it is open.
GstPadProbeReturn gate(GstPad*, GstPadProbeInfo*, gpointer open)
{
    return static_cast<std::atomic<bool>*>(open)->load(std::memory_order_relaxed) ? GST_PAD_PROBE_OK
                                                                                  : GST_PAD_PROBE_DROP;
}

QByteArray screenRateCaps(int frameRate)
{
    return QStringLiteral("video/x-raw,framerate=(fraction)[1/1,%1/1]").arg(frameRate).toUtf8();
}

constexpr auto bufferProbes = GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);

// An X display or window, every frame grabbed whole (damage events report only what changed,
// and the frames in between would be the old picture with patches of the new).
GstElement* x11Capture(const ScreenTarget& target)
{
    GstElement* source = make("ximagesrc");
    g_object_set(source, "use-damage", FALSE, "show-pointer", TRUE, nullptr);
    if (!target.display.isEmpty())
        g_object_set(source, "display-name", target.display.toUtf8().constData(), nullptr);
    if (target.window != 0)
        g_object_set(source, "xid", guint64(target.window), nullptr);
    return source;
}

// The portal's stream. A compositor sends a frame only when something changed: the last one
// comes again a few times a second, so that a still screen still answers the far end's key
// frame requests. (`pipewiresrc` connects through a duplicate of the portal's fd.)
GstElement* portalCapture(const ScreenPortalSession& portal)
{
    GstElement* source = make("pipewiresrc");
    g_object_set(source, "fd", portal.remoteFd(), "path", QByteArray::number(portal.node()).constData(),
                 "do-timestamp", TRUE, "keepalive-time", 1000 / screenMinFrameRate, nullptr);
    return source;
}
// A capture that gives nothing for this long while its window is gone has lost it.
constexpr qint64 screenStallMs = 1500;
constexpr int screenWatchMs = 1000;

} // namespace

// The chain of a shown screen: capture ! size ! frame rate ! encoder, into the video track's
// funnel beside the camera's encoder, whose input is shut meanwhile.
struct CallEngine::ScreenShare {
    std::vector<GstElement*> elements;
    GstElement* encoder = nullptr;
    GstElement* rateCaps = nullptr;
    GstPad* funnelPad = nullptr; // the funnel's request pad it feeds
    gulong cameraGate = 0;       // on the camera encoder's input
    int frameRate = 0;
    // Shut just before the chain stops, so that nothing of it follows the camera's key frame.
    std::atomic<bool> open{true};
    // The camera's frames go to the encoder only while no screen is shown.
    std::atomic<bool> cameraOpen{false};
    // When the capture last gave a frame (steady-clock ms, written on its streaming thread).
    std::atomic<qint64> lastFrameMs{0};
    // The capture's stream ended (a portal's stream whose source went away).
    std::atomic<bool> ended{false};
    // What of a still picture reaches the encoder (on the encoder's streaming thread; a key
    // frame asked for arrives on another, hence the lock).
    StillFrames still;
    std::mutex stillLock;
    ScreenTarget target;
    std::shared_ptr<ScreenPortalSession> portal; // the portal's cast, while it is shown
    QTimer watch;
};

QCoro::Task<bool> CallEngine::startScreenShare(ScreenTarget target)
{
    if (!_localStream || !_pipeline)
        throw std::logic_error("the call has not started");
    std::shared_ptr<ScreenPortalSession> portal;
    if (target.portal) {
        // The portal's picker first; the call may end while the user chooses.
        portal = co_await ScreenPortalSession::open();
        if (!_localStream || !_pipeline)
            throw std::logic_error("the call ended");
    } else if (!reachable(target)) {
        // A wrong window would be an X protocol error inside the capture; it is found out first.
        throw std::runtime_error("the screen or window cannot be captured");
    }
    if (_screen)
        co_await stopScreenShare();
    LocalStream& stream = *_localStream;
    auto share = std::make_shared<ScreenShare>();
    share->portal = portal;
    GstElement* source = portal ? portalCapture(*portal) : x11Capture(target);
    // The display (and the window) is opened here, before anything of the call is touched: a
    // screen that cannot be captured leaves the camera as it was. (A portal's stream cannot
    // start without the chain it feeds: it is known to work once the chain runs, below.)
    if (!portal && gst_element_set_state(source, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(source, GST_STATE_NULL);
        gst_object_unref(source);
        throw std::runtime_error("the screen cannot be captured");
    }
    if (!portal)
        gst_element_set_state(source, GST_STATE_NULL);
    const bool newTrack = !stream.videoFunnel;
    if (newTrack)
        _addScreenTrack(stream);

    share->frameRate = screenFrameRate(_plan.videoKbps, _options.rate);
    share->rateCaps = capsFilter(screenRateCaps(share->frameRate).constData());
    GstElement* rate = make("videorate");
    g_object_set(rate, "drop-only", TRUE, nullptr);
    GstElement* queue = make("queue");
    g_object_set(queue, "leaky", 2, "max-size-buffers", 2u, "max-size-bytes", 0u, "max-size-time", guint64(0),
                 nullptr);
    share->encoder = make("vp8enc");
    // Settings for text and still pictures: the same constant bit rate as the camera's, a
    // static threshold that skips the blocks that did not change (most of a screen), sharper
    // quantisers, and the encoder's screen content mode where it has one.
    g_object_set(share->encoder, "deadline", gint64(1), "target-bitrate", std::max(_plan.videoKbps, 1) * 1000,
                 "end-usage", 1 /* cbr */, "buffer-initial-size", 500, "buffer-optimal-size", 600, "buffer-size",
                 1000, "undershoot", 100, "overshoot", 15, "max-intra-bitrate", 300, "keyframe-max-dist", 3000,
                 "error-resilient", 1, "cpu-used", 6, "threads", 2, "lag-in-frames", 0, "static-threshold", 100,
                 "min-quantizer", 2, "max-quantizer", 52, nullptr);
    if (hasProperty(share->encoder, "screen-content-mode"))
        g_object_set(share->encoder, "screen-content-mode", 1, nullptr);
    const QByteArray size = QStringLiteral("video/x-raw,format=I420,width=[16,%1],pixel-aspect-ratio=1/1")
                                .arg(screenMaxWidth)
                                .toUtf8();
    // The capture at its full frame rate: what an X display is asked for, what a portal's
    // stream (frames when something changed) is evened out to. The portal's may come in GPU
    // memory, and this takes it in the system's.
    const QByteArray captureRate = QStringLiteral("video/x-raw,framerate=%1/1").arg(screenMaxFrameRate).toUtf8();
    std::vector<GstElement*> chain{source};
    if (portal)
        chain.push_back(make("videorate"));
    const std::vector<GstElement*> rest{capsFilter(captureRate.constData()),
                                         make("videoconvert"),
                                         make("videoscale"),
                                         capsFilter(size.constData()),
                                         rate,
                                         share->rateCaps,
                                         queue,
                                         share->encoder};
    chain.insert(chain.end(), rest.begin(), rest.end());
    addChain(_pipeline, chain);
    share->elements = chain;

    // A picture that does not change is sent only now and then (StillFrames); a key frame
    // asked for by the far end lets the next one through.
    GstPad* encoderIn = gst_element_get_static_pad(share->encoder, "sink");
    gst_pad_add_probe(
        encoderIn, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            GstBuffer* frame = GST_PAD_PROBE_INFO_BUFFER(info);
            GstMapInfo map;
            if (!frame || !gst_buffer_map(frame, &map, GST_MAP_READ))
                return GST_PAD_PROBE_OK;
            const qint64 atMs = GST_BUFFER_PTS_IS_VALID(frame) ? qint64(GST_BUFFER_PTS(frame) / GST_MSECOND)
                                                               : steadyClockMs();
            auto* share = static_cast<ScreenShare*>(data);
            bool take = true;
            {
                const std::lock_guard lock(share->stillLock);
                take = share->still.take(QByteArrayView(map.data, qsizetype(map.size)), atMs);
            }
            gst_buffer_unmap(frame, &map);
            return take ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
        },
        share.get(), nullptr);
    gst_object_unref(encoderIn);
    GstPad* encoderOut = gst_element_get_static_pad(share->encoder, "src");
    gst_pad_add_probe(
        encoderOut, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            if (gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info))) {
                auto* share = static_cast<ScreenShare*>(data);
                const std::lock_guard lock(share->stillLock);
                share->still.askKeyFrame();
            }
            return GST_PAD_PROBE_OK;
        },
        share.get(), nullptr);
    gst_object_unref(encoderOut);

    // The camera's frames stop at its encoder's input (it encodes nothing meanwhile) ...
    if (stream.vp8) {
        GstPad* cameraIn = gst_element_get_static_pad(stream.vp8, "sink");
        share->cameraGate = gst_pad_add_probe(cameraIn, bufferProbes, gate, &share->cameraOpen, nullptr);
        gst_object_unref(cameraIn);
    }
    // ... and the screen's go where the camera's went: the payloader, its SSRC and payload type
    // stay, and the far end sees a new picture size at the new encoder's first (key) frame.
    GstPad* encoded = gst_element_get_static_pad(share->encoder, "src");
    share->funnelPad = gst_element_request_pad_simple(stream.videoFunnel, "sink_%u");
    gst_pad_add_probe(encoded, bufferProbes, gate, &share->open, nullptr);
    const GstPadLinkReturn linked = gst_pad_link(encoded, share->funnelPad);
    gst_object_unref(encoded);
    _screen = share;
    if (linked != GST_PAD_LINK_OK) {
        co_await stopScreenShare();
        throw std::runtime_error("the screen's encoder does not fit the video track");
    }
    share->target = target;
    share->lastFrameMs.store(steadyClockMs());
    GstPad* captured = gst_element_get_static_pad(source, "src");
    gst_pad_add_probe(
        captured, bufferProbes,
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            static_cast<ScreenShare*>(data)->lastFrameMs.store(steadyClockMs(), std::memory_order_relaxed);
            return GST_PAD_PROBE_OK;
        },
        share.get(), nullptr);
    if (portal) {
        // The end of the stream stops here (the funnel would pass it on to the track) and
        // gives the camera back; so does the portal closing the cast.
        gst_pad_add_probe(
            captured, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
            [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS)
                    return GST_PAD_PROBE_OK;
                static_cast<ScreenShare*>(data)->ended.store(true);
                return GST_PAD_PROBE_DROP;
            },
            share.get(), nullptr);
        connect(
            portal.get(), &ScreenPortalSession::closed, this,
            [this, cast = portal.get()] {
                if (!_screen || _screen->portal.get() != cast)
                    return;
                qWarning("the desktop ended the screen cast: back to the camera");
                _endScreenShare();
            },
            Qt::QueuedConnection);
    }
    gst_object_unref(captured);
    share->watch.setInterval(screenWatchMs);
    connect(&share->watch, &QTimer::timeout, this, &CallEngine::_watchScreen);
    share->watch.start();
    // From the encoder back to the capture, so that each element's peer takes its first caps.
    for (auto e = chain.rbegin(); e != chain.rend(); ++e) {
        if (portal && *e == source) {
            // pipewiresrc starts only once PipeWire has agreed a format with the compositor, and
            // waits for that up to half a minute: not on this thread. A stream that does not
            // start is an error of the capture (the camera comes back).
            gst_element_call_async(
                source,
                [](GstElement* capture, gpointer) {
                    if (!gst_element_sync_state_with_parent(capture))
                        GST_ELEMENT_ERROR(capture, RESOURCE, FAILED, ("the screen cast does not start"), (nullptr));
                },
                nullptr, nullptr);
        } else if (!gst_element_sync_state_with_parent(*e)) {
            _endScreenShare();
            throw std::runtime_error("the screen's capture does not start");
        }
    }
    askKeyFrame(share->encoder);
    emit screenShareChanged();
    co_return newTrack;
}

void CallEngine::_addScreenTrack(LocalStream& stream)
{
    // A call without a camera track gains one for the screen: funnel ! payloader, like the
    // camera's end, which the next offer carries. Until the peer connection takes it, what
    // comes out is dropped (the first negotiation's hold is not coming back for it).
    stream.videoFunnel = make("funnel");
    stream.video = _finishTrack(stream, vp8Codec, {stream.videoFunnel, make("rtpvp8pay")});
    gst_pad_remove_probe(stream.video.out, stream.video.hold);
    stream.video.hold = gst_pad_add_probe(
        stream.video.out, bufferProbes,
        [](GstPad* pad, GstPadProbeInfo*, gpointer) {
            return gst_pad_is_linked(pad) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
        },
        nullptr, nullptr);
    for (GstElement* e : {stream.videoFunnel, stream.video.payloader, stream.video.rtpCaps})
        gst_element_sync_state_with_parent(e);
}

QCoro::Task<void> CallEngine::stopScreenShare()
{
    _endScreenShare();
    co_return;
}

void CallEngine::_watchScreen()
{
    // A capture that stalled, or a window that is gone (the capture goes on then, grabbing
    // nothing but X errors).
    if (!_screen)
        return;
    const bool stalled = steadyClockMs() - _screen->lastFrameMs.load() >= screenStallMs;
    if (!_screen->ended.load() && ((!stalled && _screen->target.window == 0) || reachable(_screen->target)))
        return;
    // The camera comes back.
    qWarning("the shared screen or window is gone: back to the camera");
    _endScreenShare();
}

bool CallEngine::_onScreenError(GstElement* element)
{
    if (!_screen || std::find(_screen->elements.begin(), _screen->elements.end(), element) == _screen->elements.end())
        return false;
    // The shown window was closed (or the display went away): the camera comes back.
    qWarning("the shared screen cannot be captured any more: back to the camera");
    _endScreenShare();
    return true;
}

void CallEngine::_endScreenShare()
{
    const std::shared_ptr<ScreenShare> share = std::exchange(_screen, nullptr);
    if (!share)
        return;
    share->watch.stop();
    share->open.store(false);
    if (_localStream && _localStream->vp8) {
        // The far end decoded the screen since the camera's last frame: the camera's next
        // frame must not refer to it.
        askKeyFrame(_localStream->vp8);
        GstPad* cameraIn = gst_element_get_static_pad(_localStream->vp8, "sink");
        gst_pad_remove_probe(cameraIn, share->cameraGate);
        gst_object_unref(cameraIn);
    }
    for (GstElement* e : share->elements)
        gst_element_set_state(e, GST_STATE_NULL);
    if (share->funnelPad) {
        GstPad* encoded = gst_element_get_static_pad(share->encoder, "src");
        gst_pad_unlink(encoded, share->funnelPad);
        gst_object_unref(encoded);
        if (_localStream && _localStream->videoFunnel)
            gst_element_release_request_pad(_localStream->videoFunnel, share->funnelPad);
        gst_object_unref(share->funnelPad);
    }
    for (GstElement* e : share->elements)
        gst_bin_remove(GST_BIN(_pipeline), e);
    emit screenShareChanged();
}

void CallEngine::_planScreen()
{
    if (!_screen)
        return;
    g_object_set(_screen->encoder, "target-bitrate", std::max(_plan.videoKbps, 1) * 1000, nullptr);
    const int frameRate = screenFrameRate(_plan.videoKbps, _options.rate);
    if (frameRate != _screen->frameRate) {
        _screen->frameRate = frameRate;
        setFilterCaps(_screen->rateCaps, screenRateCaps(frameRate).constData());
    }
}

} // namespace tarvelo
