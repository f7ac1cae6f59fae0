#include "call/call_engine.h"

#include "call/dtls_certificate.h"
#include "call/gst_helpers.h"
#include "call/local_media.h"
#include "call/peer_connection.h"
#include "core/time.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <gst/gst.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace tarvelo {

namespace {

constexpr auto notStarted = "Звонок ещё не начат: вызовите start()";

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

// --- the bus log: the latest error of the pipeline, for capture failures -------------------

struct CallEngine::BusLog {
    CallEngine* engine = nullptr;
    std::mutex mutex;
    QString lastError;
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
    // 2. the peer connection
    _certificate = generateDtlsCertificate();
    _pipeline = gst_pipeline_new(nullptr);
    gst_object_ref_sink(_pipeline);
    // The pipeline keeps time by the system's clock, not by a sound card's: a device that fails
    // mid-call takes its clock with it, and every clocked sink would then wait for good.
    GstClock* clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(_pipeline), clock);
    gst_object_unref(clock);
    _watchBus();
    _buildPlayback();
    _connection = _createPeer();
    if (gst_element_set_state(_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        throw std::runtime_error("cannot start the peer connection");

    // 3. capture, with the constraints of a call: echo cancellation, noise suppression and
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

    // 4. the local stream and its renderer
    _localStream = std::move(stream);
    _microphoneEnabled = true;
    _cameraEnabled = video && !_options.noCamera;
    _videoCall = video;
    if (_localStream->previewPad)
        _localRenderer._setSource(_pipeline, _localStream->previewPad);

    // 5. the tracks, audio first. They run from now on (the preview shows the camera), but
    // what they encode is held back until the first description says which payload types
    // the peer connection uses: the first buffer that reaches webrtcbin fixes the caps it
    // matches the peer's lines with. Each chain starts from its far end: a source that runs
    // before the elements after it would have its first buffer refused and stop for good
    // (seen as a camera that never sends a frame when the machine is busy).
    for (auto it = _localStream->elements.rbegin(); it != _localStream->elements.rend(); ++it)
        gst_element_sync_state_with_parent(*it);
    _mediaWatch.start();
    co_return;
}

// --- the pipeline's bus ---------------------------------------------------------------------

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
                // A sound device that fails during the call is opened again (on the engine's
                // thread, which knows which element is which).
                if (GST_IS_ELEMENT(GST_MESSAGE_SRC(message))) {
                    CallEngine* engine = log->engine;
                    std::shared_ptr<GstElement> failed(GST_ELEMENT(gst_object_ref(GST_MESSAGE_SRC(message))),
                                                       [](GstElement* e) { gst_object_unref(e); });
                    QMetaObject::invokeMethod(
                        engine, [engine, failed] { engine->_onDeviceError(failed.get()); }, Qt::QueuedConnection);
                }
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

QCoro::Task<void> CallEngine::dispose()
{
    // 1. the end of both event streams
    _pathWatch.stop();
    _mediaWatch.stop();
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
    _screen.reset();
    _localStream.reset();
    co_return;
}

// --- events from GStreamer, on the UI thread ---------------------------------------------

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
    _setAudioSending(next == PeerConnectionState::connected);
    if (next == PeerConnectionState::connected) {
        // Counting starts now; packets that came before do not make the path alive. The peer
        // sends its voice only from its own "connected" on, so the path has as long to show it
        // is alive as it has later: one cut before its first packet is noticed too.
        _connection->lastMedia.store(steadyClockMs());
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
    if (const std::optional<SendPlan> plan = _rateControl.silence(steadyClockMs(), _connection->inboundLoss.load()))
        _applyPlan(*plan);
    const qint64 last = _connection->lastMedia.load();
    if (last == 0)
        return; // no media yet on this connection: nothing to judge by
    const bool silent = steadyClockMs() - last > _options.deadPathTimeoutMs;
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

} // namespace tarvelo
