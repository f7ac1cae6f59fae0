#pragma once

#include "commands.h"

#include "core/crypto/identity.h"
#include "data/call_log.h"
#include "data/contacts.h"
#include "data/identity_vault.h"
#include "data/keychain_storage.h"
#include "data/settings.h"
#include "data/signaling_client.h"

#include <QTextStream>

#include <memory>
#include <optional>

namespace tarvelo::cli {

// What a command that talks to the server needs: the profile's identity, settings and stores
// (loaded exactly as the application loads them) and a connection that is online.
class Session {
public:
    // Throws what bring-up throws; a connection that is not online within 15 s is an error.
    static QCoro::Task<std::unique_ptr<Session>> open(const Profile& profile, bool connect = true);

    Profile profile;
    KeychainStorage storage;
    IdentityVault vault;
    Identity identity;
    std::unique_ptr<AppSettings> settings;
    std::unique_ptr<ContactBook> contacts;
    std::unique_ptr<CallLog> callLog;
    std::unique_ptr<SignalingClient> signaling;

private:
    Session(Profile profile, Identity identity);
};

QTextStream& out();
QTextStream& err();

// One line from standard input without blocking the event loop; nullopt at its end.
QCoro::Task<std::optional<QString>> readLine();
// Asks a yes/no question on the terminal; "--yes" among the arguments answers it.
QCoro::Task<bool> confirm(const QStringList& arguments, const QString& question);
// The value after an option ("--code 123456"), if given.
std::optional<QString> optionValue(const QStringList& arguments, const QString& option);

} // namespace tarvelo::cli
