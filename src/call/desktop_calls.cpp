#include "call/desktop_calls.h"

#include "call/call_platform.h"
#include "call/lock_screen.h"
#include "async/detach.h"

namespace tarvelo {

void DesktopCallPlatform::startIncomingSound()
{
    // Sounds report their own failures; nothing here waits for them.
    detach(_sounds.startIncoming());
}

void DesktopCallPlatform::startOutgoingSound()
{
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

CallController::EngineFactory gstreamerEngines(CallEngineOptions options)
{
    CallEngine::prepare();
    return [options](const QList<IceServer>& servers) {
        return std::make_shared<CallEngine>(servers, options);
    };
}

} // namespace tarvelo
