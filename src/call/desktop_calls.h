#pragma once

#include "call/call_controller.h"
#include "call/call_engine.h"
#include "call/call_sounds.h"

namespace tarvelo {

class MediaDevices;

// The desktop's sounds and call hooks: the sounds play (on the speaker chosen, when `devices`
// is given), the hooks do nothing.
class DesktopCallPlatform : public CallPlatform {
public:
    explicit DesktopCallPlatform(MediaDevices* devices = nullptr) : _devices(devices) {}

    void startIncomingSound() override;
    void startOutgoingSound() override;
    void stopSound() override;
    QCoro::Task<void> allowOverLock() override;
    QCoro::Task<void> startKeepAlive(QString peerName, bool video) override;
    QCoro::Task<void> stopKeepAlive() override;
    QCoro::Task<bool> setSpeaker(QStringList callIds, bool on) override;

private:
    void _useSpeaker();

    MediaDevices* _devices;
    CallSounds _sounds;
};

// A fresh GStreamer engine for every call; with `devices`, on the devices chosen in the settings
// at the time of the call, telling `devices` of a chosen one that is missing.
CallController::EngineFactory gstreamerEngines(CallEngineOptions options = {}, MediaDevices* devices = nullptr);

} // namespace tarvelo
