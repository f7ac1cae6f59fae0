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
    // The offer's "v": from 2 on, the caller understands a refusal ("bye" before the answer).
    int version = 1;

    bool callerHearsRefusals() const { return version >= 2; }
    std::string epk() const { return b64(ephemeralPublic); }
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

// The callee ended the call before answering it: its "reason" ("declined", "noAnswer"; empty
// when the packet names none).
struct ByeReply {
    std::string reason;
};

using AnswerReply = std::variant<AcceptedAnswer, BusyReply, ByeReply>;

// A reply that ends a call without an answer, with the envelope's "epk".
struct Refusal {
    std::string cipherText;
    std::string epk;
};

// Ending a call before it is answered
// -----------------------------------
// A ringing call has no session key yet, and still each end must hear at once when the other
// gives up: a callee whose phone rings on for nobody, or a caller left calling after a refusal,
// is what people meet otherwise. Two messages close that gap, each authenticated with what the
// receiving side already holds.
//
// The callee's refusal (decline, its own ring time-out) travels like the busy reply: an answer
// built with an empty SDP and never sent, and under its session cipher one "bye" packet with
// the reason, sent as kind "session" with the answer's "epk". Only a holder of the callee's box
// key can derive that session key, so the caller trusts it as it trusts a busy reply. A caller
// that predates it would read the "bye" as a broken answer and show a bad signature, so the
// callee refuses aloud only when the offer says "v" 2 or more; to older callers it stays silent,
// as before.
//
// The ring end goes to the callee's devices: the caller's hang-up or ring time-out ("hangUp",
// "noAnswer"), and, from one device of the callee's identity to its others, that this device
// answered or declined the call ("answered", "declined"; the server hands a frame to every
// device of the recipient but the sender, an offer included). It is sent as kind "session" with
// the offer's "epk", so the receiver finds the ringing call it belongs to; a receiver that does
// not know it has no session for it and drops it, as it always dropped session packets before
// the session. Its object {"type": "ring-end", "callId", "reason", "ts", "sig"} is sealed under
// HKDF(DH(e, callee box key), salt E, "tarvelo-ring-end-v1"), with the aad
// "tarvelo-ring-end-v1|" + call id: the same exchange as the offer, so it opens with the offer's
// ephemeral key and the callee's box key, needs no session, and belongs to this offer alone.
// Both ends can derive that key, so it does not say who ended the call: the signature does.
// "sig" is Ed25519 by the sender over "tarvelo-ring-end-v1|" + call id + "|" + b64(E) + "|" +
// b64(the signer's key) + "|" + reason, checked under the key of the address the server stamped
// on the envelope (the caller's for the caller, the callee's own for its other devices). A copy
// replayed later names a call that has ended and changes nothing.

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

    // The callee's reply that ends the call unanswered: reason "busy" gives the busy packet,
    // any other a "bye" with that reason.
    static Refusal refuse(const CallInvite& invite, const Identity& callee, std::string_view reason);

    // The caller's ring end for the callee's devices, sent with the offer's epk.
    static std::string createRingEnd(const OutgoingHandshake& outgoing, const Identity& caller,
                                     const PeerKeys& callee, std::string_view reason);
    // One callee device's ring end for the identity's other devices.
    static std::string createRingEnd(const CallInvite& invite, const Identity& callee, std::string_view reason);
    // Opens a ring end of the invite's call signed by `sender` (the caller's keys, or the
    // callee's own for another of its devices); returns its reason.
    static std::string openRingEnd(std::string_view cipherText, const CallInvite& invite, const Identity& callee,
                                   ByteView senderSignPublic);

    // Exposed for tests: the six digits written as "ddd ddd" from the first four bytes of the safety key.
    static std::string safetyCode(ByteView safetyKey);
};

} // namespace tarvelo
