#pragma once

// What the call controller needs from the media engine, the signaling connection and the
// platform. The real implementations live in call_engine, data/signaling_client and
// call_sounds; tests give the controller fakes.
#include "call/call_media.h"
#include "data/signaling_client.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace tarvelo {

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

