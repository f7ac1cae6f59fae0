/*
 * Wraps libsodium's random source, X25519 and Ed25519, and builds a device identity from one
 * 32-byte seed. fromSeed derives the signing pair from the seed directly and the box pair through
 * HKDF, so the same seed restores the same identity. Secrets are wiped from temporary buffers
 * after use and from the key structs when they are destroyed.
 */
#include "core/crypto/identity.h"

#include "core/errors.h"
#include "core/hkdf.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace tarvelo {

void ensureSodium()
{
    // A static local is initialised once even when threads race here. If the lambda throws, it
    // stays uninitialised and the next call tries again.
    static const bool ready = [] {
        if (sodium_init() < 0)
            throw std::runtime_error("libsodium could not be initialised");
        return true;
    }();
    (void)ready;
}

Bytes randomBytes(size_t n)
{
    ensureSodium();
    Bytes bytes(n);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(randombytes_uniform(256));
    return bytes;
}

Key32 x25519(const Key32& secretKey, ByteView peerPublic)
{
    ensureSodium();
    // libsodium reads 32 bytes from a bare pointer, so the length has to be checked before the
    // call.
    if (peerPublic.size() != crypto_scalarmult_BYTES)
        throw FormatError("Ключ собеседника не 32 байта");
    Key32 shared{};
    if (crypto_scalarmult(shared.data(), secretKey.data(), peerPublic.data()) != 0)
        throw FormatError("Ключ собеседника непригоден для обмена ключами");
    return shared;
}

SignKeyPair::~SignKeyPair()
{
    // sodium_memzero is used because a plain memset on a dying object may be optimised away.
    sodium_memzero(secretKey.data(), secretKey.size());
}

BoxKeyPair::~BoxKeyPair()
{
    sodium_memzero(secretKey.data(), secretKey.size());
}

BoxKeyPair boxKeyPairFromSecret(const Key32& secretKey)
{
    ensureSodium();
    BoxKeyPair pair;
    pair.secretKey = secretKey;
    crypto_scalarmult_base(pair.publicKey.data(), pair.secretKey.data());
    return pair;
}

BoxKeyPair generateBoxKeyPair()
{
    ensureSodium();
    Key32 secret{};
    randombytes_buf(secret.data(), secret.size());
    BoxKeyPair pair = boxKeyPairFromSecret(secret);
    sodium_memzero(secret.data(), secret.size());
    return pair;
}

Key32 Identity::newSeed()
{
    Bytes drawn = randomBytes(seedLength);
    Key32 seed{};
    std::copy(drawn.begin(), drawn.end(), seed.begin());
    sodium_memzero(drawn.data(), drawn.size());
    return seed;
}

Identity Identity::fromSeed(ByteView seed)
{
    if (seed.size() != seedLength)
        throw std::invalid_argument("seed личности должен быть ровно 32 байта");
    ensureSodium();

    Identity identity;
    std::copy(seed.begin(), seed.end(), identity._seed.begin());
    crypto_sign_seed_keypair(identity._sign.publicKey.data(), identity._sign.secretKey.data(), seed.data());

    // The label separates the box key from the signing key made from the same seed. Changing it
    // would give existing seeds a different box address.
    Bytes boxSeed = hkdfSha256(seed, {}, asBytes("tarvelo-box-v1"), 32);
    Key32 boxSecret{};
    std::copy(boxSeed.begin(), boxSeed.end(), boxSecret.begin());
    identity._box = boxKeyPairFromSecret(boxSecret);
    sodium_memzero(boxSeed.data(), boxSeed.size());
    sodium_memzero(boxSecret.data(), boxSecret.size());
    return identity;
}

Identity::~Identity()
{
    // The seed is a plain array with no destructor of its own, so this is the only place that
    // clears it.
    sodium_memzero(_seed.data(), _seed.size());
    sodium_memzero(_sign.secretKey.data(), _sign.secretKey.size());
    sodium_memzero(_box.secretKey.data(), _box.secretKey.size());
}

std::array<std::uint8_t, 64> Identity::sign(ByteView message) const
{
    // No ensureSodium is needed: an Identity originates in fromSeed, which has already called it.
    std::array<std::uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, nonNull(message), message.size(), _sign.secretKey.data());
    return signature;
}

bool Identity::verify(ByteView message, ByteView publicKey, ByteView signature)
{
    ensureSodium();
    // Wrong lengths count as a failed signature rather than an exception, and openOffer relies on
    // this for the sender's key.
    if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES)
        return false;
    return crypto_sign_verify_detached(signature.data(), nonNull(message), message.size(), publicKey.data()) == 0;
}

PeerKeys Identity::peerKeys() const
{
    return {Bytes(_sign.publicKey.begin(), _sign.publicKey.end()), Bytes(_box.publicKey.begin(), _box.publicKey.end())};
}

} // namespace tarvelo
