/*
 * Brings a profile to the point where the program can run, and words the error when that fails. An
 * exception from either step leaves bringUp unchanged, and bringUpFailureText then picks its text
 * by the exception's dynamic type.
 */
#include "data/bring_up.h"

#include "core/errors.h"
#include "data/identity_store.h"

namespace tarvelo {

QCoro::Task<BroughtUp> bringUp(const Profile& profile, SecureStorage& storage)
{
    IdentityStore store(storage);
    Identity identity = co_await store.loadOrCreate();
    co_return BroughtUp{std::move(identity), AppSettings::open(profile.dataDirectory())};
}

QString bringUpFailureText(const std::exception& error)
{
    if (dynamic_cast<const SecureStorageError*>(&error)) {
        return QStringLiteral("Не удалось открыть защищённое хранилище ключей. Tarvelo хранит ключ личности только "
                              "там и не запустится без него. На Linux нужна служба Secret Service "
                              "(например, gnome-keyring) в сеансе D-Bus.\nПодробности: ")
            + QString::fromUtf8(error.what());
    }
    // Identity::fromSeed throws std::invalid_argument for a seed that is not 32 bytes, so that
    // type is reported as a damaged key too.
    if (dynamic_cast<const FormatError*>(&error) || dynamic_cast<const std::invalid_argument*>(&error)) {
        return QStringLiteral("Сохранённый ключ личности повреждён; он оставлен без изменений.\nПодробности: ")
            + QString::fromUtf8(error.what());
    }
    return QStringLiteral("Не удалось запустить Tarvelo: ") + QString::fromUtf8(error.what());
}

} // namespace tarvelo
