#pragma once

#include "core/codec.h"

#include <array>
#include <string>

namespace tarvelo {

using Key32 = std::array<std::uint8_t, 32>;

// n bytes, each drawn separately as a uniform integer in 0..255 from the secure random source.
Bytes randomBytes(size_t n);

// Calls sodium_init once; every entry point of the core calls it before using libsodium.
void ensureSodium();

// The key pairs wipe their secret halves when they go.
struct SignKeyPair {
    Key32 publicKey{};
    std::array<std::uint8_t, 64> secretKey{}; // libsodium form: seed followed by the public key
    ~SignKeyPair();
};

struct BoxKeyPair {
    Key32 publicKey{};
    Key32 secretKey{};
    ~BoxKeyPair();
};

// X25519 of a private key with a public key. Throws FormatError when the peer key is not
// 32 bytes or is a low-order point (the shared secret would be all zeros).
Key32 x25519(const Key32& secretKey, ByteView peerPublic);

// The X25519 key pair of a 32-byte private key (clamped when used).
BoxKeyPair boxKeyPairFromSecret(const Key32& secretKey);

// A fresh X25519 key pair from the secure random source.
BoxKeyPair generateBoxKeyPair();

// Another party's two public keys. Lengths are checked by the operations that use them.
struct PeerKeys {
    Bytes signPublic;
    Bytes boxPublic;

    std::string address() const { return b64(signPublic); }
    bool operator==(const PeerKeys&) const = default;
};

// The device identity: one 32-byte seed and the two key pairs derived from it.
class Identity {
public:
    static constexpr size_t seedLength = 32;

    static Key32 newSeed();
    // Throws std::invalid_argument when the seed is not exactly 32 bytes.
    static Identity fromSeed(ByteView seed);
    static bool verify(ByteView message, ByteView publicKey, ByteView signature);

    Identity(const Identity&) = default;
    Identity& operator=(const Identity&) = default;
    ~Identity();

    std::array<std::uint8_t, 64> sign(ByteView message) const;

    const Key32& seed() const { return _seed; }
    const SignKeyPair& signKeyPair() const { return _sign; }
    const BoxKeyPair& boxKeyPair() const { return _box; }
    const Key32& signPublic() const { return _sign.publicKey; }
    const Key32& boxPublic() const { return _box.publicKey; }

    std::string address() const { return b64(_sign.publicKey); }
    std::string boxAddress() const { return b64(_box.publicKey); }
    std::string humanFingerprint() const { return keyFingerprint(_sign.publicKey); }
    PeerKeys peerKeys() const;

private:
    Identity() = default;

    Key32 _seed{};
    SignKeyPair _sign;
    BoxKeyPair _box;
};

} // namespace tarvelo
