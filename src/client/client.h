// The services of one profile on this device, owned by one object. The application, tarvelo-cli
// and the UI test fixtures build their services through it, step by step in the order below;
// each step needs the ones before it. The object is destroyed in reverse order of creation.
#pragma once

#include "call/call_controller.h"
#include "core/crypto/identity.h"
#include "data/phone_book_match.h"
#include "data/call_log.h"
#include "data/contacts.h"
#include "data/contacts_sync.h"
#include "data/identity_store.h"
#include "data/profile.h"
#include "data/push.h"
#include "data/secure_storage.h"
#include "data/settings.h"
#include "data/signaling_client.h"
#include "data/transfer.h"
#include "data/update_checker.h"

#include <QCoroTask>

#include <memory>

namespace tarvelo {

class CallPlatform;
class MediaDevices;
class CallSignaling;

class Client {
public:
    // `storage` holds the identity's seed and must outlive the client; without it the client has
    // no identity store (and so no identity transfer).
    Client(Identity identity, std::unique_ptr<AppSettings> settings, SecureStorage* storage = nullptr);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Bring-up (the identity, then the settings) and the stores. Throws what either throws.
    static QCoro::Task<std::unique_ptr<Client>> open(const Profile& profile, SecureStorage& storage);

    // 1-2. The contact book and the call log, next to the settings.
    QCoro::Task<void> openStores();
    // 3. The connection to the settings' server, not yet begun.
    void createSignaling();
    // 4-13. What the application runs in the background, each started: the connection and the
    // network watch, the presence watch that follows the contact list, update checks,
    // phone-book matching, phone bindings the server reports, the contacts vault, identity
    // transfer, push tokens.
    void startServices();
    // Identity transfer over the signaling client (part of startServices; on its own for a
    // client that runs nothing in the background). Needs the identity store.
    void createTransfer();
    // The microphones, speakers and cameras of this machine, and the ones the settings chose.
    void createDevices();
    // Calls over the signaling client, with the desktop's sounds and hooks (the sounds on the
    // chosen speaker once the devices exist). The display name is the one set at this moment.
    void createCalls(CallController::EngineFactory engines);
    // Calls over the given parts (tests: an in-process network), which must outlive the client.
    void createCalls(CallSignaling& port, CallPlatform& platform, CallController::EngineFactory engines,
                     CallTiming timing = CallTiming());

    // The directory of this profile's files.
    QString directory() const;

    Identity identity;
    std::unique_ptr<AppSettings> settings;
    std::unique_ptr<IdentityStore> identityStore;
    std::unique_ptr<ContactBook> contacts;
    std::unique_ptr<CallLog> callLog;
    std::unique_ptr<SignalingClient> signaling;
    std::unique_ptr<UpdateChecker> updates;
    std::unique_ptr<PhoneBookMatch> phoneBookMatch;
    std::unique_ptr<ContactsSync> contactsSync;
    std::unique_ptr<IdentityTransfer> transfer;
    std::unique_ptr<PushService> push;
    std::unique_ptr<MediaDevices> devices;
    std::unique_ptr<CallSignaling> callPort;
    std::unique_ptr<CallPlatform> callPlatform;
    std::unique_ptr<CallController> calls;

private:
    void _refreshPresence();
    void _onPhoneBound(const PhoneBinding& binding);
};

} // namespace tarvelo
