/*
 * Each coroutine finishes without suspending, so an awaiting caller goes straight on; the speaker
 * request yields false whether on is true or false.
 */
#include "call/call_platform.h"

namespace tarvelo {

QCoro::Task<void> CallKeepAlive::start(QString peerName, bool video)
{
    Q_UNUSED(peerName);
    Q_UNUSED(video);
    co_return;
}

QCoro::Task<void> CallKeepAlive::stop()
{
    co_return;
}

QCoro::Task<bool> TelecomAudio::setSpeaker(QStringList callIds, bool on)
{
    Q_UNUSED(callIds);
    Q_UNUSED(on);
    co_return false;
}

} // namespace tarvelo
