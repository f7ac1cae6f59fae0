#pragma once

// What a call's peer connection offers its controller. The GStreamer engine implements it;
// the controller's tests give it a fake.
#include "core/json.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <optional>

namespace tarvelo {

struct ScreenTarget; // call/screen_source.h

// The W3C RTCPeerConnectionState values, passed through unchanged ("new" is `initial` here,
// because `new` is a keyword).
enum class PeerConnectionState { initial, connecting, connected, disconnected, failed, closed };

// "new", "connecting", … as the W3C names them.
QString peerConnectionStateName(PeerConnectionState state);

// A local ICE candidate as the peer connection reports it.
struct IceCandidate {
    QString candidate;
    std::optional<QString> sdpMid;
    std::optional<int> sdpMLineIndex;

    // The candidate map {"candidate", "sdpMid", "sdpMLineIndex"}, null for what is absent.
    Json toMap() const;
    // Reads a candidate map. Throws std::invalid_argument when "candidate" or "sdpMid" is
    // present and not text, or "sdpMLineIndex" is present and not an integer (null is allowed).
    static IceCandidate fromMap(const Json& map);
};

// One call's peer connection.
class CallMedia : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    virtual QCoro::Task<void> start(bool video) = 0;
    virtual QCoro::Task<QString> createOffer() = 0;
    virtual QCoro::Task<QString> createAnswer(QString offerSdp) = 0;
    virtual QCoro::Task<void> acceptAnswer(QString answerSdp) = 0;
    virtual QCoro::Task<QString> createRestartOffer() = 0;
    // The answer to the peer's ICE restart offer, on a fresh connection (same DTLS identity).
    virtual QCoro::Task<QString> answerRestart(QString offerSdp) = 0;
    // A candidate map {"candidate", "sdpMid", "sdpMLineIndex"}; wrong value types throw
    // std::invalid_argument before anything reaches the peer connection.
    virtual QCoro::Task<void> addRemoteCandidate(Json candidateMap) = 0;
    virtual QCoro::Task<void> setMicrophoneEnabled(bool enabled) = 0;
    virtual QCoro::Task<void> setCameraEnabled(bool enabled) = 0;
    // Whether the call sends a picture at all once started (false: a video call on a machine
    // without a camera).
    virtual bool sendsVideo() const { return true; }
    virtual QCoro::Task<void> setSpeakerphone(bool on) = 0;
    virtual QCoro::Task<void> applyDefaultAudioRoute(bool video) = 0;
    virtual QCoro::Task<void> switchCamera() = 0;
    // Shows `target` on the video track in place of the camera; another target while sharing
    // replaces the first. True when the call gained a video track for it (a voice call), which
    // goes out once a new offer carries it. std::runtime_error when the screen or window cannot
    // be captured (the call goes on as it was).
    virtual QCoro::Task<bool> startScreenShare(ScreenTarget target) = 0;
    // Back to the camera (or to no picture); nothing when no screen is shown.
    virtual QCoro::Task<void> stopScreenShare() = 0;
    virtual bool sharingScreen() const = 0;
    virtual QCoro::Task<void> dispose() = 0;

signals:
    void localIceCandidate(const tarvelo::IceCandidate& candidate);
    void connectionStateChanged(tarvelo::PeerConnectionState state);
    // Sharing started or ended, also by itself (the shown window was closed, the desktop ended
    // the cast).
    void screenShareChanged();
};

} // namespace tarvelo
