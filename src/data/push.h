#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <optional>
#include <stdexcept>

namespace tarvelo {

// A device's push token and the push platform that issued it, as the server stores them.
struct PushToken {
    QString platform;
    QString token;
};

// Push messaging for this device: publishes the push token and the self-test probes that
// arrive while the application runs. Desktop platforms have no push messaging: start() does
// nothing, no token is ever known and neither signal is emitted.
class PushService : public QObject {
    Q_OBJECT

public:
    PushService() = default;

    QCoro::Task<> start();
    QCoro::Task<std::optional<PushToken>> currentToken() const;

signals:
    // A new push token (broadcast).
    void tokens(const tarvelo::PushToken& token);
    // The nonce of a push self-test probe received while running (broadcast).
    void probes(const QString& nonce);
    void changed();

private:
    std::optional<PushToken> _token;
};

// What the system incoming-call screen is asked to show for a woken call. How it looks there
// (colours, texts, the ringtone) is the platform screen's own.
struct IncomingCallRequest {
    QString callId;
    QString callerName;
    QString appName = QStringLiteral("Tarvelo");
    QString handle = QStringLiteral("Tarvelo");
    int type = 0; // audio: a push does not say whether the call has video
    int durationMs = 90'000;
    bool accepted = false;
    QVariantMap extra; // {"ticket": ticket}
};

class PlatformUnsupported : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The platform's incoming-call screen, as the push wake-up path uses it.
class IncomingCallScreen {
public:
    virtual ~IncomingCallScreen() = default;
    virtual bool isSupported() const = 0;
    // Makes the platform pieces usable in a background run without the rest of the application.
    virtual void prepare() = 0;
    // Throws when the screen cannot be shown.
    virtual QCoro::Task<> show(IncomingCallRequest request) = 0;
};

// Desktop platforms have no system incoming-call screen: prepare() does nothing and show()
// throws PlatformUnsupported.
class DesktopIncomingCallScreen : public IncomingCallScreen {
public:
    bool isSupported() const override { return false; }
    void prepare() override {}
    QCoro::Task<> show(IncomingCallRequest request) override;
};

// Where the background handler finds its files and its screen. An empty directory means the
// data directory of the profile named by TARVELO_PROFILE; no screen means the desktop one.
struct PushHandlerContext {
    QString dataDirectory;
    IncomingCallScreen* screen = nullptr;
};

// The name shown when the caller is not in the contact list.
inline constexpr auto unknownCallerName = "Неизвестный номер";

// The entry point the push-messaging service runs for a data message while the application
// is not in the foreground: a probe is ignored; a call with a text "ticket" leaves a missed
// placeholder in the call log (errors swallowed) and raises the incoming-call screen, whose
// failure reaches the caller.
QCoro::Task<> pushBackgroundHandler(QVariantMap data, PushHandlerContext context = {});

// Raises the incoming-call screen for a woken call, named from the contacts file.
QCoro::Task<> showIncomingCall(QString callId, std::optional<QString> callerAddress, QString ticket,
                               PushHandlerContext context = {});

} // namespace tarvelo
