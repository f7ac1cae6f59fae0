// Sealed objects and session packets, from outside and from inside: the input is opened as a
// sealed text and a session packet under a fixed key, and also sealed as the plaintext of a
// blob, so that what follows the tag check (the JSON object, the packet number) is reached.
#include "core/crypto/envelope.h"
#include "core/errors.h"

#include <sodium.h>

#include <cstring>

using namespace tarvelo;

namespace {

const Key32 key = [] {
    Key32 k{};
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = std::uint8_t(i * 7 + 1);
    return k;
}();

template <typename F>
void refusedOrAccepted(F f)
{
    try {
        f();
    } catch (const FormatError&) {
    } catch (const AuthenticationError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const AeadKey aead(key);
    refusedOrAccepted([&] { aead.open(text); });
    refusedOrAccepted([&] {
        SessionCipher cipher(AeadKey(key), "call");
        cipher.open(text);
    });

    // The input as the plaintext of a blob and of a session packet numbered by its first byte.
    const std::uint8_t nonce[AeadKey::nonceLength] = {};
    const ByteView plain(data, size);
    refusedOrAccepted([&] { aead.openBlob(concat({nonce, xchachaSeal(key, nonce, plain, {})})); });
    refusedOrAccepted([&] {
        const std::uint8_t header[4] = {0, 0, 0, size > 0 ? data[0] : std::uint8_t(0)};
        const Bytes aad = toBytes("tarvelo-frame-v1|call|" + std::to_string(header[3]));
        SessionCipher cipher(AeadKey(key), "call");
        cipher.open(b64(concat({header, nonce, xchachaSeal(key, nonce, plain, aad)})));
    });
    return 0;
}
