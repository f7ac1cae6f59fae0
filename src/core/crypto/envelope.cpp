/*
 * Encrypts JSON objects into base64url text and opens them again, in three layers. The xchacha
 * functions wrap libsodium, AeadKey lays out header, random nonce, then ciphertext with tag, and
 * SessionCipher numbers the packets of a call. The number travels in the clear header, in the
 * authenticated data and inside the object, and opening checks all three. Each SessionCipher keeps
 * a send counter and the highest number accepted, so both calls change its state.
 */
#include "core/crypto/envelope.h"

#include "core/errors.h"
#include "core/secrets.h"

#include <sodium.h>

#include <stdexcept>

namespace tarvelo {

namespace {

void writeBigEndian(std::uint32_t n, std::uint8_t* out)
{
    out[0] = static_cast<std::uint8_t>(n >> 24);
    out[1] = static_cast<std::uint8_t>(n >> 16);
    out[2] = static_cast<std::uint8_t>(n >> 8);
    out[3] = static_cast<std::uint8_t>(n);
}

std::uint32_t readBigEndian(const std::uint8_t* in)
{
    // Each byte is widened before the shift; as a plain int, a byte of 0x80 or more shifted by 24
    // would reach the sign bit.
    return (std::uint32_t(in[0]) << 24) | (std::uint32_t(in[1]) << 16) | (std::uint32_t(in[2]) << 8) | in[3];
}

} // namespace

Bytes xchachaSeal(const Key32& key, ByteView nonce, ByteView plain, ByteView aad)
{
    ensureSodium();
    // libsodium gets only a pointer to the nonce, so a shorter one would be read past its end.
    if (nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES)
        throw std::invalid_argument("XChaCha20 nonce must be 24 bytes");
    Bytes out(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &length, nonNull(plain), plain.size(), nonNull(aad),
                                               aad.size(), nullptr, nonce.data(), key.data());
    return out;
}

std::optional<Bytes> xchachaOpen(const Key32& key, ByteView nonce, ByteView cipherAndTag, ByteView aad)
{
    ensureSodium();
    // The minimum size also keeps the subtraction below from wrapping around. A wrong size and a
    // failed tag give the same empty result.
    if (nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES
        || cipherAndTag.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES)
        return std::nullopt;
    Bytes out(cipherAndTag.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &length, nullptr, cipherAndTag.data(),
                                                   cipherAndTag.size(), nonNull(aad), aad.size(), nonce.data(),
                                                   key.data())
        != 0)
        return std::nullopt;
    return out;
}

AeadKey::AeadKey(ByteView secretKey)
{
    if (secretKey.size() != _secretKey.size())
        throw std::invalid_argument("AEAD key must be 32 bytes");
    std::copy(secretKey.begin(), secretKey.end(), _secretKey.begin());
}

AeadKey::~AeadKey()
{
    // Unlike a plain memset, this wipe is not optimized away.
    sodium_memzero(_secretKey.data(), _secretKey.size());
}

std::string AeadKey::seal(const Json& object, ByteView aad, ByteView header) const
{
    ensureSodium();
    std::string plain = object.dump();
    const WipeOnExit wipePlain(plain);
    std::uint8_t nonce[nonceLength];
    randombytes_buf(nonce, nonceLength);
    // The header is neither encrypted nor covered by the tag; a caller that needs it bound repeats
    // its content in aad, as SessionCipher does with the number.
    return b64(concat({header, nonce, xchachaSeal(_secretKey, nonce, asBytes(plain), aad)}));
}

Json AeadKey::open(std::string_view text, ByteView aad, size_t headerLength) const
{
    return openBlob(unb64(text), aad, headerLength);
}

Json AeadKey::openBlob(ByteView blob, ByteView aad, size_t headerLength) const
{
    // Must come before the subspan calls, which are undefined beyond the end of the blob.
    if (blob.size() < headerLength + nonceLength + tagLength)
        throw FormatError("Конверт короче, чем служебные поля");
    const auto nonce = blob.subspan(headerLength, nonceLength);
    auto plain = xchachaOpen(_secretKey, nonce, blob.subspan(headerLength + nonceLength), aad);
    if (!plain)
        throw AuthenticationError();
    // Declared after the plaintext, so it is destroyed first, while the bytes still exist, also
    // when the throw below is taken.
    const WipeOnExit wipePlain(*plain);
    // A parse failure yields a discarded value, which is not an object and so ends in the
    // FormatError below.
    Json object = Json::parse(plain->begin(), plain->end(), nullptr, /*allow_exceptions=*/false);
    if (!object.is_object())
        throw FormatError("Внутри конверта не объект");
    return object;
}

// Ties a packet to its call and number: opened under another call id or with a changed header
// number, it fails authentication.
Bytes SessionCipher::_aad(std::uint32_t n) const
{
    return toBytes("tarvelo-frame-v1|" + _callId + "|" + std::to_string(n));
}

std::string SessionCipher::seal(std::string_view type, const Json& payload)
{
    // The copy loop below would overwrite the type and number with fields of the same name.
    if (!payload.is_object() || payload.contains("type") || payload.contains("n"))
        throw std::invalid_argument("session payload must be an object without \"type\" and \"n\"");
    if (_sent > UINT32_MAX)
        throw std::logic_error("session packet numbers exhausted");
    // The number is spent even if sealing then throws; the receiver accepts gaps.
    const auto n = static_cast<std::uint32_t>(_sent++);

    Json object = Json::object();
    object["type"] = type;
    object["n"] = n;
    for (const auto& [name, value] : payload.items())
        object[name] = value;

    std::uint8_t header[4];
    writeBigEndian(n, header);
    return _key.seal(object, _aad(n), header);
}

Json SessionCipher::open(std::string_view text)
{
    const Bytes blob = unb64(text);
    if (blob.size() < 4)
        throw FormatError("Пакет без номера");
    const std::uint32_t n = readBigEndian(blob.data());
    // Numbers must strictly grow: after 5 and 9, a late 7 is refused. Checked before decrypting,
    // on a number not yet authenticated.
    if (static_cast<std::int64_t>(n) <= _highestSeen)
        throw FormatError("Повтор пакета: такой номер уже принимали");
    Json object = _key.openBlob(blob, _aad(n), 4);
    const auto inner = object.find("n");
    if (inner == object.end() || !inner->is_number_unsigned() || inner->get<std::uint64_t>() != n)
        throw FormatError("Номер снаружи и внутри не совпал");
    // Moved only once everything has passed, so a forged packet with a high number can't shut out
    // the genuine ones after it.
    _highestSeen = n;
    return object;
}

} // namespace tarvelo
