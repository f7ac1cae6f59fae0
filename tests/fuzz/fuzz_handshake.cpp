// Opening call offers and answers. The input is split at its first newline into the ephemeral
// key text and the sealed text; it is also sealed under the key a real caller would derive for
// the first part, so that the offer's members and its signature check are reached.
#include "core/crypto/envelope.h"
#include "core/crypto/handshake.h"
#include "core/errors.h"
#include "core/hkdf.h"

using namespace tarvelo;

namespace {

const Identity callee = Identity::fromSeed(Bytes(32, 2));
const Identity caller = Identity::fromSeed(Bytes(32, 1));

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
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\n');
    const std::string_view epk = input.substr(0, split);
    const std::string_view rest = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    refusedOrAccepted([&] { Handshake::openOffer(rest, epk, callee); });
    refusedOrAccepted([&] {
        const PeerKeys peer{unb64(callee.address()), unb64(callee.boxAddress())};
        const OutgoingHandshake outgoing = Handshake::createOffer("call", "A", caller, peer, "v=0", false);
        Handshake::acceptAnswer(rest, epk, caller, peer, outgoing);
    });

    // The rest as the plaintext of an offer sealed to the callee under a fixed ephemeral key.
    const BoxKeyPair ephemeral = boxKeyPairFromSecret(Key32{9});
    const Key32 shared = x25519(ephemeral.secretKey, unb64(callee.boxAddress()));
    const Bytes initKey = hkdfSha256(shared, ephemeral.publicKey, asBytes("tarvelo-init-v1"));
    const std::uint8_t nonce[AeadKey::nonceLength] = {};
    const Key32 k = [&] {
        Key32 out{};
        std::copy(initKey.begin(), initKey.end(), out.begin());
        return out;
    }();
    const std::string sealed = b64(concat({nonce, xchachaSeal(k, nonce, asBytes(rest), {})}));
    refusedOrAccepted([&] { Handshake::openOffer(sealed, b64(ephemeral.publicKey), callee); });

    // The rest as a ring end of a call to the callee: as it came, and as the plaintext sealed under
    // the key of that call's ring ends, so that its members and signature check are reached.
    CallInvite invite;
    invite.from = caller.peerKeys();
    invite.callId = "call";
    invite.ephemeralPublic = ephemeral.publicKey;
    refusedOrAccepted([&] { Handshake::openRingEnd(rest, invite, callee, caller.signPublic()); });
    const Bytes ringEndKey = hkdfSha256(shared, ephemeral.publicKey, asBytes("tarvelo-ring-end-v1"));
    Key32 r{};
    std::copy(ringEndKey.begin(), ringEndKey.end(), r.begin());
    const std::string ringEnd = b64(concat({nonce, xchachaSeal(r, nonce, asBytes(rest), asBytes("tarvelo-ring-end-v1|call"))}));
    refusedOrAccepted([&] { Handshake::openRingEnd(ringEnd, invite, callee, caller.signPublic()); });
    return 0;
}
