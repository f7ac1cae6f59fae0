#pragma once

#include "core/crypto/identity.h"
#include "data/secure_storage.h"

namespace tarvelo {

// Keeps the identity seed, as b64 text, in one secure-storage item.
class IdentityStore {
public:
    static constexpr auto itemKey = "tarvelo.identity.seed.v1";

    explicit IdentityStore(SecureStorage& storage) : _storage(storage) {}

    // The stored identity; on first use a fresh one, stored before it is returned.
    // A damaged item or an unreachable storage throws and leaves the item as it is.
    QCoro::Task<Identity> loadOrCreate();
    // Overwrites the stored seed. Throws std::invalid_argument (and stores nothing) unless
    // the seed is 32 bytes. The running services keep their identity until the next start.
    QCoro::Task<void> replace(Bytes seed);

private:
    SecureStorage& _storage;
};

} // namespace tarvelo
