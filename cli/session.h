#pragma once

#include "commands.h"

#include "client/client.h"
#include "data/keychain_storage.h"

#include <QTextStream>

#include <memory>
#include <optional>

namespace tarvelo::cli {

// What a command that talks to the server needs: the profile's client (identity, settings and
// stores, loaded exactly as the application loads them) with a connection that is online.
class Session {
public:
    // Throws what bring-up throws; a connection that is not online within 15 s is an error.
    static QCoro::Task<std::unique_ptr<Session>> open(const Profile& profile, bool connect = true);

    Profile profile;
    KeychainStorage storage;
    std::unique_ptr<Client> client;

private:
    explicit Session(Profile profile);
};

QTextStream& out();
QTextStream& err();

// One line from standard input without blocking the event loop; nullopt at its end.
QCoro::Task<std::optional<QString>> readLine();
// Asks a yes/no question on the terminal; "--yes" among the arguments answers it.
QCoro::Task<bool> confirm(const QStringList& arguments, const QString& question);
// The one contact a typed name, fingerprint or address names (ContactBook::named); none, with
// the reason on standard error, when no contact or several match.
std::optional<Contact> contactNamed(const ContactBook& contacts, const QString& text);
// The value after an option ("--code 123456"), if given.
std::optional<QString> optionValue(const QStringList& arguments, const QString& option);

} // namespace tarvelo::cli
