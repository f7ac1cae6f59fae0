#include "call/call_engine.h"

#include "call/dtls_certificate.h"
#include "call/rate_control.h"
#include "call/sdp.h"
#include "async/detach.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroTimer>
#include <QFuture>
#include <QMetaObject>
#include <QPointer>
#include <QPromise>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>

#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tarvelo {

namespace {

constexpr auto notStarted = "Звонок ещё не начат: вызовите start()";

// Media constraints of a call.
constexpr int idealWidth = 1280;
constexpr int idealHeight = 720;
constexpr int audioBitrate = 32000;
// Opus FEC before the first receiver report says what the path loses.
constexpr int initialLossHintPercent = 5;
// How long a track may take to show a payload type the peer chose (it needs one buffer).
constexpr int payloadSwitchTimeoutMs = 1000;
constexpr int payloadSwitchPollMs = 5;
// The shortest interval between our RTCP packets (so reports on both sides come about twice a second).
constexpr int rtcpIntervalMs = 500;
// What the RTP session takes the call's bandwidth to be, for the share of it that RTCP may use.
constexpr int rtcpSessionBandwidth = 2'000'000;
constexpr int checkPacingMs = 5;
// The VP8 encoder's rate buffer and its largest key frame (percent of one frame's share).
constexpr int vp8BufferInitialMs = 500;
constexpr int vp8BufferOptimalMs = 600;
constexpr int vp8BufferMs = 1000;
constexpr int vp8MaxIntraPercent = 300;
// A key frame at least this often even when nobody asks (a lost request is then not final).
constexpr int vp8KeyFrameMaxFrames = 3000;

} // namespace

// What a track sends, as RTP caps and SDP name it. Our offers use the default payload types;
// an answer uses the peer's.
struct RtpCodec {
    const char* media;
    const char* encoding;
    int clockRate;
    int defaultPayload;
    // Caps fields that the rtpmap line needs beyond the clock rate (Opus: its two channels).
    const char* mapFields;
    // What our offers say about the codec (its fmtp line).
    const char* offerFields;
};

namespace {

constexpr RtpCodec opusCodec{"audio", "OPUS", 48000, 96, ",encoding-params=(string)2",
                                         ",minptime=(string)10,useinbandfec=(string)1"};
constexpr RtpCodec vp8Codec{"video", "VP8", 90000, 97, "", ""};

QString rtpBase(const RtpCodec& codec, int payload)
{
    return QStringLiteral("application/x-rtp,media=%1,encoding-name=%2,clock-rate=%3,payload=%4")
        .arg(QLatin1String(codec.media), QLatin1String(codec.encoding))
        .arg(codec.clockRate)
        .arg(payload);
}

// The caps between a track's payloader and webrtcbin: its payload type and SSRC.
QByteArray rtpCapsText(const RtpCodec& codec, int payload, guint ssrc)
{
    return (rtpBase(codec, payload) + QStringLiteral(",ssrc=(uint)%1").arg(ssrc)).toUtf8();
}

// The transceiver's codec preferences. An answer's must intersect with whatever the offer
// says about the codec, so they name only the codec itself.
QByteArray codecPreferences(const RtpCodec& codec, int payload, bool offering)
{
    return (rtpBase(codec, payload) + QLatin1String(codec.mapFields)
            + (offering ? QLatin1String(codec.offerFields) : QLatin1String()))
        .toUtf8();
}

// The picture the encoder gets; the camera's own rate when that is lower (videorate only
// drops frames).
QByteArray sendFormat(const SendPlan& plan)
{
    return QStringLiteral("video/x-raw,width=%1,height=%2,framerate=(fraction)[1/1,%3/1]")
        .arg(plan.width)
        .arg(plan.height)
        .arg(plan.frameRate)
        .toUtf8();
}

void ensureGstreamer()
{
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

} // namespace

void CallEngine::prepare()
{
    // The first DTLS element of a process makes a certificate of its own (RSA 2048, a few
    // hundred milliseconds) before ours replaces it; on the first call that lay in the way of
    // the offer or answer. The first element of each plugin loads that plugin (and the
    // libraries behind it: libnice, libvpx, libopus, the echo canceller). All of it is done
    // here, off the caller's thread, long before any call: the certificate on one thread, the
    // plugins on another, so a call that starts early waits only for what it needs first. The
    // application object joins both threads as it goes: a process that ends early must not run
    // its exit handlers (OpenSSL's among them) under a DTLS element still being made, nor under
    // a thread's own end.
    static std::once_flag once;
    std::call_once(once, [] {
        static auto* warmUp = new std::vector<std::thread>();
        warmUp->emplace_back([] {
            ensureGstreamer();
            if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr))
                gst_object_unref(gst_object_ref_sink(dtls));
        });
        warmUp->emplace_back([] {
            ensureGstreamer();
            for (const char* factory : {"webrtcbin", "nicesrc", "nicesink", "srtpenc", "srtpdec",
                                        "rtpbin", "opusenc", "opusdec", "rtpopuspay", "rtpopusdepay", "vp8enc",
                                        "vp8dec", "rtpvp8pay", "rtpvp8depay", "webrtcdsp", "webrtcechoprobe",
                                        "audiotestsrc", "videotestsrc", "audioconvert", "audioresample",
                                        "videoconvert", "videoscale", "videorate", "appsink"}) {
                if (GstElement* element = gst_element_factory_make(factory, nullptr))
                    gst_object_unref(gst_object_ref_sink(element));
            }
        });
        qAddPostRoutine([] {
            if (!warmUp)
                return;
            for (std::thread& thread : *warmUp)
                thread.join();
            delete std::exchange(warmUp, nullptr);
        });
    });
}

namespace {

bool testMedia()
{
    return qgetenv("TARVELO_MEDIA") == "test";
}

GstElement* make(const char* factory, const char* name = nullptr)
{
    GstElement* element = gst_element_factory_make(factory, name);
    if (!element)
        throw std::runtime_error(std::string("GStreamer element missing: ") + factory);
    return element;
}

// The device the settings chose, or the system's default (the call goes on with it when the
// chosen one is not plugged in, and whoever the options name hears of that).
GstElement* openChosen(const CallEngineOptions& options, DeviceKind kind)
{
    return openDeviceOrDefault(kind, options.devices.of(kind), [&] {
        if (options.deviceMissing)
            options.deviceMissing(kind);
    });
}

GstElement* capsFilter(const char* caps)
{
    GstElement* filter = make("capsfilter");
    GstCaps* parsed = gst_caps_from_string(caps);
    g_object_set(filter, "caps", parsed, nullptr);
    gst_caps_unref(parsed);
    return filter;
}

bool hasProperty(gpointer object, const char* name)
{
    return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

// Links a chain of elements, all already in one bin.
void linkChain(const std::vector<GstElement*>& chain)
{
    for (size_t i = 1; i < chain.size(); ++i) {
        if (!gst_element_link(chain[i - 1], chain[i]))
            throw std::runtime_error(std::string("cannot link ") + GST_ELEMENT_NAME(chain[i - 1]) + " to "
                                     + GST_ELEMENT_NAME(chain[i]));
    }
}

// --- GstPromise → QFuture, so a coroutine can wait for webrtcbin on the UI thread ---------

using Reply = std::shared_ptr<GstStructure>;

struct PendingReply {
    QPromise<Reply> promise;
    std::atomic<bool> done = false;
    void finish(Reply reply)
    {
        if (done.exchange(true))
            return;
        promise.addResult(std::move(reply));
        promise.finish();
    }
};

void onPromiseChanged(GstPromise* promise, gpointer data)
{
    auto* pending = static_cast<PendingReply*>(data);
    Reply reply;
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
        if (const GstStructure* s = gst_promise_get_reply(promise))
            reply = Reply(gst_structure_copy(s), gst_structure_free);
    }
    pending->finish(std::move(reply));
}

// `send` hands the promise to webrtcbin; the future carries its reply (empty when none).
template <typename Send>
QFuture<Reply> askWebrtc(Send send)
{
    auto* pending = new PendingReply;
    pending->promise.start();
    QFuture<Reply> future = pending->promise.future();
    GstPromise* promise = gst_promise_new_with_change_func(onPromiseChanged, pending, [](gpointer data) {
        auto* pending = static_cast<PendingReply*>(data);
        pending->finish({}); // a promise dropped without an answer still ends the wait
        delete pending;
    });
    send(promise);
    gst_promise_unref(promise);
    return future;
}

void throwIfError(const Reply& reply, const char* what)
{
    if (!reply)
        return;
    if (gst_structure_has_field_typed(reply.get(), "error", G_TYPE_ERROR)) {
        GError* error = nullptr;
        gst_structure_get(reply.get(), "error", G_TYPE_ERROR, &error, nullptr);
        std::string message = std::string(what) + ": " + (error ? error->message : "unknown error");
        if (error)
            g_error_free(error);
        throw std::runtime_error(message);
    }
}

QString sdpText(const GstWebRTCSessionDescription* description)
{
    gchar* text = gst_sdp_message_as_text(description->sdp);
    QString result = QString::fromUtf8(text);
    g_free(text);
    return result;
}

// "stun:host:port" / "turn:host:port?transport=udp" with credentials → webrtcbin's URI form.
std::optional<QString> webrtcbinUri(const QString& url, const QString& username, const QString& credential)
{
    const qsizetype colon = url.indexOf(QLatin1Char(':'));
    if (colon <= 0)
        return std::nullopt;
    const QString scheme = url.left(colon).toLower();
    QString rest = url.mid(colon + 1);
    while (rest.startsWith(QLatin1Char('/')))
        rest.remove(0, 1);
    if (scheme == QLatin1String("stun") || scheme == QLatin1String("stuns"))
        return QStringLiteral("stun://") + rest;
    if (scheme == QLatin1String("turn") || scheme == QLatin1String("turns")) {
        const QString user = QString::fromLatin1(QUrl::toPercentEncoding(username));
        const QString pass = QString::fromLatin1(QUrl::toPercentEncoding(credential));
        return scheme + QStringLiteral("://") + user + QLatin1Char(':') + pass + QLatin1Char('@') + rest;
    }
    return std::nullopt;
}

// --- ICE configuration ---------------------------------------------------------------------------

// The ICE servers of a call. webrtcbin takes one STUN server and any number of TURN servers.
// A dead path must show as failed within seconds: every keep-alive is a connectivity check
// that has to be answered.
void configureIce(GstElement* webrtc, const QList<IceServer>& servers)
{
    bool haveStun = false;
    for (const IceServer& server : servers) {
        for (const QString& url : server.urls) {
            const auto uri = webrtcbinUri(url, server.username.value_or(QString()), server.credential.value_or(QString()));
            if (!uri)
                continue;
            const QByteArray bytes = uri->toUtf8();
            if (uri->startsWith(QLatin1String("stun"))) {
                if (!haveStun)
                    g_object_set(webrtc, "stun-server", bytes.constData(), nullptr);
                haveStun = true;
            } else {
                gboolean added = FALSE;
                g_signal_emit_by_name(webrtc, "add-turn-server", bytes.constData(), &added);
            }
        }
    }

    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice)
        return;
    if (hasProperty(ice, "agent")) {
        GObject* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            if (hasProperty(agent, "keepalive-conncheck"))
                g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
            // Connectivity checks 5 ms apart instead of 20 (the least RFC 8445 allows): a call
            // has a handful of candidate pairs, and each pacing step is set-up time.
            if (hasProperty(agent, "stun-pacing-timer"))
                g_object_set(agent, "stun-pacing-timer", guint(checkPacingMs), nullptr);
            g_object_unref(agent);
        }
    }
    g_object_unref(ice);
}

