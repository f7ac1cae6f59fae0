/*
 * Turns the one stored text item into an Identity and back. A first run and later runs both end in
 * Identity::fromSeed, so the same seed yields its keys by the same path.
 */
#include "data/identity_store.h"

#include "core/secrets.h"

namespace tarvelo {

QCoro::Task<Identity> IdentityStore::loadOrCreate()
{
    const QString key = QString::fromLatin1(itemKey);
    const std::optional<QString> stored = co_await _storage.read(key);
    if (stored) {
        Bytes seed = unb64(stored->toStdString());
        const WipeOnExit wipeSeed(seed); // also when the seed is refused
        co_return Identity::fromSeed(seed);
    }
    Key32 seed = Identity::newSeed();
    const WipeOnExit wipeSeed(seed);
    // Awaited before the identity is handed out, so a failed write throws instead of returning one
    // the next start could not load.
    co_await _storage.write(key, QString::fromStdString(b64(seed)));
    co_return Identity::fromSeed(seed);
}

QCoro::Task<void> IdentityStore::replace(Bytes seed)
{
    if (seed.size() != Identity::seedLength)
        throw std::invalid_argument("seed личности должен быть ровно 32 байта");
    co_await _storage.write(QString::fromLatin1(itemKey), QString::fromStdString(b64(seed)));
    sodium_memzero(seed.data(), seed.size());
}

} // namespace tarvelo
