#pragma once

#include "call/call_media.h"
#include "call/media_devices.h"
#include "call/rate_control.h"
#include "call/screen_source.h"
#include "call/video_renderer.h"
#include "core/json.h"
#include "data/signaling_client.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct _GstElement;
struct _GstPad;

namespace tarvelo {

struct RtpCodec;

// RTP counters of the peer connection, summed over all its streams, and what the peer's
// receiver reports say of the path.
struct CallStats {
    quint64 packetsSent = 0;
    quint64 bytesSent = 0;
    quint64 packetsReceived = 0;
    quint64 bytesReceived = 0;
    // Packets of the peer's streams that never arrived, since the start.
    quint64 packetsLost = 0;
    // The peer's latest reports on our streams: the share lost (0…1, the worst stream) and the
    // round-trip time; absent before the first report.
    std::optional<double> sentFractionLost;
    std::optional<double> roundTripMs;

    // The peer's streams where they are played. Video: frames out of the decoder, and its
    // freezes by the W3C rule (a frame at least max(3 × the mean interval, the mean + 150 ms)
    // after the one before) with their total length. Audio: what the decoder had to make up
    // for packets that never came. Both: the mean time a packet waited in the jitter buffer.
    quint64 framesDecoded = 0;
    quint64 freezeCount = 0;
    double freezesMs = 0;
    double concealedAudioMs = 0;
    std::optional<double> audioJitterBufferMs;
    std::optional<double> videoJitterBufferMs;
};

// What the engine may be tuned by (tests and the relay-only policy).
struct CallEngineOptions {
    // Use only relay (TURN) candidates.
    bool relayOnly = false;
    // How long a connected call may receive nothing before it is reported "disconnected"
    // (and "connected" again when media returns). libnice alone notices a dead path only at
    // its next keep-alive check, up to half a minute later; that check still turns a path
    // that stays dead into "failed".
    int deadPathTimeoutMs = 3000;
    // Above zero: the echo bot. What the peer says is sent back to it this many milliseconds
    // later instead of the microphone, and nothing is played locally.
    int echoDelayMs = 0;
    // What the rate control starts from and may choose between, and its thresholds.
    RateLimits rate;
    RateLaw rateLaw;
    // The devices chosen in the settings, by id (empty: the system's default), and who hears of
    // a chosen one that is not plugged in when the call opens it (the default is used then).
    DeviceChoice devices;
    std::function<void(DeviceKind)> deviceMissing;
    // Who hears of a microphone or speaker that stopped working during the call (the call
    // opens it again, or the system's default when it is gone).
    std::function<void(DeviceKind)> deviceFailed;
    // Who hears of a microphone or speaker that went away during the call, the sound server
    // having moved the call's stream to its default device by itself.
    std::function<void(DeviceKind)> deviceMoved;
    // No camera to open: a video call sends voice only (and still shows the peer's picture).
    bool noCamera = false;
};

// The media half of one call: a WebRTC peer connection (GStreamer webrtcbin) with the
// microphone, the camera (video calls) and the two video renderers. It takes and returns plain
// SDP texts and candidate maps; signaling and encryption are the caller's business.
//
// Lifecycle: constructed, `start`ed once, used, `dispose`d once. Every asynchronous operation
// resumes on the thread that owns the engine (the UI thread).
//
// Its parts, each in a file of its own: the GStreamer helpers (gst_helpers), the capture and
// playout chains (local_media), the webrtcbin with its descriptions and DTLS check
// (peer_connection), the peer's tracks (remote_tracks), RTCP, statistics and the rate plan
// (rtcp_feedback); this façade's own file holds the lifecycle and the connection state.
//
// An ICE restart (`createRestartOffer`, `answerRestart`) replaces the peer connection by a fresh one that presents the same
// DTLS certificate, so the fingerprints of the call never change; microphone, camera and
// renderers stay and are re-attached to it.
class CallEngine : public CallMedia {
    Q_OBJECT
    Q_PROPERTY(tarvelo::VideoRenderer* localRenderer READ localRenderer CONSTANT)
    Q_PROPERTY(tarvelo::VideoRenderer* remoteRenderer READ remoteRenderer CONSTANT)

public:
    explicit CallEngine(QList<IceServer> iceServers, CallEngineOptions options = {}, QObject* parent = nullptr);
    // Loads GStreamer and readies what the first call would otherwise wait for, in the
    // background; once per process, before the first call (at start-up).
    static void prepare();
    ~CallEngine() override;

