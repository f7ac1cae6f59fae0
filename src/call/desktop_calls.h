#pragma once

#include "call/call_controller.h"
#include "call/call_engine.h"
#include "call/call_sounds.h"

namespace tarvelo {

// The desktop's sounds and call hooks: the sounds play, the hooks do nothing.
class DesktopCallPlatform : public CallPlatform {
public:
    void startIncomingSound() override;
    void startOutgoingSound() override;
    void stopSound() override;
    QCoro::Task<void> allowOverLock() override;
    QCoro::Task<void> startKeepAlive(QString peerName, bool video) override;
    QCoro::Task<void> stopKeepAlive() override;
    QCoro::Task<bool> setSpeaker(QStringList callIds, bool on) override;

private:
    CallSounds _sounds;
};

// A fresh GStreamer engine for every call.
CallController::EngineFactory gstreamerEngines(CallEngineOptions options = {});

} // namespace tarvelo
