#include "client/client.h"

#include "call/call_ports.h"
#include "call/desktop_calls.h"
#include "call/media_devices.h"
#include "data/bring_up.h"
#include "async/detach.h"

#include <QFileInfo>

namespace tarvelo {

Client::Client(Identity identity_, std::unique_ptr<AppSettings> settings_, SecureStorage* storage)
    : identity(std::move(identity_)), settings(std::move(settings_)),
      identityStore(storage ? std::make_unique<IdentityStore>(*storage) : nullptr)
{
}

// Members go in reverse order of declaration: calls first, the settings last.
Client::~Client() = default;

QCoro::Task<std::unique_ptr<Client>> Client::open(const Profile& profile, SecureStorage& storage)
{
    BroughtUp brought = co_await bringUp(profile, storage);
    auto client = std::make_unique<Client>(std::move(brought.identity), std::move(brought.settings), &storage);
    QCoro::Task<void> stores = client->openStores();
    co_await std::move(stores);
    co_return client;
}

QString Client::directory() const
{
    return QFileInfo(settings->filePath()).absolutePath();
}

QCoro::Task<void> Client::openStores()
{
    const QString at = directory();
    contacts = co_await ContactBook::open(at);
    callLog = co_await CallLog::open(at);
}

void Client::createSignaling()
{
    signaling = std::make_unique<SignalingClient>(identity, settings->serverOrigin());
}

void Client::startServices()
{
    const QString origin = settings->serverOrigin();

    // 3. The connection, begun and not waited for.
    detach(signaling->connect());
    signaling->watchNetwork();

    // 4. The server's presence watch follows the contact list.
    QObject::connect(contacts.get(), &ContactBook::changed, contacts.get(), [this] { _refreshPresence(); });
    _refreshPresence();

    // 5. Update checks.
    updates = std::make_unique<UpdateChecker>(origin);
    detach(updates->start());

    // 6. Phone-book matching (nothing to match on the desktop).
    phoneBookMatch = std::make_unique<PhoneBookMatch>(*signaling);
    phoneBookMatch->startAutoMatch();

    // 7. Phone bindings the server reports.
    QObject::connect(signaling.get(), &SignalingClient::phoneBound, signaling.get(),
                     [this](const PhoneBinding& binding) { _onPhoneBound(binding); });

    // 8. The contacts vault.
    contactsSync = std::make_unique<ContactsSync>(*contacts, identity, *signaling);
    contactsSync->start();

    // 9. Identity transfer (its requests from other devices are the window's to show).
    if (identityStore)
        createTransfer();

    // 12-13. Push: the token goes to the server when it appears and after every login.
    push = std::make_unique<PushService>();
    detach(push->start());
    QObject::connect(push.get(), &PushService::tokens, signaling.get(),
                     [this](const PushToken& token) { signaling->registerPushToken(token.platform, token.token); });
    QObject::connect(signaling.get(), &SignalingClient::stateChanged, push.get(), [this](SignalingState state) {
        if (state != SignalingState::online)
            return;
        detach([](Client* client) -> QCoro::Task<> {
            if (const auto token = co_await client->push->currentToken())
                client->signaling->registerPushToken(token->platform, token->token);
        }(this));
    });
}

void Client::createTransfer()
{
    transfer = std::make_unique<IdentityTransfer>(identity, *signaling, *settings, *identityStore);
}

void Client::createDevices()
{
    devices = std::make_unique<MediaDevices>(*settings);
}

void Client::createCalls(CallController::EngineFactory engines)
{
    callPort = std::make_unique<SignalingCallPort>(*signaling);
    callPlatform = std::make_unique<DesktopCallPlatform>(devices.get());
    createCalls(*callPort, *callPlatform, std::move(engines));
}

void Client::createCalls(CallSignaling& port, CallPlatform& platform, CallController::EngineFactory engines,
                         CallTiming timing)
{
    calls = std::make_unique<CallController>(*contacts, settings->displayName(), identity, *callLog, port,
                                             std::move(engines), platform, timing);
}

void Client::_refreshPresence()
{
    QStringList addresses;
    for (const Contact& contact : contacts->all())
        addresses << contact.address;
    signaling->watchPresence(addresses);
}

void Client::_onPhoneBound(const PhoneBinding& binding)
{
    try {
        settings->setPhone(binding.phone, binding.via);
    } catch (const std::exception&) {
        // The settings could not be written: this binding stops here; the next one is handled.
        return;
    }
    detach([](PhoneBookMatch* match) -> QCoro::Task<> { co_await match->match(); }(phoneBookMatch.get()));
}

} // namespace tarvelo