    // The STUN and TURN servers handed in, as the signaling client keeps them.
    const QList<IceServer> iceServers;

    VideoRenderer* localRenderer() { return &_localRenderer; }
    VideoRenderer* remoteRenderer() { return &_remoteRenderer; }

    // Initialises the renderers, creates the peer connection, captures the microphone (and the
    // camera when `video`) and adds the tracks. Capture failures propagate (std::runtime_error).
    QCoro::Task<void> start(bool video) override;
    // Offer, set as local description. Its SDP text.
    QCoro::Task<QString> createOffer() override;
    // Sets the peer's first offer, answers it, sets the answer as local description.
    // std::logic_error once a remote description was applied (a later offer is a restart).
    QCoro::Task<QString> createAnswer(QString offerSdp) override;
    QCoro::Task<void> acceptAnswer(QString answerSdp) override;
    // Restarts ICE on a fresh peer connection (same DTLS certificate) and returns its offer.
    QCoro::Task<QString> createRestartOffer() override;
    // Answers the peer's ICE restart offer on a fresh peer connection (same DTLS certificate).
    QCoro::Task<QString> answerRestart(QString offerSdp) override;
    // Adds a remote candidate map; std::invalid_argument for wrong value types.
    QCoro::Task<void> addRemoteCandidate(Json candidateMap) override;

    QCoro::Task<void> setMicrophoneEnabled(bool enabled) override;
    // Off: nothing goes out on the video track and the camera is closed; on: it opens again and
    // the picture restarts with a key frame.
    QCoro::Task<void> setCameraEnabled(bool enabled) override;
    bool sendsVideo() const override;
    // The desktop has no earpiece/loudspeaker switch: remembered, nothing to route.
    QCoro::Task<void> setSpeakerphone(bool on) override;
    QCoro::Task<void> applyDefaultAudioRoute(bool video) override;
    // Next camera (test media: next test pattern); nothing without a video track.
    QCoro::Task<void> switchCamera() override;
    // The picture keeps its own size (at most 1920 wide) and starts with a key frame. A video
    // call needs no renegotiation: the track, its SSRC and payload type stay.
    QCoro::Task<bool> startScreenShare(ScreenTarget target) override;
    // Back to the camera (or to nothing, when it is off), again from a key frame.
    QCoro::Task<void> stopScreenShare() override;
    bool sharingScreen() const override { return _screen != nullptr; }
    // Releases everything; safe after a failed start and when called twice.
    QCoro::Task<void> dispose() override;

    // RTP counters of the current peer connection (zero before start / after dispose).
    QCoro::Task<CallStats> stats();

    PeerConnectionState connectionState() const { return _state; }
    bool hasLocalStream() const;
    bool hasRemoteStream() const { return _remoteStream; }
    // Media kinds ("audio", "video") of the tracks the peer sends us on the current connection.
    QStringList remoteTrackKinds() const { return _remoteKinds; }
    bool microphoneEnabled() const { return _microphoneEnabled; }
    bool cameraEnabled() const { return _cameraEnabled; }
    // What the rate control has the tracks send now.
    SendPlan sendPlan() const { return _plan; }
    // SHA-256 fingerprint of the DTLS certificate this call presents ("sha-256 ab:…").
    QString localFingerprint() const;

signals:
    // localIceCandidate and connectionStateChanged come from CallMedia (broadcast: only to
    // current listeners).
    // The end of the two streams above, at dispose.
    void localIceCandidatesClosed();
    void connectionStatesClosed();
    void remoteStreamChanged();

private:
    struct Peer;
    struct LocalTrack;
    struct LocalStream;
    struct BusLog;
    struct ScreenShare;

