/*
 * Derives keys in two HMAC steps: extract condenses ikm and salt into prk, then expand chains
 * blocks from prk and info until length bytes exist.
 */
#include "core/hkdf.h"

#include <sodium.h>

#include <array>
#include <stdexcept>

namespace tarvelo {


Bytes hkdfSha256(ByteView ikm, ByteView salt, ByteView info, size_t length)
{
    constexpr size_t hashLen = crypto_auth_hmacsha256_BYTES;
    // The block counter is a single byte, so 255 blocks of 32 bytes, 8160 in all, is the limit.
    if (length > 255 * hashLen)
        throw std::invalid_argument("HKDF output too long");

    // Extract. HMAC pads a short key with zeros, so the empty salt equals HashLen zero bytes.
    std::array<std::uint8_t, hashLen> prk{};
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, nonNull(salt), salt.size());
    crypto_auth_hmacsha256_update(&state, nonNull(ikm), ikm.size());
    crypto_auth_hmacsha256_final(&state, prk.data());

    // Expand.
    Bytes okm;
    // Reserving up front avoids reallocation, which would leave key bytes in freed memory.
    okm.reserve(length);
    std::array<std::uint8_t, hashLen> block{};
    size_t blockLen = 0;
    // Each block hashes the previous one, and blockLen 0 makes the first start from nothing. A
    // length of 42 takes 32 bytes, then 10.
    for (std::uint8_t counter = 1; okm.size() < length; ++counter) {
        crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
        crypto_auth_hmacsha256_update(&state, block.data(), blockLen);
        crypto_auth_hmacsha256_update(&state, nonNull(info), info.size());
        crypto_auth_hmacsha256_update(&state, &counter, 1);
        crypto_auth_hmacsha256_final(&state, block.data());
        blockLen = hashLen;
        okm.insert(okm.end(), block.begin(), block.begin() + std::min(hashLen, length - okm.size()));
    }
    sodium_memzero(prk.data(), prk.size());
    sodium_memzero(block.data(), block.size());
    sodium_memzero(&state, sizeof state);
    return okm;
}

} // namespace tarvelo
