/*
 * Serves the secure-storage interface from a hash, with a switch that makes both operations throw
 * SecureStorageError.
 */
#include "data/secure_storage.h"

namespace tarvelo {

QCoro::Task<std::optional<QString>> MemorySecureStorage::read(const QString& key)
{
    if (failing)
        throw SecureStorageError("secure storage unavailable");
    const auto it = items.constFind(key);
    co_return it == items.constEnd() ? std::nullopt : std::optional<QString>(*it);
}

QCoro::Task<void> MemorySecureStorage::write(const QString& key, const QString& value)
{
    if (failing)
        throw SecureStorageError("secure storage unavailable");
    items.insert(key, value);
    // Counts successful writes only; storing an unchanged value counts too.
    ++writes;
    co_return;
}

} // namespace tarvelo
