/*
 * Turns client requests into JSON objects and, on the receiving side, turns such objects into
 * plain values after checking type, size and shape. Received text goes through readFrame first;
 * typeOf then names the frame. The readers do not look at the type themselves, so the matching one
 * must be chosen beforehand. They fetch members through member() and end in bad() on a mismatch,
 * so a missing member and a malformed one fail alike. The builders check nothing.
 */
#include "wire/client_frames.h"

#include "core/errors.h"

#include <algorithm>
#include <unordered_set>

namespace tarvelo::wire {

namespace {

constexpr size_t addressBytes = 32;
constexpr size_t signatureBytes = 64;
constexpr size_t maxIdBytes = 64;
constexpr size_t maxKindBytes = 32;
constexpr size_t maxPhoneBytes = 64;
constexpr size_t maxCodeBytes = 32;
constexpr size_t maxChannelBytes = 32;
constexpr size_t maxPlatformBytes = 32;
constexpr size_t maxPushTokenBytes = 4096;

[[noreturn]] void bad()
{
    throw FormatError(error::badFrameText);
}

const Json& member(const Json& frame, const char* key)
{
    // Static because a reference to it is returned and must outlive the call. An absent member
    // thus reads exactly like an explicit null, and the callers' type checks cover both.
    static const Json none;
    const auto it = frame.find(key);
    return it == frame.end() ? none : *it;
}

// Unpadded base64url of exactly `length` bytes.
bool isKey(const Json& value, size_t length = addressBytes)
{
    if (!value.is_string())
        return false;
    const auto& text = value.get_ref<const std::string&>();
    // Rounds length * 4 / 3 up: 32 bytes need 43 characters, 64 need 86. Comparing first keeps
    // text of any other length from being decoded, and refuses the padded form of 44 characters.
    if (text.size() != (length * 4 + 2) / 3)
        return false;
    try {
        return unb64(text).size() == length;
    } catch (const std::exception&) {
        return false;
    }
}

// Base64url as the codec writes it (and reads it: with or without "=" padding), checked without
// decoding, since a "ct" may be large and the server only relays it.
bool isBase64Url(std::string_view text)
{
    auto end = text.size();
    // Padding counts only when it completes a group of four, and at most two "=" are dropped:
    // "QQ==" leaves 2 characters. "QQ=" keeps its "=", which the alphabet check below then
    // refuses.
    if (end % 4 == 0)
        while (end > 0 && text.size() - end < 2 && text[end - 1] == '=')
            --end;
    // One character left over carries 6 bits, too few for a byte, so no encoder produces such a
    // length.
    if (end % 4 == 1)
        return false;
    return std::all_of(text.begin(), text.begin() + std::ptrdiff_t(end), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

bool isText(const Json& value, size_t minimum, size_t maximum)
{
    if (!value.is_string())
        return false;
    const auto size = value.get_ref<const std::string&>().size();
    return size >= minimum && size <= maximum;
}

// The member as text of `minimum` to `maximum` bytes.
std::string text(const Json& frame, const char* key, size_t minimum, size_t maximum)
{
    const auto& value = member(frame, key);
    if (!isText(value, minimum, maximum))
        bad();
    return value.get<std::string>();
}

// Each item once, in the order first seen.
template <typename Keep>
std::vector<std::string> distinct(const Json& items, Keep keep)
{
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& item : items) {
        // `keep` must refuse anything that is not a string, unless the caller has checked that
        // already: get_ref below throws a JSON type error, not FormatError, on other types.
        if (!keep(item))
            continue;
        const auto& value = item.get_ref<const std::string&>();
        if (seen.insert(value).second)
            out.push_back(value);
    }
    return out;
}

} // namespace

Json authFrame(const std::string& address, const std::string& boxAddress, std::int64_t timestampMs,
               const std::string& signature)
{
    return {{typeKey, type::auth}, {"idSign", address}, {"idBox", boxAddress}, {"ts", timestampMs}, {"sig", signature}};
}

Json pingFrame()
{
    return {{typeKey, type::ping}};
}

Json watchFrame(const std::vector<std::string>& addresses)
{
    return {{typeKey, type::watch}, {"keys", Json(addresses)}};
}

Json envelopeFrame(const std::string& id, const std::string& to, const std::string& kind,
                   const std::string& cipherText, const std::optional<std::string>& epk)
{
    Json frame = {{typeKey, type::envelope}, {"id", id}, {"to", to}, {"kind", kind}, {"ct", cipherText}};
    // Without a key the member is left out altogether rather than written as null; readEnvelope
    // accepts either.
    if (epk)
        frame["epk"] = *epk;
    return frame;
}

Json lookupFrame(const std::vector<std::string>& phones)
{
    return {{typeKey, type::lookup}, {"phones", Json(phones)}};
}

Json vaultGetFrame()
{
    return {{typeKey, type::vaultGet}};
}

Json vaultPutFrame(std::int64_t version, const std::string& blob)
{
    return {{typeKey, type::vaultPut}, {"version", version}, {"blob", blob}};
}

Json phoneRequestFrame(const std::string& phone)
{
    return {{typeKey, type::phoneRequest}, {"phone", phone}};
}

Json phoneConfirmFrame(const std::string& phone, const std::string& code)
{
    return {{typeKey, type::phoneConfirm}, {"phone", phone}, {"code", code}};
}

Json phoneLinkFrame(const std::string& channel)
{
    return {{typeKey, type::phoneLink}, {"channel", channel}};
}

Json phoneUnbindFrame()
{
    return {{typeKey, type::phoneUnbind}};
}

Json pushTokenFrame(const std::string& platform, const std::string& token)
{
    return {{typeKey, type::pushToken}, {"platform", platform}, {"token", token}};
}

Json pushTestFrame()
{
    return {{typeKey, type::pushTest}};
}

std::optional<Json> readFrame(std::string_view text)
{
    // With exceptions off, malformed text yields a discarded value instead of a throw, so bad
    // input and a valid non-object such as "[1]" both end as nullopt.
    Json frame = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (frame.is_discarded() || !frame.is_object())
        return std::nullopt;
    return frame;
}

std::optional<std::string_view> typeOf(const Json& frame)
{
    const auto& type = member(frame, typeKey);
    if (!type.is_string())
        return std::nullopt;
    // get_ref avoids a temporary string, which would leave the returned view dangling. The view is
    // valid only while `frame` lives unchanged.
    return type.get_ref<const std::string&>();
}

AuthRequest readAuth(const Json& frame)
{
    const auto& idSign = member(frame, "idSign");
    const auto& idBox = member(frame, "idBox");
    const auto& ts = member(frame, "ts");
    const auto& sig = member(frame, "sig");
    // The time is checked for being an integer only, and the signature for its length; neither is
    // verified against anything here.
    if (!isKey(idSign) || !isKey(idBox) || !ts.is_number_integer() || !isKey(sig, signatureBytes))
        bad();
    auto address = idSign.get<std::string>();
    // Decoded before the return, where `address` is moved from.
    auto signKey = unb64(address);
    return {std::move(address), idBox.get<std::string>(), ts.get<std::int64_t>(), std::move(signKey),
            unb64(sig.get_ref<const std::string&>())};
}

std::string readEnvelopeId(const Json& frame)
{
    return text(frame, "id", 1, maxIdBytes);
}

EnvelopeRequest readEnvelope(const Json& frame, size_t maxCipherBytes)
{
    const auto& to = member(frame, "to");
    const auto& epk = member(frame, "epk");
    if (!isKey(to) || !(epk.is_null() || isKey(epk)))
        bad();
    EnvelopeRequest request{readEnvelopeId(frame), to.get<std::string>(), text(frame, "kind", 1, maxKindBytes),
                            text(frame, "ct", 1, maxCipherBytes), std::nullopt};
    // Runs after text() has bounded the size, so the scan of "ct" never covers more than
    // maxCipherBytes.
    if (std::find(envelopeKinds.begin(), envelopeKinds.end(), request.kind) == envelopeKinds.end()
        || !isBase64Url(request.cipherText))
        bad();
    if (!epk.is_null())
        request.epk = epk.get<std::string>();
    return request;
}

std::vector<std::string> readWatch(const Json& frame, size_t maxKeys)
{
    const auto& keys = member(frame, "keys");
    // The limit counts items as sent, before duplicates and non-addresses are dropped. An empty
    // list is accepted.
    if (!keys.is_array() || keys.size() > maxKeys)
        bad();
    return distinct(keys, [](const Json& key) { return isKey(key); });
}

std::vector<std::string> readLookup(const Json& frame, size_t maxPhones)
{
    const auto& phones = member(frame, "phones");
    // Stricter than readWatch: an empty list or a single unfit item refuses the whole frame. That
    // is why distinct() can keep everything below.
    if (!phones.is_array() || phones.empty() || phones.size() > maxPhones
        || !std::all_of(phones.begin(), phones.end(), [](const Json& p) { return isText(p, 1, maxPhoneBytes); }))
        bad();
    return distinct(phones, [](const Json&) { return true; });
}

VaultPut readVaultPut(const Json& frame, size_t maxBlobBytes)
{
    const auto& version = member(frame, "version");
    // The type test must come first, since get() throws a different exception on text or null.
    // Zero is accepted.
    if (!version.is_number_integer() || version.get<std::int64_t>() < 0)
        bad();
    return {version.get<std::int64_t>(), text(frame, "blob", 1, maxBlobBytes)};
}

std::string readPhoneRequest(const Json& frame)
{
    return text(frame, "phone", 1, maxPhoneBytes);
}

PhoneConfirm readPhoneConfirm(const Json& frame)
{
    // The code may be empty but must be present: a missing one reads as null, which is not text,
    // and is refused.
    return {text(frame, "phone", 1, maxPhoneBytes), text(frame, "code", 0, maxCodeBytes)};
}

std::string readPhoneLink(const Json& frame)
{
    return text(frame, "channel", 1, maxChannelBytes);
}

PushToken readPushToken(const Json& frame)
{
    return {text(frame, "platform", 1, maxPlatformBytes), text(frame, "token", 1, maxPushTokenBytes)};
}

} // namespace tarvelo::wire
