#include "call/desktop_calls.h"

#include "call/call_platform.h"
#include "call/lock_screen.h"
#include "data/detach.h"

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

Json iceServersJson(const QList<IceServer>& servers)
{
    Json list = Json::array();
    for (const IceServer& server : servers) {
        Json entry = Json::object();
        Json urls = Json::array();
        for (const QString& url : server.urls)
            urls.push_back(url.toStdString());
        entry["urls"] = urls;
        if (server.username)
            entry["username"] = server.username->toStdString();
        if (server.credential)
            entry["credential"] = server.credential->toStdString();
        list.push_back(entry);
    }
    return list;
}

CallController::EngineFactory gstreamerEngines(CallEngineOptions options)
{
    return [options](const QList<IceServer>& servers) {
        return std::make_shared<CallEngine>(iceServersJson(servers), options);
    };
}

} // namespace tarvelo