std::vector<GstWebRTCDTLSTransport*> dtlsTransports(GstElement* webrtc)
{
    std::vector<GstWebRTCDTLSTransport*> result;
    for (gint index = 0;; ++index) {
        GstWebRTCRTPTransceiver* transceiver = nullptr; // a reference of our own
        g_signal_emit_by_name(webrtc, "get-transceiver", index, &transceiver);
        if (!transceiver)
            break;
        GstWebRTCRTPSender* sender = nullptr;
        g_object_get(transceiver, "sender", &sender, nullptr);
        gst_object_unref(transceiver);
        if (!sender)
            continue;
        GstWebRTCDTLSTransport* transport = nullptr;
        g_object_get(sender, "transport", &transport, nullptr);
        gst_object_unref(sender);
        if (!transport)
            continue;
        if (std::find(result.begin(), result.end(), transport) == result.end())
            result.push_back(transport);
        else
            gst_object_unref(transport);
    }
    return result;
}

// Moves `source` from whatever it feeds to `sink` between two buffers.
void relink(GstPad* source, GstPad* sink)
{
    GstPad* peer = gst_pad_get_peer(source);
    if (!peer) {
        gst_pad_link(source, sink);
        return;
    }
    gst_object_unref(peer);
    struct Job {
        GstPad* sink;
        std::promise<void> done;
    };
    auto* job = new Job{sink, {}};
    std::future<void> done = job->done.get_future();
    gst_pad_add_probe(
        source, GST_PAD_PROBE_TYPE_IDLE,
        [](GstPad* pad, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
            auto* job = static_cast<Job*>(data);
            if (GstPad* old = gst_pad_get_peer(pad)) {
                gst_pad_unlink(pad, old);
                gst_object_unref(old);
            }
            gst_pad_link(pad, job->sink);
            job->done.set_value();
            return GST_PAD_PROBE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
    // The probe runs at once or after the buffer in flight; a stuck old path must not hang us.
    done.wait_for(std::chrono::seconds(2));
}

std::atomic<int> engineCounter{0};

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// --- value types --------------------------------------------------------------------------

QString peerConnectionStateName(PeerConnectionState state)
{
    switch (state) {
    case PeerConnectionState::initial: return QStringLiteral("new");
    case PeerConnectionState::connecting: return QStringLiteral("connecting");
    case PeerConnectionState::connected: return QStringLiteral("connected");
    case PeerConnectionState::disconnected: return QStringLiteral("disconnected");
    case PeerConnectionState::failed: return QStringLiteral("failed");
    case PeerConnectionState::closed: return QStringLiteral("closed");
    }
    return {};
}

Json IceCandidate::toMap() const
{
    Json map = Json::object();
    map["candidate"] = candidate.toStdString();
    map["sdpMid"] = sdpMid ? Json(sdpMid->toStdString()) : Json(nullptr);
    map["sdpMLineIndex"] = sdpMLineIndex ? Json(*sdpMLineIndex) : Json(nullptr);
    return map;
}

IceCandidate IceCandidate::fromMap(const Json& map)
{
    if (!map.is_object())
        throw std::invalid_argument("candidate map must be an object");
    auto text = [&](const char* key) -> std::optional<QString> {
        const auto it = map.find(key);
        if (it == map.end() || it->is_null())
            return std::nullopt;
        if (!it->is_string())
            throw std::invalid_argument(std::string("candidate map: \"") + key + "\" must be text or null");
        return QString::fromStdString(it->get<std::string>());
    };
    IceCandidate result;
    result.candidate = text("candidate").value_or(QString());
    result.sdpMid = text("sdpMid");
    const auto index = map.find("sdpMLineIndex");
    if (index != map.end() && !index->is_null()) {
        if (!index->is_number_integer())
            throw std::invalid_argument("candidate map: \"sdpMLineIndex\" must be an integer or null");
        result.sdpMLineIndex = index->get<int>();
    }
    return result;
}

// --- internal structures ------------------------------------------------------------------

struct CallEngine::BusLog {
    CallEngine* engine = nullptr;
    std::mutex mutex;
    QString lastError;
};

// One webrtcbin and what hangs off it. Its callbacks run on GStreamer threads; they touch only
// GStreamer objects and this struct (under `mutex`), and post everything else to the engine.
struct CallEngine::Peer {
    CallEngine* engine = nullptr;
    int generation = 0;
    GstElement* pipeline = nullptr;
    GstElement* playback = nullptr; // the funnel of the remote audio output
    GstElement* webrtc = nullptr;
    std::vector<gulong> handlers;
    std::vector<GstPad*> requestPads;
    QByteArray certificate; // the call's DTLS certificate and key, PEM
    bool negotiated = false; // a remote description has been applied
    bool rejected = false;   // the DTLS peer did not match the description
    QString remoteSdp;
    // Remote candidates that came while this connection was not connected: after a dead
    // path they belong to the peer's restart, which may overtake its restart offer.
    std::vector<std::pair<guint, QByteArray>> lateCandidates;
    // Remote candidates that named only a mid before the remote description came.
    std::vector<std::pair<QString, QByteArray>> candidatesForMids;

    std::atomic<qint64> lastMedia{0}; // steady-clock ms of the last packet from the peer
    // What our own latest reports said the peer's streams lose on the way to us (the worst).
    std::atomic<double> inboundLoss{0};

    std::mutex mutex;
    std::vector<GstElement*> remoteElements;
    std::vector<GstPad*> playbackPads;
    std::vector<std::pair<GObject*, gulong>> sessionHandlers; // RTP sessions watched, references of ours

    // RTCP as it passes, on the RTP session's threads: when our sender reports left, and what
    // each of our streams had sent by its last one.
    std::mutex rtcpMutex;
    SenderReportTimes senderReports;
    std::map<guint, std::pair<guint64, guint64>> sentCounts; // SSRC → (packets, payload octets)
};

// One captured track, from its source to the RTP caps webrtcbin takes.
struct CallEngine::LocalTrack {
    const RtpCodec* codec = nullptr;
    GstElement* payloader = nullptr;
    GstElement* rtpCaps = nullptr; // payload type and SSRC
    GstPad* out = nullptr;         // rtpCaps' source pad, a reference of ours; none: no such track
    gulong hold = 0;               // drops what comes out until a peer connection takes the track
    guint ssrc = 0;
    int payload = 0;
};

struct CallEngine::LocalStream {
    std::vector<GstElement*> elements;
    LocalTrack audio;
    LocalTrack video;
    GstElement* microphoneVolume = nullptr;
    GstElement* opus = nullptr;
    GstElement* camera = nullptr;
    GstElement* cameraValve = nullptr;
    GstElement* previewTee = nullptr;
    GstPad* previewPad = nullptr;
    GstElement* sendFormat = nullptr; // size and frame rate the encoder gets
    GstElement* vp8 = nullptr;
    int cameraIndex = 0;
};

// --- CallEngine -----------------------------------------------------------------------------

CallEngine::CallEngine(QList<IceServer> servers, CallEngineOptions options, QObject* parent)
    : CallMedia(parent), iceServers(std::move(servers)), _options(options), _localRenderer(this),
      _remoteRenderer(this), _rateControl(options.rate, options.rateLaw), _plan(_rateControl.plan()), _busLog(std::make_shared<BusLog>())
{
    qRegisterMetaType<tarvelo::IceCandidate>();
    qRegisterMetaType<tarvelo::PeerConnectionState>();
    _busLog->engine = this;
    _pathWatch.setInterval(std::max(100, _options.deadPathTimeoutMs / 6));
    connect(&_pathWatch, &QTimer::timeout, this, &CallEngine::_checkPath);
}

CallEngine::~CallEngine()
{
    // dispose() normally ran; this is the backstop that stops every GStreamer thread before
    // the objects their callbacks use go away.
    if (_connection)
        _destroyPeer(std::move(_connection));
    _localRenderer._clearSource();
    _remoteRenderer._clearSource();
    if (_pipeline) {
        gst_element_set_state(_pipeline, GST_STATE_NULL);
        GstBus* bus = gst_element_get_bus(_pipeline);
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
        if (_localStream)
            _releaseStreamPads(*_localStream);
        gst_object_unref(_pipeline);
    }
}

bool CallEngine::hasLocalStream() const
{
    return _localStream != nullptr;
}

QString CallEngine::localFingerprint() const
{
    return certificateFingerprint(_certificate);
}

CallEngine::Peer& CallEngine::_require()
{
    if (!_connection)
        throw std::logic_error(notStarted);
    return *_connection;
}

QCoro::Task<void> CallEngine::start(bool video)
{
    ensureGstreamer();
    // 1. renderers
    _localRenderer.initialize();
    _remoteRenderer.initialize();
    // 2. the platform's call audio
    _prepareAudio();
    // 3. the peer connection
    _certificate = generateDtlsCertificate();
    _pipeline = gst_pipeline_new(nullptr);
    gst_object_ref_sink(_pipeline);
    _watchBus();
    _buildPlayback();
    _connection = _createPeer();
    if (gst_element_set_state(_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        throw std::runtime_error("cannot start the peer connection");

    // 5. capture, with the constraints of a call: echo cancellation, noise suppression and
    // gain control on the microphone; the front camera at ideally 1280×720.
    auto stream = std::make_unique<LocalStream>();
    try {
        _buildMicrophone(*stream);
        if (video && !_options.noCamera)
            _buildCamera(*stream);
    } catch (...) {
        _dropStream(*stream);
        throw;
    }

    // Opening the devices is where capture is refused (no microphone, camera busy, no access).
    for (GstElement* e : stream->elements) {
        if (gst_element_set_state(e, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
            QString reason;
            {
                std::lock_guard lock(_busLog->mutex);
                reason = _busLog->lastError;
            }
            _dropStream(*stream);
            throw std::runtime_error("media capture failed: " + reason.toStdString());
        }
    }

    // 6. the local stream and its renderer
    _localStream = std::move(stream);
    _microphoneEnabled = true;
    _cameraEnabled = video && !_options.noCamera;
    if (_localStream->previewPad)
        _localRenderer._setSource(_pipeline, _localStream->previewPad);

    // 7. the tracks, audio first. They run from now on (the preview shows the camera), but
    // what they encode is held back until the first description says which payload types
    // the peer connection uses: the first buffer that reaches webrtcbin fixes the caps it
    // matches the peer's lines with. Each chain starts from its far end: a source that runs
    // before the elements after it would have its first buffer refused and stop for good
    // (seen as a camera that never sends a frame when the machine is busy).
    for (auto it = _localStream->elements.rbegin(); it != _localStream->elements.rend(); ++it)
        gst_element_sync_state_with_parent(*it);
    co_return;
}

// --- the pipeline and the local capture chains ---------------------------------------------------

void CallEngine::_watchBus()
{
    GstBus* bus = gst_element_get_bus(_pipeline);
    auto* log = new std::shared_ptr<BusLog>(_busLog);
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer data) -> GstBusSyncReply {
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
                GError* error = nullptr;
                gst_message_parse_error(message, &error, nullptr);
                auto& log = *static_cast<std::shared_ptr<BusLog>*>(data);
                std::lock_guard lock(log->mutex);
                log->lastError = QStringLiteral("%1: %2").arg(
                    QString::fromUtf8(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))),
                    QString::fromUtf8(error ? error->message : "error"));
                if (error)
                    g_error_free(error);
            }
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
                // Elements join the running pipeline (remote tracks, a new peer
                // connection); the latency of the whole must then be worked out anew.
                CallEngine* engine = (*static_cast<std::shared_ptr<BusLog>*>(data))->engine;
                QMetaObject::invokeMethod(
                    engine,
                    [engine] {
                        if (engine->_pipeline)
                            gst_bin_recalculate_latency(GST_BIN(engine->_pipeline));
                    },
                    Qt::QueuedConnection);
            }
            // Nothing else is wanted from the bus; a dropped message is ours to release.
            gst_message_unref(message);
            return GST_BUS_DROP;
        },
        log, [](gpointer data) { delete static_cast<std::shared_ptr<BusLog>*>(data); });
    gst_object_unref(bus);
}

