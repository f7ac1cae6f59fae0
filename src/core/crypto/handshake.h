#pragma once

#include "core/crypto/envelope.h"
#include "core/crypto/identity.h"

#include <string>
#include <variant>

namespace tarvelo {

// What the caller keeps between its offer and the callee's answer.
struct OutgoingHandshake {
    std::string callId;
    BoxKeyPair ephemeral;
    std::string cipherText;

    const Key32& ephemeralPublic() const { return ephemeral.publicKey; }
    std::string epk() const { return b64(ephemeral.publicKey); }
};

// What the callee learns from an opened offer.
struct CallInvite {
    PeerKeys from;
    std::string callId;
    std::string sdp;
    bool video = false;
    Key32 ephemeralPublic{};
};

// What both sides hold once the handshake is complete.
struct CallSecrets {
    SessionCipher cipher;
    std::string safetyCode; // "123 456"
};

struct CallAnswer {
    std::string cipherText;
    std::string epk;
    CallSecrets secrets;
};

struct AcceptedAnswer {
    std::string sdp;
    CallSecrets secrets;
};

// The callee refused the call because it is in another call.
struct BusyReply {};

using AnswerReply = std::variant<AcceptedAnswer, BusyReply>;

// The offer/answer exchange of a call: the offer is sealed to the callee's box key and signed by
// the caller, the answer is sealed under the new session key and signed by the callee.
// Every malformed or unverifiable input throws FormatError (or AuthenticationError for a
// blob that does not open).
class Handshake {
public:
    static OutgoingHandshake createOffer(const std::string& callId, const std::string& displayName,
                                         const Identity& caller, const PeerKeys& callee, const std::string& sdp,
                                         bool video);
    static CallInvite openOffer(std::string_view cipherText, std::string_view epk, const Identity& callee);
    static CallAnswer createAnswer(const CallInvite& invite, const Identity& callee, const std::string& sdp);
    static AnswerReply acceptAnswer(std::string_view cipherText, std::string_view epk, const Identity& caller,
                                    const PeerKeys& callee, const OutgoingHandshake& outgoing);

    // Exposed for tests: the six digits written as "ddd ddd" from the first four bytes of the safety key.
    static std::string safetyCode(ByteView safetyKey);
};

} // namespace tarvelo
