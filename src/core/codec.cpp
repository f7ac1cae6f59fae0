#include "core/codec.h"

#include "core/errors.h"

#include <sodium.h>

#include <algorithm>

namespace tarvelo {

std::string b64(ByteView bytes)
{
    constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), nonNull(bytes), bytes.size(), variant);
    out.resize(out.size() - 1); // the encoder writes a terminating NUL
    return out;
}

namespace {

bool isBase64UrlChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

} // namespace

Bytes unb64(std::string_view text)
{
    // The text is read as if right-padded with "=" to the next multiple of four: the "=" it
    // carries may stop short of that, but never run past it.
    const size_t padding = text.size() - std::min(text.size(), text.find_last_not_of('=') + 1);
    const std::string_view data = text.substr(0, text.size() - padding);
    const size_t paddedLength = (text.size() + 3) / 4 * 4;
    const size_t neededPadding = (4 - data.size() % 4) % 4;
    if (data.size() % 4 == 1 || paddedLength - data.size() != neededPadding)
        throw FormatError("Неверная запись base64url");
    // libsodium 1.0.18 lets some bytes above 0x7f through as digits, so the alphabet is checked here.
    for (char c : data) {
        if (!isBase64UrlChar(c))
            throw FormatError("Неверная запись base64url");
    }
    Bytes out(data.size() / 4 * 3 + 2);
    size_t length = 0;
    if (data.empty())
        return {};
    if (sodium_base642bin(out.data(), out.size(), data.data(), data.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING)
        != 0)
        throw FormatError("Неверная запись base64url");
    out.resize(length);
    return out;
}

std::string keyFingerprint(ByteView bytes)
{
    std::string chars;
    for (char c : b64(bytes)) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            chars.push_back(c);
    }
    std::string out;
    for (size_t group = 0; group < 8 && (group + 1) * 4 <= chars.size(); ++group) {
        if (group > 0)
            out.push_back(' ');
        out.append(chars, group * 4, 4);
    }
    return out;
}

} // namespace tarvelo
