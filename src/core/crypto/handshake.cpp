#include "core/crypto/handshake.h"

#include "core/errors.h"
#include "core/hkdf.h"
#include "core/secrets.h"
#include "core/time.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tarvelo {

namespace {

// Hashing keeps the signed context short whatever the size of the SDP, and keeps any "|" in the
// SDP out of it.
std::string digest(const std::string& sdp)
{
    std::uint8_t hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(hash, reinterpret_cast<const std::uint8_t*>(sdp.data()), sdp.size());
    return b64(hash);
}

// The caller signs this text and the callee rebuilds it from its own values, so a difference in
// any field fails verification. The label differs from the answer's, so one signature cannot pass
// for the other.
std::string offerContext(const std::string& callId, ByteView ephemeralPublic, ByteView calleeSign,
                         const std::string& sdp)
{
    return "tarvelo-offer-v1|" + callId + "|" + b64(ephemeralPublic) + "|" + b64(calleeSign) + "|" + digest(sdp);
}

// Names both ephemeral keys, the answer's first, which ties the answer to the one offer it
// responds to.
std::string answerContext(const std::string& callId, ByteView answerEphemeral, ByteView offerEphemeral,
                          ByteView callerSign, const std::string& sdp)
{
    return "tarvelo-answer-v1|" + callId + "|" + b64(answerEphemeral) + "|" + b64(offerEphemeral) + "|"
        + b64(callerSign) + "|" + digest(sdp);
}

// The copy covers the whole input, so bytes must hold at most 32; ephemeralKey checks the size
// first.
Key32 toKey(const Bytes& bytes)
{
    Key32 key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// Both sides salt with the offer's ephemeral public key. AeadKey holds its own copy of the result,
// so the derived bytes can be wiped before returning.
AeadKey initKey(const Key32& shared, const Key32& offerEphemeral)
{
    Bytes key = hkdfSha256(shared, offerEphemeral, asBytes("tarvelo-init-v1"));
    AeadKey aead(key);
    sodium_memzero(key.data(), key.size());
    return aead;
}

// The key schedule, with e and f the offer's and the answer's ephemeral keys and A and B the
// caller's and the callee's box keys. The offer is sealed under DH(e, B): only the callee's box
// key opens it, and the caller's signature inside says who sent it. The session key mixes three
// exchanges, each side computing the same three from its own secrets and the other's public keys:
//   dh1 = DH(e, f)  both fresh: once the ephemeral secrets are gone, a long-term box key that
//                   leaks later does not open this call (forward secrecy);
//   dh2 = DH(e, B)  needs the callee's box key: only the real callee arrives at the session key;
//   dh3 = DH(f, A)  needs the caller's box key: only the real caller does.
// Their order is fixed by role (the caller computes DH(e, f), DH(e, B), DH(A, f)), so both ends
// feed HKDF the same bytes. A stolen ephemeral alone lets no one pose as either side (dh2, dh3).
//
// A busy reply (and a refusal) is not signed: it is sealed under that session key, which only a
// holder of the callee's box key can derive (dh2), so the key already says it comes from the
// callee; and it carries no media description for a signature to bind to the call.
CallSecrets session(const std::string& callId, const Key32& dh1, const Key32& dh2, const Key32& dh3,
                    ByteView callerSign, ByteView calleeSign)
{
    Bytes ikm = concat({dh1, dh2, dh3});
    Bytes sessionKey = hkdfSha256(ikm, asBytes(callId), asBytes("tarvelo-session-v1"));
    Bytes safetyKey = hkdfSha256(sessionKey, concat({callerSign, calleeSign}), asBytes("tarvelo-sas-v1"));
    CallSecrets secrets{SessionCipher(AeadKey(sessionKey), callId), Handshake::safetyCode(safetyKey)};
    sodium_memzero(ikm.data(), ikm.size());
    sodium_memzero(sessionKey.data(), sessionKey.size());
    sodium_memzero(safetyKey.data(), safetyKey.size());
    return secrets;
}

Key32 ephemeralKey(std::string_view epk, const char* message)
{
    Bytes bytes;
    try {
        bytes = unb64(epk);
    } catch (const FormatError&) {
        throw FormatError(message);
    }
    if (bytes.size() != 32)
        throw FormatError(message);
    return toKey(bytes);
}

// The reference points into object, so object must outlive every use of the result.
const std::string& stringMember(const Json& object, const char* name)
{
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        throw FormatError(std::string("В сообщении нет поля ") + name);
    return it->get_ref<const std::string&>();
}

void requireKey(ByteView key)
{
    if (key.size() != 32)
        throw FormatError("Ключ собеседника не 32 байта");
}

// The offer's version: 2 says the caller understands a refusal before the answer.
constexpr int offerVersion = 2;

constexpr char ringEndLabel[] = "tarvelo-ring-end-v1";

// The key of a ring end: the offer's exchange DH(e, callee box key) under its own label.
AeadKey ringEndKey(Key32 shared, const Key32& offerEphemeral)
{
    const WipeOnExit wipeShared(shared);
    Bytes key = hkdfSha256(shared, offerEphemeral, asBytes(ringEndLabel));
    AeadKey aead(key);
    sodium_memzero(key.data(), key.size());
    return aead;
}

std::string ringEndAad(const std::string& callId) { return std::string(ringEndLabel) + "|" + callId; }

std::string ringEndContext(const std::string& callId, const Key32& offerEphemeral, ByteView signer,
                           std::string_view reason)
{
    return std::string(ringEndLabel) + "|" + callId + "|" + b64(offerEphemeral) + "|" + b64(signer) + "|"
        + std::string(reason);
}

std::string sealRingEnd(const AeadKey& key, const std::string& callId, const Key32& offerEphemeral,
                        const Identity& signer, std::string_view reason)
{
    const auto signature = signer.sign(asBytes(ringEndContext(callId, offerEphemeral, signer.signPublic(), reason)));
    Json object = Json::object();
    object["type"] = "ring-end";
    object["callId"] = callId;
    object["reason"] = std::string(reason);
    object["ts"] = wallClockMs();
    object["sig"] = b64(signature);
    return key.seal(object, asBytes(ringEndAad(callId)));
}

} // namespace

std::string Handshake::safetyCode(ByteView safetyKey)
{
    if (safetyKey.size() < 4)
        throw std::invalid_argument("safety key too short");
    // Big-endian number cut to its last six decimal digits: bytes 00 12 D6 87 give 1234567, then
    // 234567, shown as "234 567". A remainder of 42 is padded to "000 042".
    const std::uint32_t number = (std::uint32_t(safetyKey[0]) << 24) | (std::uint32_t(safetyKey[1]) << 16)
        | (std::uint32_t(safetyKey[2]) << 8) | safetyKey[3];
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06u", static_cast<unsigned>(number % 1000000));
    return std::string(digits, 3) + " " + std::string(digits + 3, 3);
}

OutgoingHandshake Handshake::createOffer(const std::string& callId, const std::string& displayName,
                                         const Identity& caller, const PeerKeys& callee, const std::string& sdp,
                                         bool video)
{
    requireKey(callee.signPublic);
    OutgoingHandshake outgoing{callId, generateBoxKeyPair(), {}};
    Key32 shared = x25519(outgoing.ephemeral.secretKey, callee.boxPublic);
    const WipeOnExit wipeShared(shared);
    const AeadKey key = initKey(shared, outgoing.ephemeralPublic());
    const auto signature = caller.sign(asBytes(offerContext(callId, outgoing.ephemeralPublic(), callee.signPublic, sdp)));

    Json offer = Json::object();
    offer["v"] = offerVersion;
    offer["from"] = caller.address();
    offer["fromBox"] = caller.boxAddress();
    offer["name"] = displayName;
    offer["callId"] = callId;
    offer["sdp"] = sdp;
    offer["video"] = video;
    offer["ts"] = wallClockMs();
    offer["sig"] = b64(signature);
    outgoing.cipherText = key.seal(offer);
    return outgoing;
}

CallInvite Handshake::openOffer(std::string_view cipherText, std::string_view epk, const Identity& callee)
{
    CallInvite invite;
    invite.ephemeralPublic = ephemeralKey(epk, "Эфемерный ключ не 32 байта");
    Key32 shared = x25519(callee.boxKeyPair().secretKey, invite.ephemeralPublic);
    const WipeOnExit wipeShared(shared);
    const AeadKey key = initKey(shared, invite.ephemeralPublic);
    const Json offer = key.open(cipherText);

    invite.from = PeerKeys{unb64(stringMember(offer, "from")), unb64(stringMember(offer, "fromBox"))};
    invite.callId = stringMember(offer, "callId");
    invite.sdp = stringMember(offer, "sdp");
    const Bytes signature = unb64(stringMember(offer, "sig"));
    const std::string context = offerContext(invite.callId, invite.ephemeralPublic, callee.signPublic(), invite.sdp);
    if (!Identity::verify(asBytes(context), invite.from.signPublic, signature))
        throw FormatError("Подпись звонящего не сошлась — звонок отклонён");

    if (const auto video = offer.find("video"); video != offer.end()) {
        if (!video->is_boolean())
            throw FormatError("В сообщении нет поля video");
        invite.video = video->get<bool>();
    }
    if (const auto name = offer.find("name"); name != offer.end() && !name->is_string() && !name->is_null())
        throw FormatError("В сообщении нет поля name");
    // Not checked otherwise: an offer without a usable "v" comes from a caller of the first version.
    if (const auto version = offer.find("v"); version != offer.end() && version->is_number_integer())
        invite.version = int(std::clamp<std::int64_t>(version->get<std::int64_t>(), 1, 1000));
    requireKey(invite.from.boxPublic);
    return invite;
}

CallAnswer Handshake::createAnswer(const CallInvite& invite, const Identity& callee, const std::string& sdp)
{
    requireKey(invite.from.signPublic);
    const BoxKeyPair ephemeral = generateBoxKeyPair();
    std::array<Key32, 3> dh{x25519(ephemeral.secretKey, invite.ephemeralPublic),
                            x25519(callee.boxKeyPair().secretKey, invite.ephemeralPublic),
                            x25519(ephemeral.secretKey, invite.from.boxPublic)};
    const WipeOnExit wipeDh(dh);
    const auto& [dh1, dh2, dh3] = dh;
    CallSecrets secrets = session(invite.callId, dh1, dh2, dh3, invite.from.signPublic, callee.signPublic());

    const auto signature = callee.sign(
        asBytes(answerContext(invite.callId, ephemeral.publicKey, invite.ephemeralPublic, invite.from.signPublic, sdp)));
    Json payload = Json::object();
    payload["sdp"] = sdp;
    payload["sig"] = b64(signature);
    payload["ts"] = wallClockMs();
    std::string cipherText = secrets.cipher.seal("answer", payload);
    return CallAnswer{std::move(cipherText), b64(ephemeral.publicKey), std::move(secrets)};
}

AnswerReply Handshake::acceptAnswer(std::string_view cipherText, std::string_view epk, const Identity& caller,
                                    const PeerKeys& callee, const OutgoingHandshake& outgoing)
{
    requireKey(callee.signPublic);
    const Key32 answerEphemeral = ephemeralKey(epk, "Эфемерный ключ ответа не 32 байта");
    std::array<Key32, 3> dh{x25519(outgoing.ephemeral.secretKey, answerEphemeral),
                            x25519(outgoing.ephemeral.secretKey, callee.boxPublic),
                            x25519(caller.boxKeyPair().secretKey, answerEphemeral)};
    const WipeOnExit wipeDh(dh);
    const auto& [dh1, dh2, dh3] = dh;
    CallSecrets secrets = session(outgoing.callId, dh1, dh2, dh3, caller.signPublic(), callee.signPublic);

    const Json packet = secrets.cipher.open(cipherText);
    const std::string& type = stringMember(packet, "type");
    if (type == "busy")
        return BusyReply{};
    if (type == "bye") {
        const auto reason = packet.find("reason");
        return ByeReply{reason != packet.end() && reason->is_string() ? reason->get<std::string>() : std::string()};
    }
    if (type != "answer")
        throw FormatError("Ожидался answer");

    const std::string& sdp = stringMember(packet, "sdp");
    const Bytes signature = unb64(stringMember(packet, "sig"));
    const std::string context
        = answerContext(outgoing.callId, answerEphemeral, outgoing.ephemeralPublic(), caller.signPublic(), sdp);
    if (!Identity::verify(asBytes(context), callee.signPublic, signature))
        throw FormatError("Подпись отвечающего не сошлась — звонок прерван");
    return AcceptedAnswer{sdp, std::move(secrets)};
}

Refusal Handshake::refuse(const CallInvite& invite, const Identity& callee, std::string_view reason)
{
    CallAnswer answer = createAnswer(invite, callee, "");
    Json fields = Json::object();
    if (reason != "busy")
        fields["reason"] = std::string(reason);
    std::string cipherText = answer.secrets.cipher.seal(reason == "busy" ? "busy" : "bye", fields);
    return Refusal{std::move(cipherText), std::move(answer.epk)};
}

std::string Handshake::createRingEnd(const OutgoingHandshake& outgoing, const Identity& caller, const PeerKeys& callee,
                                     std::string_view reason)
{
    requireKey(callee.boxPublic);
    const AeadKey key = ringEndKey(x25519(outgoing.ephemeral.secretKey, callee.boxPublic), outgoing.ephemeralPublic());
    return sealRingEnd(key, outgoing.callId, outgoing.ephemeralPublic(), caller, reason);
}

std::string Handshake::createRingEnd(const CallInvite& invite, const Identity& callee, std::string_view reason)
{
    const AeadKey key = ringEndKey(x25519(callee.boxKeyPair().secretKey, invite.ephemeralPublic), invite.ephemeralPublic);
    return sealRingEnd(key, invite.callId, invite.ephemeralPublic, callee, reason);
}

std::string Handshake::openRingEnd(std::string_view cipherText, const CallInvite& invite, const Identity& callee,
                                   ByteView senderSignPublic)
{
    requireKey(senderSignPublic);
    const AeadKey key = ringEndKey(x25519(callee.boxKeyPair().secretKey, invite.ephemeralPublic), invite.ephemeralPublic);
    const Json object = key.open(cipherText, asBytes(ringEndAad(invite.callId)));
    if (stringMember(object, "type") != "ring-end" || stringMember(object, "callId") != invite.callId)
        throw FormatError("Конец вызова не для этого звонка");
    const std::string& reason = stringMember(object, "reason");
    const Bytes signature = unb64(stringMember(object, "sig"));
    if (!Identity::verify(asBytes(ringEndContext(invite.callId, invite.ephemeralPublic, senderSignPublic, reason)),
                          senderSignPublic, signature))
        throw FormatError("Подпись конца вызова не сошлась");
    return reason;
}

} // namespace tarvelo
