/*
 * Prints a profile's address, box address and fingerprint, taking them from the identity that
 * bringUp() yields with the profile's keychain storage; it opens no Session, unlike the transfer
 * commands.
 */
#include "commands.h"

#include "data/bring_up.h"
#include "data/keychain_storage.h"

#include <QTextStream>

namespace tarvelo::cli {

QCoro::Task<int> whoami(const CommandContext& context)
{
    KeychainStorage storage(context.profile.keychainService());
    BroughtUp up = co_await bringUp(context.profile, storage);
    QTextStream out(stdout);
    out << "Адрес:      " << QString::fromStdString(up.identity.address()) << '\n'
        << "Box-адрес:  " << QString::fromStdString(up.identity.boxAddress()) << '\n'
        << "Отпечаток:  " << QString::fromStdString(up.identity.humanFingerprint()) << '\n';
    co_return 0;
}

} // namespace tarvelo::cli
