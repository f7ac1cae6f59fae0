// The call controller of the application, created in its own unit because the call ports and
// the signaling client are joined here.
#pragma once

#include <QString>

namespace tarvelo {

class CallController;
class CallLog;
class ContactBook;
class Identity;
class MediaDevices;
class SignalingClient;

// Lives until the process ends. Calls use the devices `devices` says were chosen.
CallController* createCallController(ContactBook& contacts, QString displayName, const Identity& identity, CallLog& log,
                                     SignalingClient& signaling, MediaDevices* devices = nullptr);

} // namespace tarvelo