void CallEngine::_addChain(LocalStream& stream, const std::vector<GstElement*>& chain)
{
    for (GstElement* e : chain) {
        gst_bin_add(GST_BIN(_pipeline), e);
        stream.elements.push_back(e);
    }
    linkChain(chain);
}

CallEngine::LocalTrack CallEngine::_finishTrack(LocalStream& stream, const RtpCodec& codec,
                                                std::vector<GstElement*> chain)
{
    // Each track's SSRC is fixed and named in its caps, so the description lists it and the
    // peer can tell the bundled streams apart from their first packet.
    LocalTrack track;
    track.codec = &codec;
    track.ssrc = QRandomGenerator::global()->generate() | 1u;
    track.payload = codec.defaultPayload;
    track.payloader = chain.back();
    g_object_set(track.payloader, "pt", track.payload, "ssrc", track.ssrc, nullptr);
    track.rtpCaps = capsFilter(rtpCapsText(codec, track.payload, track.ssrc).constData());
    chain.push_back(track.rtpCaps);
    _addChain(stream, chain);
    track.out = gst_element_get_static_pad(track.rtpCaps, "src");
    track.hold = gst_pad_add_probe(
        track.out, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
    return track;
}

void CallEngine::_buildMicrophone(LocalStream& stream)
{
    std::vector<GstElement*> audio;
    if (_options.echoDelayMs > 0) {
        GstElement* echo = make("interaudiosrc");
        g_object_set(echo, "channel", _echoProbeName.toUtf8().constData(), nullptr);
        audio.push_back(echo);
    } else if (testMedia()) {
        GstElement* tone = make("audiotestsrc");
        g_object_set(tone, "is-live", TRUE, "freq", 440.0, "volume", 0.2, "samplesperbuffer", 480, nullptr);
        audio.push_back(tone);
    } else {
        audio.push_back(openChosen(_options, DeviceKind::microphone));
    }
    GstElement* dsp = make("webrtcdsp");
    // The echo bot sends back exactly what it heard: cancelling that as echo would silence it.
    g_object_set(dsp, "probe", _echoProbeName.toUtf8().constData(), "echo-cancel", _options.echoDelayMs <= 0,
                 "noise-suppression", TRUE, "gain-control", TRUE, nullptr);
    stream.microphoneVolume = make("volume");
    stream.opus = make("opusenc");
    // In-band FEC: each packet carries a coarse copy of the one before, which the receiver
    // decodes when that one is lost; the loss hint says how much redundancy to spend.
    g_object_set(stream.opus, "bitrate", audioBitrate, "inband-fec", TRUE, "packet-loss-percentage",
                 initialLossHintPercent, nullptr);
    audio.insert(audio.end(),
                 {make("audioconvert"), make("audioresample"),
                  capsFilter("audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved"), dsp,
                  stream.microphoneVolume, make("audioconvert"), stream.opus, make("rtpopuspay")});
    stream.audio = _finishTrack(stream, opusCodec, std::move(audio));
}

void CallEngine::_buildCamera(LocalStream& stream)
{
    std::vector<GstElement*> chain;
    if (testMedia()) {
        stream.camera = make("videotestsrc");
        g_object_set(stream.camera, "is-live", TRUE, nullptr);
    } else {
        stream.camera = openChosen(_options, DeviceKind::camera);
    }
    chain.push_back(stream.camera);
    const QByteArray size = QStringLiteral("video/x-raw,width=%1,height=%2%3")
                                .arg(idealWidth)
                                .arg(idealHeight)
                                .arg(testMedia() ? QStringLiteral(",framerate=30/1") : QString())
                                .toUtf8();
    if (testMedia()) {
        chain.push_back(capsFilter(size.constData()));
    } else {
        chain.insert(chain.end(), {capsFilter("video/x-raw"), make("videoconvert"), make("videoscale"),
                                   capsFilter(size.constData())});
    }
    stream.cameraValve = make("valve");
    stream.previewTee = make("tee");
    g_object_set(stream.previewTee, "allow-not-linked", TRUE, nullptr);
    GstElement* queue = make("queue");
    g_object_set(queue, "leaky", 2, "max-size-buffers", 3u, "max-size-bytes", 0u, "max-size-time", guint64(0),
                 nullptr);
    // The branch to the encoder renegotiates on its own (a payload type the peer chose, a
    // smaller picture). Were its reconfigure requests to pass the queue, the camera would
    // renegotiate with the whole tee and wait on this branch, which webrtcbin holds until
    // the call is negotiated: the preview would stop.
    GstPad* queueIn = gst_element_get_static_pad(queue, "sink");
    gst_pad_add_probe(
        queueIn, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer) {
            return GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_RECONFIGURE ? GST_PAD_PROBE_DROP
                                                                                             : GST_PAD_PROBE_OK;
        },
        nullptr, nullptr);
    gst_object_unref(queueIn);
    // What the rate control may lower: frame rate (videorate) and picture size (videoscale),
    // through the caps of `sendFormat`.
    GstElement* rate = make("videorate");
    g_object_set(rate, "drop-only", TRUE, nullptr);
    stream.sendFormat = capsFilter(sendFormat(_plan).constData());
    stream.vp8 = make("vp8enc");
    // Constant bit rate with a short buffer, as real-time encoders run: what the rate control
    // asks for is what goes out, frame by frame. Key frames come when the far end asks for one
    // (picture loss) or the picture changes size, and no larger than three frames' share: a
    // periodic or unbounded one bursts into a narrow path's queue, and the voice behind it is
    // lost.
    g_object_set(stream.vp8, "deadline", gint64(1), "target-bitrate", _plan.videoKbps * 1000, "end-usage", 1 /* cbr */,
                 "buffer-initial-size", gint(vp8BufferInitialMs), "buffer-optimal-size", gint(vp8BufferOptimalMs),
                 "buffer-size", gint(vp8BufferMs), "undershoot", 100, "overshoot", 15, "max-intra-bitrate",
                 vp8MaxIntraPercent, "keyframe-max-dist", vp8KeyFrameMaxFrames, "error-resilient", 1, "cpu-used", 8,
                 "threads", 2, "lag-in-frames", 0, nullptr);
    chain.insert(chain.end(), {stream.cameraValve, make("videoconvert"), stream.previewTee, queue, rate,
                               make("videoscale"), stream.sendFormat, stream.vp8, make("rtpvp8pay")});
    stream.video = _finishTrack(stream, vp8Codec, std::move(chain));
    stream.previewPad = gst_element_request_pad_simple(stream.previewTee, "src_%u");
}

