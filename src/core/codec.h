#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Unpadded base64url (RFC 4648 section 5).
std::string b64(ByteView bytes);

// Decodes base64url with or without "=" padding. Throws FormatError on anything else.
Bytes unb64(std::string_view text);

// The grouped upper-case form in which a key is shown to people:
// up to eight groups of four characters from [A-Z0-9], separated by single spaces.
std::string keyFingerprint(ByteView bytes);

// libsodium declares its pointers non-null even for empty inputs.
inline const std::uint8_t* nonNull(ByteView bytes)
{
    static const std::uint8_t empty = 0;
    return bytes.empty() ? &empty : bytes.data();
}

inline ByteView asBytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline Bytes toBytes(std::string_view text)
{
    auto view = asBytes(text);
    return {view.begin(), view.end()};
}

inline Bytes concat(std::initializer_list<ByteView> parts)
{
    Bytes out;
    for (auto part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

} // namespace tarvelo
