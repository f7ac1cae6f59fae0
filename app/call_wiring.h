// The call controller of the application, created in its own unit because the call ports and
// the signaling client are joined here.
#pragma once

#include <QString>

namespace tarvelo {

class CallController;
class CallLog;
class ContactBook;
class Identity;
class SignalingClient;

// The caller owns it.
CallController* createCallController(ContactBook& contacts, QString displayName, const Identity& identity, CallLog& log,
                                     SignalingClient& signaling);

} // namespace tarvelo