void CallEngine::_dropStream(LocalStream& stream)
{
    for (GstElement* added : stream.elements) {
        gst_element_set_state(added, GST_STATE_NULL);
        gst_bin_remove(GST_BIN(_pipeline), added);
    }
    stream.elements.clear();
    _releaseStreamPads(stream);
}

void CallEngine::_releaseStreamPads(LocalStream& stream)
{
    for (LocalTrack* track : {&stream.audio, &stream.video}) {
        if (track->out)
            gst_object_unref(track->out);
        track->out = nullptr;
    }
    if (stream.previewPad) {
        if (stream.previewTee)
            gst_element_release_request_pad(stream.previewTee, stream.previewPad);
        gst_object_unref(stream.previewPad);
        stream.previewPad = nullptr;
    }
}

void CallEngine::_buildPlayback()
{
    _echoProbeName = QStringLiteral("tarvelo-echo-probe-%1").arg(engineCounter.fetch_add(1));
    GstElement* funnel = make("funnel");
    GstElement* probe = make("webrtcechoprobe", _echoProbeName.toUtf8().constData());
    GstElement* sink = nullptr;
    GstElement* delay = nullptr;
    if (_options.echoDelayMs > 0) {
        // The echo bot's "speaker": a queue that holds the peer's voice for the delay, feeding
        // the source that replaces the microphone.
        delay = make("queue");
        const guint64 ns = guint64(_options.echoDelayMs) * GST_MSECOND;
        g_object_set(delay, "min-threshold-time", ns, "max-size-time", ns + 2 * GST_SECOND, "max-size-buffers", 0u,
                     "max-size-bytes", 0u, nullptr);
        sink = make("interaudiosink");
        g_object_set(sink, "channel", _echoProbeName.toUtf8().constData(), nullptr);
    } else if (testMedia()) {
        sink = make("fakesink");
        g_object_set(sink, "sync", FALSE, nullptr);
    } else {
        sink = openChosen(_options, DeviceKind::speaker);
    }
    if (hasProperty(sink, "async"))
        g_object_set(sink, "async", FALSE, nullptr);
    std::vector<GstElement*> chain{funnel,     make("audioconvert"), make("audioresample"), probe,
                                   make("audioconvert"), make("audioresample")};
    if (delay)
        chain.push_back(delay);
    chain.push_back(sink);
    for (GstElement* e : chain)
        gst_bin_add(GST_BIN(_pipeline), e);
    linkChain(chain);
    _playback = funnel;
}

// --- RTCP: the far end's reports about our streams, as they arrive -------------------------------

namespace {

std::int64_t steadyUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One report block of an RTCP sender or receiver report, as it is written.
struct RtcpBlock {
    guint32 ssrc = 0;
    guint8 fraction = 0; // lost, in 1/256
    gint32 lost = 0;
    guint32 highest = 0;
    guint32 jitter = 0;
    guint32 lastReport = 0;
    guint32 delaySinceLastReport = 0;
};

template <typename Visit>
void forEachBlock(GstRTCPPacket* packet, Visit visit)
{
    for (guint i = 0, n = gst_rtcp_packet_get_rb_count(packet); i < n; ++i) {
        RtcpBlock b;
        gst_rtcp_packet_get_rb(packet, i, &b.ssrc, &b.fraction, &b.lost, &b.highest, &b.jitter, &b.lastReport,
                               &b.delaySinceLastReport);
        visit(b);
    }
}

// Calls `visit(packet, type)` for every sender or receiver report of a compound RTCP packet.
template <typename Visit>
void forEachReport(GstBuffer* buffer, Visit visit)
{
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp))
        return;
    GstRTCPPacket packet;
    for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
         more = gst_rtcp_packet_move_to_next(&packet)) {
        const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
        if (type == GST_RTCP_TYPE_SR || type == GST_RTCP_TYPE_RR)
            visit(&packet, type);
    }
    gst_rtcp_buffer_unmap(&rtcp);
}

} // namespace

