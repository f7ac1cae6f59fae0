#include "call_wiring.h"

#include "call/call_controller.h"
#include "call/desktop_calls.h"

namespace tarvelo {

CallController* createCallController(ContactBook& contacts, QString displayName, const Identity& identity, CallLog& log,
                                     SignalingClient& signaling, MediaDevices* devices)
{
    // The call's port onto the signaling client, the desktop's sounds and hooks, and a fresh
    // GStreamer engine for every call.
    static SignalingCallPort port(signaling);
    static DesktopCallPlatform platform(devices);
    return new CallController(contacts, std::move(displayName), identity, log, port, gstreamerEngines({}, devices),
                              platform);
}

} // namespace tarvelo
