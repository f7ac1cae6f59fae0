#pragma once

#include <QString>
#include <QStringList>

#include <QCoroTask>

namespace tarvelo {

// Keeps the application running while a call is up (a foreground service on phones). The
// desktop keeps running anyway: both operations do nothing there.
class CallKeepAlive {
public:
    // The hook receives {"on": true, "peer": peerName, "video": video}.
    static QCoro::Task<void> start(QString peerName, bool video);
    static QCoro::Task<void> stop();
};

// Audio routing through the platform's telephony layer. The desktop has none: `setSpeaker`
// reports false, and the caller routes through the call engine instead.
class TelecomAudio {
public:
    static QCoro::Task<bool> setSpeaker(QStringList callIds, bool on);
};

} // namespace tarvelo