// What the far end reports about our streams drives the rate control, block by block as the
// reports arrive: reading webrtcbin's statistics instead would give one block per remote
// source (whichever of our streams it named last) at the moment of reading.
void CallEngine::_watchRtcp(Peer& peer, GstElement* session)
{
    // Reports every half second, as RTCP allows at call rates (its share of a bandwidth the
    // session estimates for itself would space them by seconds).
    g_object_set(session, "rtcp-min-interval", guint64(rtcpIntervalMs) * GST_MSECOND, "bandwidth",
                 double(rtcpSessionBandwidth), nullptr);
    GObject* internal = nullptr;
    g_object_get(session, "internal-session", &internal, nullptr);
    if (!internal)
        return;
    // Feedback (retransmission and picture requests) goes out in full compound packets, with
    // the report blocks, also where both ends allow the reduced size: on a lossy path, where
    // feedback is frequent, the reports would otherwise come seconds apart. Full compound
    // RTCP is always valid.
    const gulong fullSize = g_signal_connect(
        internal, "notify::rtcp-reduced-size", G_CALLBACK((+[](GObject* session, GParamSpec*, gpointer) {
            gboolean reduced = FALSE;
            g_object_get(session, "rtcp-reduced-size", &reduced, nullptr);
            if (reduced)
                g_object_set(session, "rtcp-reduced-size", FALSE, nullptr);
        })),
        nullptr);
    const gulong sending = g_signal_connect(
        internal, "on-sending-rtcp", G_CALLBACK((+[](GObject*, GstBuffer* buffer, gboolean, gpointer data) -> gboolean {
            auto* peer = static_cast<Peer*>(data);
            const std::int64_t now = steadyUs();
            double worstLoss = 0;
            bool reported = false;
            forEachReport(buffer, [&](GstRTCPPacket* packet, GstRTCPType type) {
                forEachBlock(packet, [&](const RtcpBlock& b) {
                    worstLoss = std::max(worstLoss, b.fraction / 256.0);
                    reported = true;
                });
                if (type != GST_RTCP_TYPE_SR)
                    return;
                guint32 ssrc = 0, rtpTime = 0, packets = 0, octets = 0;
                guint64 ntp = 0;
                gst_rtcp_packet_sr_get_sender_info(packet, &ssrc, &ntp, &rtpTime, &packets, &octets);
                std::lock_guard lock(peer->rtcpMutex);
                peer->senderReports.sent(guint32(ntp >> 16), now);
                peer->sentCounts[ssrc] = {packets, octets};
            });
            if (reported)
                peer->inboundLoss.store(worstLoss, std::memory_order_relaxed);
            return FALSE; // no say in what is sent
        })),
        &peer);
    const gulong receiving = g_signal_connect(
        internal, "on-receiving-rtcp", G_CALLBACK((+[](GObject*, GstBuffer* buffer, gpointer data) {
            auto* peer = static_cast<Peer*>(data);
            const std::int64_t now = steadyUs();
            forEachReport(buffer, [&](GstRTCPPacket* packet, GstRTCPType) {
                forEachBlock(packet, [&](const RtcpBlock& b) {
                    ReportBlock block{now / 1000, b.fraction / 256.0, b.lost, b.highest, 0, 0};
                    double meanPacketBytes = 0;
                    {
                        std::lock_guard lock(peer->rtcpMutex);
                        const auto sent = peer->sentCounts.find(b.ssrc);
                        if (sent == peer->sentCounts.end())
                            return; // not one of our streams, or nothing sent on it yet
                        if (sent->second.first > 0)
                            meanPacketBytes = double(sent->second.second) / double(sent->second.first);
                        block.roundTripMs =
                            peer->senderReports.roundTripMs(b.lastReport, b.delaySinceLastReport, now);
                    }
                    CallEngine* engine = peer->engine;
                    const int generation = peer->generation;
                    const guint32 ssrc = b.ssrc, jitter = b.jitter;
                    QMetaObject::invokeMethod(
                        engine,
                        [=] { engine->_onReportBlock(generation, ssrc, block, jitter, meanPacketBytes); },
                        Qt::QueuedConnection);
                });
            });
        })),
        &peer);
    std::lock_guard lock(peer.mutex);
    peer.sessionHandlers.emplace_back(internal, sending);
    peer.sessionHandlers.emplace_back(G_OBJECT(g_object_ref(internal)), receiving);
    peer.sessionHandlers.emplace_back(G_OBJECT(g_object_ref(internal)), fullSize);
}

// --- peer connection: creation and teardown ------------------------------------------------------

std::unique_ptr<CallEngine::Peer> CallEngine::_createPeer()
{
    auto peer = std::make_unique<Peer>();
    peer->engine = this;
    peer->generation = ++_generation;
    peer->pipeline = _pipeline;
    peer->playback = _playback;
    peer->webrtc = make("webrtcbin");
    g_object_set(peer->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (_options.relayOnly)
        g_object_set(peer->webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);

    configureIce(peer->webrtc, iceServers);

    Peer* raw = peer.get();
    peer->handlers.push_back(g_signal_connect(
        peer->webrtc, "on-ice-candidate",
        G_CALLBACK((+[](GstElement*, guint mline, gchar* candidate, gpointer data) {
            auto* peer = static_cast<Peer*>(data);
            const int generation = peer->generation;
            const QString text = QString::fromUtf8(candidate);
            CallEngine* engine = peer->engine;
            QMetaObject::invokeMethod(
                engine, [engine, generation, mline, text] { engine->_onCandidate(generation, int(mline), text); },
                Qt::QueuedConnection);
        })),
        raw));
    peer->handlers.push_back(g_signal_connect(
        peer->webrtc, "notify::connection-state",
        G_CALLBACK((+[](GstElement* webrtc, GParamSpec*, gpointer data) {
            auto* peer = static_cast<Peer*>(data);
            GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
            g_object_get(webrtc, "connection-state", &state, nullptr);
            const int generation = peer->generation;
            CallEngine* engine = peer->engine;
            QMetaObject::invokeMethod(
                engine, [engine, generation, state] { engine->_onConnectionState(generation, int(state)); },
                Qt::QueuedConnection);
        })),
        raw));
    peer->handlers.push_back(g_signal_connect(
        peer->webrtc, "pad-added", G_CALLBACK((+[](GstElement*, GstPad* pad, gpointer data) {
            // A remote track. Its decoding branch must be linked before this returns, or
            // the data already waiting at the pad is refused.
            if (GST_PAD_DIRECTION(pad) == GST_PAD_SRC)
                _linkRemoteBranch(*static_cast<Peer*>(data), pad);
        })),
        raw));

    // The call's certificate goes into each DTLS decoder the moment webrtcbin creates it,
    // before it starts: set later, the decoder would swap its DTLS connection for one whose
    // certificate callback nobody listens to, and every handshake would fail.
    peer->certificate = _certificate;
    peer->handlers.push_back(g_signal_connect(
        peer->webrtc, "deep-element-added", G_CALLBACK((+[](GstBin*, GstBin*, GstElement* element, gpointer data) {
            GstElementFactory* factory = gst_element_get_factory(element);
            if (factory && g_str_equal(GST_OBJECT_NAME(factory), "dtlsdec")) {
                auto* peer = static_cast<Peer*>(data);
                g_object_set(element, "pem", peer->certificate.constData(), nullptr);
            }
            if (factory && g_str_equal(GST_OBJECT_NAME(factory), "rtpsession"))
                _watchRtcp(*static_cast<Peer*>(data), element);
            // Retransmissions are asked for packets known to be missing (a later one came),
            // not for every packet later than the jitter buffer expected it: on a path with
            // jitter that guess asks for most packets again, and the stream of requests holds
            // back the regular reports (with their blocks) by seconds.
            if (factory && g_str_equal(GST_OBJECT_NAME(factory), "rtpjitterbuffer"))
                g_object_set(element, "rtx-next-seqnum", FALSE, nullptr);
        })),
        raw));

    gst_bin_add(GST_BIN(_pipeline), peer->webrtc);
    gst_element_sync_state_with_parent(peer->webrtc);
    return peer;
}

void CallEngine::_replacePeer(bool offering)
{
    std::unique_ptr<Peer> fresh = _createPeer();
    if (_tracksAttached)
        _attachLocalTracks(*fresh, offering);
    std::unique_ptr<Peer> old = std::move(_connection);
    _connection = std::move(fresh);
    _pathWatch.stop();
    _pathMeter = {};
    _lastPath.reset();
    _webrtcState = PeerConnectionState::initial;
    _silent = false;
    _remoteRenderer._clearSource();
    const bool hadRemote = _remoteStream;
    _remoteStream = false;
    _remoteKinds.clear();
    _destroyPeer(std::move(old));
    if (hadRemote)
        emit remoteStreamChanged();
}

void CallEngine::_destroyPeer(std::unique_ptr<Peer> peer)
{
    if (!peer)
        return;
    for (gulong handler : peer->handlers)
        g_signal_handler_disconnect(peer->webrtc, handler);
    std::vector<std::pair<GObject*, gulong>> sessionHandlers;
    {
        std::lock_guard lock(peer->mutex);
        sessionHandlers.swap(peer->sessionHandlers);
    }
    for (const auto& [session, handler] : sessionHandlers) {
        g_signal_handler_disconnect(session, handler);
        g_object_unref(session);
    }
    // Stops webrtcbin's own thread and its streaming threads: no callback of this peer runs
    // after this line.
    gst_element_set_state(peer->webrtc, GST_STATE_NULL);
    std::vector<GstElement*> elements;
    std::vector<GstPad*> playbackPads;
    {
        std::lock_guard lock(peer->mutex);
        elements.swap(peer->remoteElements);
        playbackPads.swap(peer->playbackPads);
    }
    for (GstElement* e : elements)
        gst_element_set_state(e, GST_STATE_NULL);
    for (GstPad* pad : playbackPads) {
        gst_element_release_request_pad(peer->playback, pad);
        gst_object_unref(pad);
    }
    for (GstElement* e : elements)
        gst_bin_remove(GST_BIN(peer->pipeline), e);
    for (GstPad* pad : peer->requestPads) {
        if (GstPad* source = gst_pad_get_peer(pad)) {
            gst_pad_unlink(source, pad);
            gst_object_unref(source);
        }
        gst_element_release_request_pad(peer->webrtc, pad);
        gst_object_unref(pad);
    }
    gst_bin_remove(GST_BIN(peer->pipeline), peer->webrtc);
}

// --- remote tracks -------------------------------------------------------------------------------

namespace {

// The kind of a track webrtcbin hands us: from its caps, or (before they arrived) from its
// transceiver.
QString remoteTrackKind(GstPad* pad)
{
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const gchar* media = caps && gst_caps_get_size(caps) > 0
        ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "media")
        : nullptr;
    QString kind = QString::fromUtf8(media ? media : "");
    if (caps)
        gst_caps_unref(caps);
    if (!kind.isEmpty() || !hasProperty(pad, "transceiver"))
        return kind;
    GObject* transceiver = nullptr;
    g_object_get(pad, "transceiver", &transceiver, nullptr);
    if (!transceiver)
        return kind;
    GstWebRTCKind trackKind = GST_WEBRTC_KIND_UNKNOWN;
    if (hasProperty(transceiver, "kind"))
        g_object_get(transceiver, "kind", &trackKind, nullptr);
    if (trackKind == GST_WEBRTC_KIND_AUDIO)
        kind = QStringLiteral("audio");
    else if (trackKind == GST_WEBRTC_KIND_VIDEO)
        kind = QStringLiteral("video");
    g_object_unref(transceiver);
    return kind;
}

// Elements made on a streaming thread, where nothing may throw: all of them, or none.
std::vector<GstElement*> makeAll(std::initializer_list<const char*> factories)
{
    std::vector<GstElement*> made;
    for (const char* factory : factories) {
        GstElement* element = gst_element_factory_make(factory, nullptr);
        if (!element) {
            g_warning("GStreamer element missing: %s", factory);
            for (GstElement* e : made)
                gst_object_unref(gst_object_ref_sink(e));
            return {};
        }
        made.push_back(element);
    }
    return made;
}

} // namespace

