#pragma once

// What the call controller needs from the media engine, the signaling connection and the
// platform. The real implementations live in call_engine, data/signaling_client and
// call_sounds; tests give the controller fakes.
#include "data/signaling_client.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace tarvelo {

// An ICE candidate as it crosses between engine, controller and the "ice" packet.
struct CandidateMap {
    std::optional<QString> candidate;
    std::optional<QString> sdpMid;
    std::optional<int> sdpMLineIndex;
    bool operator==(const CandidateMap&) const = default;
};

// The W3C RTCPeerConnectionState values.
enum class PeerConnectionState { newState, connecting, connected, disconnected, failed, closed };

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
    virtual QCoro::Task<void> addRemoteCandidate(CandidateMap candidate) = 0;
    virtual QCoro::Task<void> setMicrophoneEnabled(bool enabled) = 0;
    virtual QCoro::Task<void> setCameraEnabled(bool enabled) = 0;
    virtual QCoro::Task<void> setSpeakerphone(bool on) = 0;
    virtual QCoro::Task<void> applyDefaultAudioRoute(bool video) = 0;
    virtual QCoro::Task<void> switchCamera() = 0;
    virtual QCoro::Task<void> dispose() = 0;

signals:
    void localIceCandidate(tarvelo::CandidateMap candidate);
    void connectionStateChanged(tarvelo::PeerConnectionState state);
};

// The part of the signaling connection a call uses.
class CallSignaling : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    virtual QCoro::Task<Delivery> send(QString cipherText, QString kind, QString to, std::optional<QString> epk,
                                       std::chrono::milliseconds timeout) = 0;
    // The server's current STUN and TURN servers.
    virtual QList<IceServer> iceServers() const = 0;

signals:
    void envelope(tarvelo::IncomingEnvelope envelope);
};

// Sounds and the platform's call hooks. On the desktop only the sounds do anything.
class CallPlatform {
public:
    virtual ~CallPlatform() = default;
    virtual void startIncomingSound() = 0;
    virtual void startOutgoingSound() = 0;
    virtual void stopSound() = 0;
    virtual QCoro::Task<void> allowOverLock() { co_return; }
    virtual QCoro::Task<void> startKeepAlive(QString peerName, bool video)
    {
        Q_UNUSED(peerName);
        Q_UNUSED(video);
        co_return;
    }
    virtual QCoro::Task<void> stopKeepAlive() { co_return; }
    // Whether the platform routed the audio itself; the desktop never does.
    virtual QCoro::Task<bool> setSpeaker(QStringList callIds, bool on)
    {
        Q_UNUSED(callIds);
        Q_UNUSED(on);
        co_return false;
    }
};

// The call's view of the real signaling client.
class SignalingCallPort : public CallSignaling {
    Q_OBJECT

public:
    explicit SignalingCallPort(SignalingClient& client);
    QCoro::Task<Delivery> send(QString cipherText, QString kind, QString to, std::optional<QString> epk,
                               std::chrono::milliseconds timeout) override;
    QList<IceServer> iceServers() const override { return _client.iceServers(); }

private:
    SignalingClient& _client;
};

} // namespace tarvelo

Q_DECLARE_METATYPE(tarvelo::CandidateMap)
