#include "call/desktop_calls.h"

#include "call/call_platform.h"
#include "call/lock_screen.h"
#include "call/device_check.h"
#include "call/media_devices.h"
#include "async/detach.h"

#include <QPointer>

namespace tarvelo {

void DesktopCallPlatform::_useSpeaker()
{
    // The chosen speaker when it is plugged in (the sounds fall back to the default by themselves).
    _sounds.setSpeaker(_devices ? _devices->chosen().speaker : QString());
}

void DesktopCallPlatform::startIncomingSound()
{
    _useSpeaker();
    // Sounds report their own failures; nothing here waits for them.
    detach(_sounds.startIncoming());
}

void DesktopCallPlatform::startOutgoingSound()
{
    _useSpeaker();
    detach(_sounds.startOutgoing());
}

void DesktopCallPlatform::stopSound()
{
    detach(_sounds.stop());
}

QCoro::Task<void> DesktopCallPlatform::allowOverLock()
{
    co_await LockScreen::allowOverLock();
}

QCoro::Task<void> DesktopCallPlatform::startKeepAlive(QString peerName, bool video)
{
    co_await CallKeepAlive::start(std::move(peerName), video);
}

QCoro::Task<void> DesktopCallPlatform::stopKeepAlive()
{
    co_await CallKeepAlive::stop();
}

QCoro::Task<bool> DesktopCallPlatform::setSpeaker(QStringList callIds, bool on)
{
    const bool routed = co_await TelecomAudio::setSpeaker(std::move(callIds), on);
    co_return routed;
}

CallController::EngineFactory gstreamerEngines(CallEngineOptions options, MediaDevices* devices)
{
    CallEngine::prepare();
    QPointer<MediaDevices> watched(devices);
    return [options, watched](const QList<IceServer>& servers) {
        CallEngineOptions forCall = options;
        if (watched) {
            // A camera streams to one reader at a time: the preview of the settings gives it up.
            watched->check()->setPreviewing(false);
            watched->check()->setListening(false);
            forCall.devices = watched->chosen();
            forCall.noCamera = !watched->hasCamera();
            forCall.deviceMissing = [watched](DeviceKind kind) {
                if (watched)
                    watched->reportMissing(kind);
            };
            forCall.deviceFailed = [watched](DeviceKind kind) {
                if (watched)
                    watched->reportFailed(kind);
            };
            forCall.deviceMoved = [watched](DeviceKind kind) {
                if (watched)
                    watched->reportMoved(kind);
            };
        }
        return std::make_shared<CallEngine>(servers, forCall);
    };
}

} // namespace tarvelo