// Runs on webrtcbin's streaming thread: the decoding branch of one remote track, audio into
// the playback funnel, video into a tee the remote renderer takes a pad of.
void CallEngine::_linkRemoteBranch(Peer& peer, GstPad* pad)
{
    const QString kind = remoteTrackKind(pad);
    std::vector<GstElement*> chain;
    if (kind == QLatin1String("audio"))
        chain = makeAll({"rtpopusdepay", "opusdec", "audioconvert", "audioresample", "queue"});
    else if (kind == QLatin1String("video"))
        chain = makeAll({"rtpvp8depay", "vp8dec", "videoconvert", "tee"});
    if (chain.empty())
        return; // a kind we do not play, or a missing plugin: the track stays unplayed
    if (kind == QLatin1String("video"))
        g_object_set(chain.back(), "allow-not-linked", TRUE, nullptr);
    for (GstElement* e : chain)
        gst_bin_add(GST_BIN(peer.pipeline), e);
    bool linked = true;
    for (size_t i = 1; i < chain.size(); ++i)
        linked = linked && gst_element_link(chain[i - 1], chain[i]);
    GstPad* teePad = nullptr;
    GstPad* funnelPad = nullptr;
    if (linked && kind == QLatin1String("audio")) {
        funnelPad = gst_element_request_pad_simple(peer.playback, "sink_%u");
        GstPad* out = gst_element_get_static_pad(chain.back(), "src");
        linked = funnelPad && gst_pad_link(out, funnelPad) == GST_PAD_LINK_OK;
        gst_object_unref(out);
    } else if (linked) {
        teePad = gst_element_request_pad_simple(chain.back(), "src_%u");
        linked = teePad != nullptr;
    }
    if (linked) {
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            gst_element_sync_state_with_parent(*it);
        GstPad* in = gst_element_get_static_pad(chain.front(), "sink");
        linked = gst_pad_link(pad, in) == GST_PAD_LINK_OK;
        gst_object_unref(in);
    }
    {
        // Whatever was added goes with the peer connection, linked or not.
        std::lock_guard lock(peer.mutex);
        peer.remoteElements.insert(peer.remoteElements.end(), chain.begin(), chain.end());
        if (funnelPad)
            peer.playbackPads.push_back(funnelPad);
    }
    if (!linked) {
        g_warning("cannot link the branch of a remote %s track", qPrintable(kind));
        if (teePad)
            gst_object_unref(teePad);
        return;
    }
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            static_cast<Peer*>(data)->lastMedia.store(steadyMs(), std::memory_order_relaxed);
            return GST_PAD_PROBE_OK;
        },
        &peer, nullptr);
    const int generation = peer.generation;
    CallEngine* engine = peer.engine;
    QMetaObject::invokeMethod(
        engine, [engine, generation, kind, teePad] { engine->_onRemoteTrack(generation, kind, teePad); },
        Qt::QueuedConnection);
}

// --- local tracks onto the peer connection -------------------------------------------------------

QCoro::Task<void> CallEngine::_sendWith(std::optional<int> audioPayload, std::optional<int> videoPayload,
                                        bool offering)
{
    if (!_localStream || _tracksAttached)
        co_return;
    std::vector<LocalTrack*> changed;
    for (auto [track, payload] : {std::pair{&_localStream->audio, audioPayload}, {&_localStream->video, videoPayload}}) {
        if (!track->out || !payload || *payload == track->payload)
            continue;
        track->payload = *payload;
        g_object_set(track->payloader, "pt", track->payload, nullptr);
        GstCaps* caps = gst_caps_from_string(rtpCapsText(*track->codec, track->payload, track->ssrc).constData());
        g_object_set(track->rtpCaps, "caps", caps, nullptr);
        gst_caps_unref(caps);
        changed.push_back(track);
    }
    // The payloader takes the new payload type with its next buffer; webrtcbin must see the
    // new caps first, so the tracks wait until their output says so (or has said nothing).
    for (int waited = 0; waited < payloadSwitchTimeoutMs; waited += payloadSwitchPollMs) {
        const bool settled = std::all_of(changed.begin(), changed.end(), [](LocalTrack* track) {
            GstCaps* current = gst_pad_get_current_caps(track->out);
            if (!current)
                return true;
            int payload = -1;
            gst_structure_get_int(gst_caps_get_structure(current, 0), "payload", &payload);
            gst_caps_unref(current);
            return payload == track->payload;
        });
        if (settled)
            break;
        co_await QCoro::sleepFor(std::chrono::milliseconds(payloadSwitchPollMs));
    }
    if (!_connection || !_localStream || _tracksAttached)
        co_return;
    _attachLocalTracks(*_connection, offering);
    _tracksAttached = true;
    for (LocalTrack* track : {&_localStream->audio, &_localStream->video}) {
        if (track->out && track->hold) {
            gst_pad_remove_probe(track->out, track->hold);
            track->hold = 0;
        }
    }
}

void CallEngine::_attachLocalTracks(Peer& peer, bool offering)
{
    if (!_localStream)
        return;
    for (const LocalTrack* track : {&_localStream->audio, &_localStream->video}) {
        if (!track->out)
            continue;
        // The track's transceiver knows its kind and codec before any media reaches it, so
        // that the peer's lines are matched to it by kind and payload type, not to a
        // receive-only transceiver of webrtcbin's own. An offer of ours also names what the
        // codec takes (Opus: two channels, in-band FEC).
        GstCaps* caps = gst_caps_from_string(codecPreferences(*track->codec, track->payload, offering).constData());
        GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(peer.webrtc), "sink_%u");
        GstPad* sink = gst_element_request_pad(peer.webrtc, templ, nullptr, caps);
        if (!sink) {
            gst_caps_unref(caps);
            throw std::runtime_error("webrtcbin refused a track");
        }
        GObject* transceiver = nullptr;
        g_object_get(sink, "transceiver", &transceiver, nullptr);
        if (transceiver) {
            g_object_set(transceiver, "codec-preferences", caps, nullptr);
            // Video: lost packets are asked for again (NACK) and resent on their own stream (RTX).
            if (track->codec == &vp8Codec)
                g_object_set(transceiver, "do-nack", TRUE, nullptr);
            g_object_unref(transceiver);
        }
        gst_caps_unref(caps);
        peer.requestPads.push_back(sink);
        relink(track->out, sink);
    }
}

// --- descriptions: offer and answer --------------------------------------------------------------

QCoro::Task<QString> CallEngine::_createDescription(Peer& peer, bool offer)
{
    const QPointer<CallEngine> guard(this);
    const int generation = peer.generation;
    GstElement* webrtc = GST_ELEMENT(gst_object_ref(peer.webrtc));
    const char* action = offer ? "create-offer" : "create-answer";
    const Reply reply = co_await askWebrtc(
        [&](GstPromise* promise) { g_signal_emit_by_name(webrtc, action, nullptr, promise); });
    if (!guard || !_connection || _connection->generation != generation) {
        gst_object_unref(webrtc);
        throw std::logic_error("peer connection closed while creating a description");
    }
    gst_object_unref(webrtc);
    throwIfError(reply, action);
    GstWebRTCSessionDescription* description = nullptr;
    if (reply)
        gst_structure_get(reply.get(), offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                          &description, nullptr);
    if (!description)
        throw std::runtime_error(std::string(action) + " gave no description");
    // webrtcbin hashes the whole PEM it was given, private key included, so the fingerprint
    // it writes is not that of the certificate the peer will see in the handshake. Ours is.
    QStringList lines = sdpText(description).split(QStringLiteral("\r\n"));
    gst_webrtc_session_description_free(description);
    const QString fingerprint = QStringLiteral("a=fingerprint:sha-256 ")
        + localFingerprint().mid(int(qstrlen("sha-256 "))).toUpper();
    // webrtcbin writes the codec name as GStreamer spells it; browsers and RFC 7587 write Opus
    // in lower case (names compare without case, but not every peer knows that).
    static const QRegularExpression opusMap(QStringLiteral("^(a=rtpmap:\\d+ )OPUS/"));
    for (QString& line : lines) {
        if (line.startsWith(QLatin1String("a=fingerprint:"), Qt::CaseInsensitive))
            line = fingerprint;
        line.replace(opusMap, QStringLiteral("\\1opus/"));
    }
    co_return lines.join(QStringLiteral("\r\n"));
}