    Peer& _require();
    void _watchBus();
    // Local capture: one chain per track, built by the same steps.
    void _buildMicrophone(LocalStream& stream);
    void _buildCamera(LocalStream& stream);
    LocalTrack _finishTrack(LocalStream& stream, const RtpCodec& codec, std::vector<_GstElement*> chain);
    void _addChain(LocalStream& stream, const std::vector<_GstElement*>& chain);
    void _dropStream(LocalStream& stream);
    void _releaseStreamPads(LocalStream& stream);
    // Gives the tracks the payload types of the first description and hands them to the peer
    // connection.
    QCoro::Task<void> _sendWith(std::optional<int> audioPayload, std::optional<int> videoPayload, bool offering);
    std::unique_ptr<Peer> _createPeer();
    static void _linkRemoteBranch(Peer& peer, _GstPad* pad);
    static void _watchJitterBuffer(Peer& peer, _GstElement* jitterBuffer);
    void _attachLocalTracks(Peer& peer, bool offering);
    void _replacePeer(bool offering);
    void _destroyPeer(std::unique_ptr<Peer> peer);
    void _buildPlayback();
    // Capture and playout that keep running (local_media.cpp): the devices opened with small
    // buffers, watched, and opened again when they fail; the jitter buffers' latency follows
    // the path; audio goes out only while connected.
    _GstElement* _openMicrophone();
    _GstElement* _openSpeaker();
    void _watchMicrophone(LocalStream& stream);
    void _reopenMicrophone();
    void _reopenSpeaker();
    void _onDeviceError(_GstElement* element);
    void _watchMedia();
    // Whether the sound server moved the stream of `element` off the device it was on (`on`,
    // updated) because that one went away; the user hears of it.
    void _followDevice(DeviceKind kind, _GstElement* element, QString& on);
    void _followJitter();
    void _setAudioSending(bool on);
    void _onCandidate(int generation, int mline, const QString& candidate);
    void _onConnectionState(int generation, int state);
    void _onRemoteTrack(int generation, const QString& kind, void* teePad);
    void _onDtlsPeer(int generation);
    void _checkPath();
    // Follows the far end's reports about our streams (see `_watchRtcp`).
    static void _watchRtcp(Peer& peer, _GstElement* session);
    // One report block about the stream with `ssrc`; `jitter` in its clock's units.
    void _onReportBlock(int generation, unsigned ssrc, ReportBlock block, unsigned jitter, double meanPacketBytes);
    void _applyPlan(const SendPlan& plan);
    void _planScreen(); // the shared screen's bit and frame rate from `_plan` (screen_source.cpp)
    void _addScreenTrack(LocalStream& stream);
    void _endScreenShare();
    // Whether `element` belongs to the shown screen's chain, which its error then ends.
    bool _onScreenError(_GstElement* element);
    void _watchScreen();
    void _report(PeerConnectionState state);
    QCoro::Task<void> _setDescription(Peer& peer, bool local, bool offer, const QString& sdp);
    QCoro::Task<QString> _createDescription(Peer& peer, bool offer);
    QCoro::Task<QString> _answer(QString offerSdp);

    CallEngineOptions _options;
    VideoRenderer _localRenderer;
    VideoRenderer _remoteRenderer;
    _GstElement* _pipeline = nullptr;
    std::unique_ptr<Peer> _connection;
    std::unique_ptr<LocalStream> _localStream;
    bool _remoteStream = false;
    QStringList _remoteKinds;
    QByteArray _certificate;
    PeerConnectionState _state = PeerConnectionState::initial;   // as reported to listeners
    PeerConnectionState _webrtcState = PeerConnectionState::initial; // as webrtcbin says
    bool _silent = false; // connected, but nothing has arrived for deadPathTimeoutMs
    QTimer _pathWatch;
    RateControl _rateControl;
    PathMeter _pathMeter;
    // The latest of the far end's reports on the stream the rate control follows.
    std::optional<PathReport> _lastPath;
    SendPlan _plan;
    bool _streamsOpen = true;
    bool _microphoneEnabled = true;
    bool _cameraEnabled = true;
    bool _videoCall = false; // started for video, whether or not a camera sends it
    bool _speakerphone = false;
    bool _tracksAttached = false;
    int _generation = 0;
    _GstElement* _playback = nullptr;  // remote audio: funnel ! … ! echo probe ! sink
    _GstElement* _speaker = nullptr;   // that sink
    _GstElement* _speakerFeed = nullptr; // the element before it
    QTimer _mediaWatch;
    qint64 _lastReopenMs = 0;
    // The sound server's devices the microphone's and the speaker's streams were last seen on.
    QString _microphoneOn;
    QString _speakerOn;
    int _jitterLatencyMs = 0;      // what the jitter buffers hold now
    qint64 _jitterCalmSinceMs = 0; // since when less would do (0: more is needed, or as much)
    QString _echoProbeName;
    std::shared_ptr<BusLog> _busLog;
    std::shared_ptr<ScreenShare> _screen; // while a screen is shown
};

} // namespace tarvelo

Q_DECLARE_METATYPE(tarvelo::IceCandidate)
Q_DECLARE_METATYPE(tarvelo::PeerConnectionState)
