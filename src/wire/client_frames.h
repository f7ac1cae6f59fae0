#pragma once

// The frames the client sends: how the client builds them and how the server reads them. The
// server's readers check every member they use and throw FormatError (its text is the one the
// server answers with) for a frame that is not what its type needs.
#include "core/codec.h"
#include "core/json.h"
#include "wire/protocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvelo::wire {

// Builders.
Json authFrame(const std::string& address, const std::string& boxAddress, std::int64_t timestampMs,
               const std::string& signature);
Json pingFrame();
Json watchFrame(const std::vector<std::string>& addresses);
Json envelopeFrame(const std::string& id, const std::string& to, const std::string& kind,
                   const std::string& cipherText, const std::optional<std::string>& epk);
Json lookupFrame(const std::vector<std::string>& phones);
Json vaultGetFrame();
Json vaultPutFrame(std::int64_t version, const std::string& blob);
Json phoneRequestFrame(const std::string& phone);
Json phoneConfirmFrame(const std::string& phone, const std::string& code);
Json phoneLinkFrame(const std::string& channel);
Json phoneUnbindFrame();
Json pushTokenFrame(const std::string& platform, const std::string& token);
Json pushTestFrame();

// Readers. Sizes are in bytes of UTF-8.

// A text frame as a JSON object; nullopt for anything else.
std::optional<Json> readFrame(std::string_view text);
// The frame's type (a view into the frame); nullopt when "t" is missing or not text.
std::optional<std::string_view> typeOf(const Json& frame);

struct AuthRequest {
    std::string address;    // "idSign"
    std::string boxAddress; // "idBox"
    std::int64_t timestampMs = 0;
    Bytes signKey;          // the address decoded
    Bytes signature;
};
AuthRequest readAuth(const Json& frame);

struct EnvelopeRequest {
    std::string id;
    std::string to;
    std::string kind;
    std::string cipherText;
    std::optional<std::string> epk;
};
// The "id" of an "envelope" alone: an envelope with a usable id is answered with an "ack".
std::string readEnvelopeId(const Json& frame);
EnvelopeRequest readEnvelope(const Json& frame, size_t maxCipherBytes);

// The addresses of a "watch" frame, each once, in order; items that are not addresses are
// skipped (they can never be online).
std::vector<std::string> readWatch(const Json& frame, size_t maxKeys);
// The phone numbers of a "lookup" frame as given, each once, in order.
std::vector<std::string> readLookup(const Json& frame, size_t maxPhones);

struct VaultPut {
    std::int64_t expectedVersion = 0;
    std::string blob;
};
VaultPut readVaultPut(const Json& frame, size_t maxBlobBytes);

// The number of a "phone-request", as typed.
std::string readPhoneRequest(const Json& frame);

struct PhoneConfirm {
    std::string phone;
    std::string code;
};
PhoneConfirm readPhoneConfirm(const Json& frame);

// The channel of a "phone-link".
std::string readPhoneLink(const Json& frame);

struct PushToken {
    std::string platform;
    std::string token;
};
PushToken readPushToken(const Json& frame);

} // namespace tarvelo::wire