QCoro::Task<void> CallEngine::_setDescription(Peer& peer, bool local, bool offer, const QString& sdp)
{
    const QPointer<CallEngine> guard(this);
    const int generation = peer.generation;
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new_from_text(sdp.toUtf8().constData(), &message);
    if (!message)
        throw std::runtime_error("unreadable SDP");
    GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(
        offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
    GstElement* webrtc = GST_ELEMENT(gst_object_ref(peer.webrtc));
    const char* action = local ? "set-local-description" : "set-remote-description";
    const Reply reply = co_await askWebrtc(
        [&](GstPromise* promise) { g_signal_emit_by_name(webrtc, action, description, promise); });
    gst_webrtc_session_description_free(description);
    gst_object_unref(webrtc);
    if (!guard || !_connection || _connection->generation != generation)
        throw std::logic_error("peer connection closed while setting a description");
    throwIfError(reply, action);
    if (!local) {
        peer.negotiated = true;
        peer.remoteSdp = sdp;
        for (const auto& [mid, text] : std::exchange(peer.candidatesForMids, {})) {
            const guint mline = guint(mediaIndexOfMid(sdp, mid).value_or(0));
            g_signal_emit_by_name(peer.webrtc, "add-ice-candidate", mline, text.constData());
        }
    }
}

QCoro::Task<QString> CallEngine::createOffer()
{
    _require();
    co_await _sendWith(std::nullopt, std::nullopt, true);
    const QString sdp = co_await _createDescription(_require(), true);
    co_await _setDescription(_require(), true, true, sdp);
    co_return sdp;
}

QCoro::Task<QString> CallEngine::createAnswer(QString offerSdp)
{
    _require();
    // An offer on a negotiated connection is an ICE restart: answer it on a fresh peer
    // connection that presents the same certificate. Candidates of the restart that arrived
    // before its offer go to the fresh connection too (stale ones only fail their checks).
    if (_connection->negotiated) {
        const auto late = std::move(_connection->lateCandidates);
        _replacePeer(false);
        for (const auto& [mline, text] : late)
            g_signal_emit_by_name(_connection->webrtc, "add-ice-candidate", mline, text.constData());
    }
    // We send what the offer asks for, at the payload types it gives our codecs.
    const std::optional<int> audioPayload =
        negotiatedPayload(offerSdp, QLatin1String(opusCodec.media), QLatin1String(opusCodec.encoding), opusCodec.clockRate);
    const std::optional<int> videoPayload =
        negotiatedPayload(offerSdp, QLatin1String(vp8Codec.media), QLatin1String(vp8Codec.encoding), vp8Codec.clockRate);
    co_await _sendWith(audioPayload, videoPayload, false);
    co_await _setDescription(_require(), false, true, offerSdp);
    const QString sdp = co_await _createDescription(_require(), false);
    co_await _setDescription(_require(), true, false, sdp);
    co_return sdp;
}

QCoro::Task<void> CallEngine::acceptAnswer(QString answerSdp)
{
    Peer& peer = _require();
    co_await _setDescription(peer, false, false, answerSdp);
}

QCoro::Task<QString> CallEngine::createRestartOffer()
{
    _require();
    _replacePeer(true);
    const QString sdp = co_await _createDescription(_require(), true);
    co_await _setDescription(_require(), true, true, sdp);
    co_return sdp;
}

QCoro::Task<void> CallEngine::addRemoteCandidate(Json candidateMap)
{
    const IceCandidate candidate = IceCandidate::fromMap(candidateMap);
    Peer& peer = _require();
    if (candidate.candidate.isEmpty())
        co_return; // end of candidates: nothing for webrtcbin to do
    if (candidate.sdpMLineIndex && *candidate.sdpMLineIndex < 0)
        throw std::invalid_argument("candidate map: negative \"sdpMLineIndex\"");
    // The media line is the one the mid names (as browsers do it); the index counts only when
    // there is no mid. A mid that comes before the description it refers to waits for it.
    std::optional<int> line;
    if (candidate.sdpMid && !peer.remoteSdp.isEmpty())
        line = mediaIndexOfMid(peer.remoteSdp, *candidate.sdpMid);
    if (!line && candidate.sdpMid && peer.remoteSdp.isEmpty() && !candidate.sdpMLineIndex) {
        peer.candidatesForMids.emplace_back(*candidate.sdpMid, candidate.candidate.toUtf8());
        co_return;
    }
    if (!line)
        line = candidate.sdpMLineIndex.value_or(0);
    const guint mline = guint(*line);
    const QByteArray text = candidate.candidate.toUtf8();
    if (peer.negotiated && _state != PeerConnectionState::connected)
        peer.lateCandidates.emplace_back(mline, text);
    g_signal_emit_by_name(peer.webrtc, "add-ice-candidate", mline, text.constData());
}

// --- controls of the local tracks ----------------------------------------------------------------

QCoro::Task<void> CallEngine::setMicrophoneEnabled(bool enabled)
{
    _microphoneEnabled = enabled;
    if (_localStream && _localStream->microphoneVolume)
        g_object_set(_localStream->microphoneVolume, "mute", enabled ? FALSE : TRUE, nullptr);
    co_return;
}

QCoro::Task<void> CallEngine::setCameraEnabled(bool enabled)
{
    if (!_localStream || !_localStream->cameraValve)
        co_return;
    _cameraEnabled = enabled;
    g_object_set(_localStream->cameraValve, "drop", enabled ? FALSE : TRUE, nullptr);
}

QCoro::Task<void> CallEngine::setSpeakerphone(bool on)
{
    // Desktop audio goes to the one output device the user chose; there is no earpiece.
    _speakerphone = on;
    co_return;
}

QCoro::Task<void> CallEngine::applyDefaultAudioRoute(bool video)
{
    try {
        co_await setSpeakerphone(video);
    } catch (...) {
        // The default route is a convenience; the call goes on with whatever route exists.
    }
}

QCoro::Task<void> CallEngine::switchCamera()
{
    if (!_localStream || !_localStream->camera)
        co_return;
    LocalStream& stream = *_localStream;
    ++stream.cameraIndex;
    if (testMedia()) {
        // smpte, ball: a visible change for whoever watches a test call
        g_object_set(stream.camera, "pattern", stream.cameraIndex % 2 == 0 ? 0 : 18, nullptr);
        co_return;
    }
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
    GList* devices = gst_device_monitor_get_devices(monitor);
    const guint count = g_list_length(devices);
    if (count > 1) {
        const guint index = guint(stream.cameraIndex) % count;
        gst_element_set_state(stream.camera, GST_STATE_NULL);
#if defined(Q_OS_MACOS)
        g_object_set(stream.camera, "device-index", int(index), nullptr);
#else
        GstDevice* device = GST_DEVICE(g_list_nth_data(devices, index));
        if (GstStructure* props = gst_device_get_properties(device)) {
            if (const gchar* path = gst_structure_get_string(props, "device.path"))
                g_object_set(stream.camera, "device", path, nullptr);
            gst_structure_free(props);
        }
#endif
        gst_element_sync_state_with_parent(stream.camera);
    }
    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(monitor);
}

QCoro::Task<void> CallEngine::dispose()
{
    // 1. the end of both event streams
    _pathWatch.stop();
    if (_streamsOpen) {
        _streamsOpen = false;
        emit localIceCandidatesClosed();
        emit connectionStatesClosed();
    }
    // 2., 3. the local tracks and stream. Capture, encoders and the peer connection stop
    // together: webrtcbin holds back media until it is negotiated, and a capture thread
    // waiting there could not be stopped on its own.
    if (_pipeline)
        gst_element_set_state(_pipeline, GST_STATE_NULL);
    // 4. the remote stream
    if (_remoteStream) {
        _remoteStream = false;
        _remoteKinds.clear();
        emit remoteStreamChanged();
    }
    // 5. renderers
    _localRenderer._clearSource();
    _remoteRenderer._clearSource();
    _localRenderer.dispose();
    _remoteRenderer.dispose();
    // 6. the peer connection
    if (_connection)
        _destroyPeer(std::move(_connection));
    if (_pipeline) {
        gst_element_set_state(_pipeline, GST_STATE_NULL);
        if (_localStream)
            _releaseStreamPads(*_localStream);
        GstBus* bus = gst_element_get_bus(_pipeline);
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
        gst_object_unref(_pipeline);
        _pipeline = nullptr;
        _playback = nullptr;
    }
    _localStream.reset();
    co_return;
}

// --- statistics and rate control -----------------------------------------------------------------

namespace {

// webrtcbin's statistics of the moment (empty without an answer).
QCoro::Task<Reply> webrtcStats(GstElement* element)
{
    GstElement* webrtc = GST_ELEMENT(gst_object_ref(element));
    const Reply reply =
        co_await askWebrtc([&](GstPromise* promise) { g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise); });
    gst_object_unref(webrtc);
    co_return reply;
}

// Calls `visit(type, structure)` for every statistics entry of a reply.
template <typename Visit>
void forEachStat(const Reply& reply, Visit visit)
{
    if (!reply)
        return;
    gst_structure_foreach(
        reply.get(),
        [](GQuark, const GValue* value, gpointer data) -> gboolean {
            if (!GST_VALUE_HOLDS_STRUCTURE(value))
                return TRUE;
            const GstStructure* s = gst_value_get_structure(value);
            GstWebRTCStatsType type;
            if (gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr))
                (*static_cast<Visit*>(data))(type, s);
            return TRUE;
        },
        &visit);
}

