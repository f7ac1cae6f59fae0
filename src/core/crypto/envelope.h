#pragma once

#include "core/codec.h"
#include "core/crypto/identity.h"
#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelo {

// XChaCha20-Poly1305 (IETF): ciphertext followed by the 16-byte tag; nullopt when the tag fails.
Bytes xchachaSeal(const Key32& key, ByteView nonce, ByteView plain, ByteView aad);
std::optional<Bytes> xchachaOpen(const Key32& key, ByteView nonce, ByteView cipherAndTag, ByteView aad);

// Seals JSON objects with XChaCha20-Poly1305 under one 32-byte key.
// Blob: header (clear, not authenticated unless repeated in aad) | nonce (24) | ciphertext | tag (16).
class AeadKey {
public:
    static constexpr size_t nonceLength = 24;
    static constexpr size_t tagLength = 16;

    explicit AeadKey(const Key32& secretKey) : _secretKey(secretKey) {}
    // Throws std::invalid_argument unless the key is 32 bytes.
    explicit AeadKey(ByteView secretKey);
    AeadKey(const AeadKey&) = default;
    AeadKey& operator=(const AeadKey&) = default;
    ~AeadKey();

    std::string seal(const Json& object, ByteView aad = {}, ByteView header = {}) const;
    // Throws FormatError for malformed input and AuthenticationError when the tag does not verify.
    Json open(std::string_view text, ByteView aad = {}, size_t headerLength = 0) const;
    // The same for a blob that is already decoded.
    Json openBlob(ByteView blob, ByteView aad = {}, size_t headerLength = 0) const;

    const Key32& secretKey() const { return _secretKey; }

private:
    Key32 _secretKey;
};

// The numbered packets of one call. Numbers only ever go up: a packet whose number is not
// above the highest accepted one is refused, so nothing is accepted twice.
class SessionCipher {
public:
    SessionCipher(AeadKey key, std::string callId) : _key(std::move(key)), _callId(std::move(callId)) {}
    SessionCipher(SessionCipher&&) = default;
    SessionCipher& operator=(SessionCipher&&) = default;
    SessionCipher(const SessionCipher&) = delete;
    SessionCipher& operator=(const SessionCipher&) = delete;

    const std::string& callId() const { return _callId; }

    // payload must be an object without the members "type" and "n".
    std::string seal(std::string_view type, const Json& payload = Json::object());
    Json open(std::string_view text);

private:
    Bytes _aad(std::uint32_t n) const;

    AeadKey _key;
    std::string _callId;
    std::uint64_t _sent = 0;
    std::int64_t _highestSeen = -1;
};

} // namespace tarvelo
