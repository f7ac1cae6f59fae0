/*
 * Carries a push data message to the incoming-call screen. The handler drops probes, prepares the
 * screen, notes the call on disk and passes its context on to showIncomingCall, which looks up the
 * caller's name and awaits the screen.
 */
#include "data/push.h"

#include "data/call_log.h"
#include "data/contacts.h"
#include "data/profile.h"

namespace tarvelo {

namespace {

std::optional<QString> textValue(const QVariantMap& data, const char* key)
{
    const auto it = data.constFind(QString::fromLatin1(key));
    // No conversion: a ticket sent as a number counts as absent, and the handler then ends without
    // a call.
    if (it == data.constEnd() || it->typeId() != QMetaType::QString)
        return std::nullopt;
    return it->toString();
}

QString dataDirectoryOf(const PushHandlerContext& context)
{
    if (!context.dataDirectory.isEmpty())
        return context.dataDirectory;
    return Profile(qEnvironmentVariable("TARVELO_PROFILE")).dataDirectory();
}

IncomingCallScreen& screenOf(const PushHandlerContext& context)
{
    static DesktopIncomingCallScreen desktop;
    return context.screen ? *context.screen : desktop;
}

} // namespace

QCoro::Task<> PushService::start()
{
    // No push messaging on the desktop.
    co_return;
}

QCoro::Task<std::optional<PushToken>> PushService::currentToken() const
{
    co_return _token;
}

QCoro::Task<> DesktopIncomingCallScreen::show(IncomingCallRequest)
{
    throw PlatformUnsupported("the system incoming-call screen does not exist on the desktop");
    // Makes this function a coroutine, so the exception reaches whoever awaits the task instead of
    // leaving the call itself.
    co_return;
}

QCoro::Task<> pushBackgroundHandler(QVariantMap data, PushHandlerContext context)
{
    if (textValue(data, "type") == QStringLiteral("probe"))
        co_return; // a probe only matters to a running application
    // Runs before the ticket is looked at, so a message without one still prepares the screen.
    screenOf(context).prepare();
    const std::optional<QString> ticket = textValue(data, "ticket");
    if (!ticket)
        co_return;
    const std::optional<QString> caller = textValue(data, "caller");
    try {
        // Kept in the context so that showIncomingCall reuses the directory; a refused profile
        // name or a failed creation leaves it empty.
        context.dataDirectory = dataDirectoryOf(context);
    } catch (const std::exception&) {
        // Without a data directory there is no placeholder; the screen is still raised.
    }
    if (!context.dataDirectory.isEmpty())
        co_await CallLog::noteIncomingOnDisk(context.dataDirectory, *ticket, caller.value_or(QString()));
    // The ticket doubles as the call id.
    co_await showIncomingCall(*ticket, caller, *ticket, context);
}

QCoro::Task<> showIncomingCall(QString callId, std::optional<QString> callerAddress, QString ticket,
                               PushHandlerContext context)
{
    std::optional<QString> name;
    if (callerAddress) {
        try {
            name = co_await contactNameOnDisk(dataDirectoryOf(context), *callerAddress);
        } catch (const std::exception&) {
            // No data directory: the caller stays unnamed.
        }
    }
    IncomingCallRequest request;
    request.callId = callId;
    // Covers an absent address, an unknown contact and a failed directory alike.
    request.callerName = name.value_or(QString::fromUtf8(unknownCallerName));
    request.extra.insert(QStringLiteral("ticket"), ticket);
    co_await screenOf(context).show(std::move(request));
}

} // namespace tarvelo