quint64 unsignedField(const GstStructure* s, const char* field)
{
    guint64 big = 0;
    guint small = 0;
    if (gst_structure_get_uint64(s, field, &big))
        return big;
    if (gst_structure_get_uint(s, field, &small))
        return small;
    return 0;
}

// A count that GStreamer gives as a signed number (negative with duplicates): zero then.
quint64 countField(const GstStructure* s, const char* field)
{
    gint64 big = 0;
    gint small = 0;
    if (gst_structure_get_int64(s, field, &big))
        return quint64(std::max<gint64>(big, 0));
    if (gst_structure_get_int(s, field, &small))
        return quint64(std::max(small, 0));
    return unsignedField(s, field);
}

} // namespace

QCoro::Task<CallStats> CallEngine::stats()
{
    CallStats result;
    if (!_connection)
        co_return result;
    const Reply reply = co_await webrtcStats(_connection->webrtc);
    forEachStat(reply, [&](GstWebRTCStatsType type, const GstStructure* s) {
        if (type == GST_WEBRTC_STATS_OUTBOUND_RTP) {
            result.packetsSent += unsignedField(s, "packets-sent");
            result.bytesSent += unsignedField(s, "bytes-sent");
        } else if (type == GST_WEBRTC_STATS_INBOUND_RTP) {
            result.packetsReceived += unsignedField(s, "packets-received");
            result.bytesReceived += unsignedField(s, "bytes-received");
            result.packetsLost += countField(s, "packets-lost");
        } else if (type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) {
            double value = 0;
            if (gst_structure_get_double(s, "fraction-lost", &value))
                result.sentFractionLost = std::max(result.sentFractionLost.value_or(0.0), value);
            if (gst_structure_get_double(s, "round-trip-time", &value) && value > 0)
                result.roundTripMs = std::max(result.roundTripMs.value_or(0.0), value * 1000.0);
        }
    });
    // What the rate control itself judged by, where it has it: webrtcbin's entry for a stream's
    // reports lasts only while the far end's last reporting source named that stream.
    if (_lastPath) {
        result.sentFractionLost = _lastPath->fractionLost;
        if (_lastPath->roundTripMs > 0)
            result.roundTripMs = _lastPath->roundTripMs;
    }
    co_return result;
}

void CallEngine::_onReportBlock(int generation, unsigned ssrc, ReportBlock block, unsigned jitter, double meanPacketBytes)
{
    if (!_streamsOpen || !_connection || _connection->generation != generation || !_localStream)
        return;
    // The video stream's reports when there is one (more packets, finer loss), else the audio's.
    const LocalTrack& track = _localStream->video.out ? _localStream->video : _localStream->audio;
    if (!track.out || track.ssrc != ssrc)
        return;
    block.jitterMs = double(jitter) * 1000.0 / track.codec->clockRate;
    const std::optional<PathReport> measured = _pathMeter.take(block, meanPacketBytes);
    if (!measured)
        return;
    const PathReport& report = *measured;
    _lastPath = report;
    _applyPlan(_rateControl.update(report));
    // For the network bench: every decision, with what it was made from.
    static const bool logRate = qEnvironmentVariableIsSet("TARVELO_RATE_LOG");
    if (logRate)
        qInfo("rate %lld loss %.3f rtt %.1f jitter %.1f delivered %.0f -> %d kbit/s %dx%d@%d", (long long)report.atMs,
              report.fractionLost, report.roundTripMs, report.jitterMs, report.deliveredKbps, _plan.videoKbps,
              _plan.width, _plan.height, _plan.frameRate);
}

void CallEngine::_applyPlan(const SendPlan& plan)
{
    if (!_localStream || plan == _plan)
        return;
    const SendPlan before = std::exchange(_plan, plan);
    if (plan.audioLossPercent != before.audioLossPercent && _localStream->opus)
        g_object_set(_localStream->opus, "packet-loss-percentage", std::max(plan.audioLossPercent, 1), nullptr);
    if (!_localStream->vp8)
        return;
    if (plan.videoKbps != before.videoKbps)
        g_object_set(_localStream->vp8, "target-bitrate", plan.videoKbps * 1000, nullptr);
    if (plan.width != before.width || plan.height != before.height || plan.frameRate != before.frameRate) {
        GstCaps* caps = gst_caps_from_string(sendFormat(plan).constData());
        g_object_set(_localStream->sendFormat, "caps", caps, nullptr);
        gst_caps_unref(caps);
    }
}

// --- events from GStreamer, on the UI thread ---------------------------------------------

void CallEngine::_onCandidate(int generation, int mline, const QString& candidate)
{
    if (!_streamsOpen || !_connection || _connection->generation != generation || candidate.isEmpty())
        return;
    IceCandidate event;
    event.candidate = candidate;
    event.sdpMLineIndex = mline;
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(_connection->webrtc, "local-description", &local, nullptr);
    if (local) {
        if (guint(mline) < gst_sdp_message_medias_len(local->sdp)) {
            if (const gchar* mid =
                    gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(local->sdp, guint(mline)), "mid"))
                event.sdpMid = QString::fromUtf8(mid);
        }
        gst_webrtc_session_description_free(local);
    }
    emit localIceCandidate(event);
}

void CallEngine::_onConnectionState(int generation, int state)
{
    if (!_streamsOpen || !_connection || _connection->generation != generation || _connection->rejected)
        return;
    auto next = static_cast<PeerConnectionState>(state);
    if (next == PeerConnectionState::connected)
        _onDtlsPeer(generation);
    if (_connection->rejected)
        next = PeerConnectionState::failed;
    _webrtcState = next;
    _silent = false;
    if (next == PeerConnectionState::connected) {
        // Counting starts now; packets that came before do not make the path alive.
        _connection->lastMedia.store(0);
        _connection->lateCandidates.clear();
        _pathWatch.start();
    } else {
        _pathWatch.stop();
    }
    _report(next);
}

void CallEngine::_checkPath()
{
    if (!_streamsOpen || !_connection || _webrtcState != PeerConnectionState::connected)
        return;
    if (const std::optional<SendPlan> plan = _rateControl.silence(steadyMs(), _connection->inboundLoss.load()))
        _applyPlan(*plan);
    const qint64 last = _connection->lastMedia.load();
    if (last == 0)
        return; // no media yet on this connection: nothing to judge by
    const bool silent = steadyMs() - last > _options.deadPathTimeoutMs;
    if (silent == _silent)
        return;
    _silent = silent;
    _report(silent ? PeerConnectionState::disconnected : PeerConnectionState::connected);
}

void CallEngine::_report(PeerConnectionState state)
{
    if (state == _state)
        return;
    _state = state;
    emit connectionStateChanged(state);
}

void CallEngine::_onDtlsPeer(int generation)
{
    // webrtcbin does not compare the certificate the peer presented in the DTLS handshake with
    // the fingerprints of its description; without that check anybody on the path could stand
    // in for the peer. A mismatch fails the connection and stops our media at once.
    Peer& peer = *_connection;
    if (peer.generation != generation)
        return;
    const DtlsFingerprints expected = dtlsFingerprints(peer.remoteSdp);
    bool matched = false;
    for (GstWebRTCDTLSTransport* transport : dtlsTransports(peer.webrtc)) {
        gchar* pem = nullptr;
        g_object_get(transport, "remote-certificate", &pem, nullptr);
        if (pem) {
            matched = expected.contains(certificateFingerprint(QByteArray(pem)));
            g_free(pem);
        }
        gst_object_unref(transport);
    }
    if (!matched) {
        peer.rejected = true;
        // Nothing more of ours goes to this peer; the tracks stay linked so a later peer
        // connection can take them over.
        for (GstPad* pad : peer.requestPads) {
            gst_pad_add_probe(
                pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
        }
    }
}

void CallEngine::_onRemoteTrack(int generation, const QString& kind, void* teePad)
{
    auto* pad = static_cast<GstPad*>(teePad);
    if (!_streamsOpen || !_connection || _connection->generation != generation) {
        if (pad)
            gst_object_unref(pad);
        return;
    }
    if (!_remoteKinds.contains(kind))
        _remoteKinds.append(kind);
    if (pad) {
        _remoteRenderer._setSource(_pipeline, pad);
        gst_object_unref(pad);
    }
    _remoteStream = true;
    emit remoteStreamChanged();
}

} // namespace tarvelo
