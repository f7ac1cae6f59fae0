// The cost of the cryptographic core next to the bare libsodium calls it is made of.
// Each "Bare" benchmark runs the same primitives on inputs of the same size, so
// ours / bare reads as the overhead of the codec, JSON and key handling.
#include "core/crypto/handshake.h"
#include "core/hkdf.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

using namespace tarvelo;

namespace {

// The identity is built from a fixed seed on the first call and kept in a function-local static,
// so later calls return the same keys and every run works on the same ones.
const Identity& alice()
{
    static const Identity identity = Identity::fromSeed(Bytes(32, 1));
    return identity;
}

// A seed different from alice's, so the two ends of the handshake hold different key pairs.
const Identity& bob()
{
    static const Identity identity = Identity::fromSeed(Bytes(32, 2));
    return identity;
}

// About the size of a real audio+video SDP.
const std::string& sdp()
{
    static const std::string text = [] {
        std::string s;
        // One line is 60 characters with its CR LF, so the loop stops after 50 of them, at exactly
        // 3000.
        while (s.size() < 3000)
            s += "a=candidate:1 1 UDP 2015363327 192.168.1.20 53412 typ host\r\n";
        return s;
    }();
    return text;
}

Json kibObject()
{
    Json object = Json::object();
    // The 1000 characters plus the JSON around them come to a little under 1 KiB.
    object["data"] = std::string(1000, 'x');
    return object;
}

void Handshake_Full(benchmark::State& state)
{
    for (auto _ : state) {
        // One iteration is the whole exchange: alice makes the offer, bob opens it and answers,
        // alice accepts. The result of each step feeds the next.
        const auto offer = Handshake::createOffer("call-id-1234", "Алиса", alice(), bob().peerKeys(), sdp(), true);
        const CallInvite invite = Handshake::openOffer(offer.cipherText, offer.epk(), bob());
        CallAnswer answer = Handshake::createAnswer(invite, bob(), sdp());
        // alice needs her own offer again here, so the object from createOffer has to live until
        // the answer is accepted.
        auto reply = Handshake::acceptAnswer(answer.cipherText, answer.epk, alice(), bob().peerKeys(), offer);
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(Handshake_Full);

// The primitives of one handshake: 2 key generations, 8 X25519, 6 HKDF, 4 SHA-256 of the SDP,
// 2 signatures, 2 verifications, 2 AEAD seals and 2 opens of SDP-sized messages.
void Handshake_Bare(benchmark::State& state)
{
    // The SDP plus an allowance of 300 bytes for the rest of a handshake message, 3300 bytes in
    // all.
    const size_t messageLength = sdp().size() + 300;
    const Bytes message(messageLength, 'm');
    // XChaCha20-Poly1305 appends a 16-byte tag, so the sealed buffer is 16 bytes longer than the
    // message.
    Bytes sealed(messageLength + 16), opened(messageLength);
    std::uint8_t key[32], pub[32], shared[32], nonce[24], hash[32], sig[64];
    randombytes_buf(key, 32);
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            randombytes_buf(key, 32);
            // X25519 clamps the scalar itself, so any 32 random bytes will do as a secret key.
            crypto_scalarmult_base(pub, key);
        }
        for (int i = 0; i < 8; ++i)
            benchmark::DoNotOptimize(crypto_scalarmult(shared, key, bob().boxPublic().data()));
        for (int i = 0; i < 6; ++i)
            benchmark::DoNotOptimize(hkdfSha256(shared, pub, asBytes("tarvelo-session-v1")));
        for (int i = 0; i < 4; ++i)
            crypto_hash_sha256(hash, reinterpret_cast<const std::uint8_t*>(sdp().data()), sdp().size());
        for (int i = 0; i < 2; ++i) {
            crypto_sign_detached(sig, nullptr, hash, 180, alice().signKeyPair().secretKey.data());
            benchmark::DoNotOptimize(crypto_sign_verify_detached(sig, hash, 180, alice().signPublic().data()));
        }
        for (int i = 0; i < 2; ++i) {
            // A fresh random nonce for each message belongs to the cost of sealing, so it is drawn
            // inside the timed loop.
            randombytes_buf(nonce, 24);
            crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), nullptr, message.data(), message.size(), nullptr, 0,
                                                       nullptr, nonce, key);
            // Opens what was sealed just above under the same nonce and key. Handing the return
            // code to DoNotOptimize keeps the call from being dropped.
            benchmark::DoNotOptimize(crypto_aead_xchacha20poly1305_ietf_decrypt(
                opened.data(), nullptr, nullptr, sealed.data(), sealed.size(), nullptr, 0, nonce, key));
        }
    }
}
BENCHMARK(Handshake_Bare);

void Envelope_SealOpen1KiB(benchmark::State& state)
{
    // The key object is made before the loop, so only sealing and opening are timed.
    const AeadKey key(Bytes(32, 9));
    const Json object = kibObject();
    for (auto _ : state) {
        const std::string text = key.seal(object);
        benchmark::DoNotOptimize(key.open(text));
    }
}
BENCHMARK(Envelope_SealOpen1KiB);

void Envelope_SealOpen1KiB_Bare(benchmark::State& state)
{
    // Serialised once, outside the loop: the cost of the JSON then shows only in
    // Envelope_SealOpen1KiB.
    const std::string plain = kibObject().dump();
    Bytes sealed(plain.size() + 16), opened(plain.size());
    std::uint8_t key[32], nonce[24];
    randombytes_buf(key, 32);
    for (auto _ : state) {
        randombytes_buf(nonce, 24);
        crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), nullptr, reinterpret_cast<const std::uint8_t*>(plain.data()),
                                                   plain.size(), nullptr, 0, nullptr, nonce, key);
        benchmark::DoNotOptimize(crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), nullptr, nullptr, sealed.data(),
                                                                            sealed.size(), nullptr, 0, nonce, key));
    }
}
BENCHMARK(Envelope_SealOpen1KiB_Bare);

// Shared by both session benchmarks, so they carry the same candidate.
Json icePayload()
{
    Json payload = Json::object();
    payload["candidate"] = "candidate:1 1 UDP 2015363327 192.168.1.20 53412 typ host";
    payload["sdpMid"] = "0";
    payload["sdpMLineIndex"] = 0;
    return payload;
}

void Session_PacketEachWay(benchmark::State& state)
{
    // Both ends get the same key bytes and the same call id, since each has to open what the other
    // seals.
    SessionCipher caller(AeadKey(Bytes(32, 5)), "call-id-1234");
    SessionCipher callee(AeadKey(Bytes(32, 5)), "call-id-1234");
    const Json payload = icePayload();
    for (auto _ : state) {
        benchmark::DoNotOptimize(callee.open(caller.seal("ice", payload)));
        benchmark::DoNotOptimize(caller.open(callee.seal("ice", payload)));
    }
}
BENCHMARK(Session_PacketEachWay);

void Session_PacketEachWay_Bare(benchmark::State& state)
{
    Json object = Json::object();
    object["type"] = "ice";
    // A fixed number of six digits, repeated at the end of the associated data below, so the
    // lengths stay constant over the run.
    object["n"] = 123456;
    const Json payload = icePayload();
    for (const auto& [name, value] : payload.items())
        object[name] = value;
    const std::string plain = object.dump();
    const std::string aad = "tarvelo-frame-v1|call-id-1234|123456";
    Bytes sealed(plain.size() + 16), opened(plain.size());
    std::uint8_t key[32], nonce[24];
    randombytes_buf(key, 32);
    for (auto _ : state) {
        // Two rounds, because one iteration of Session_PacketEachWay seals and opens a packet in
        // both directions.
        for (int way = 0; way < 2; ++way) {
            randombytes_buf(nonce, 24);
            // The associated data is authenticated but not encrypted. The open below has to pass
            // the same bytes, or the tag would not match.
            crypto_aead_xchacha20poly1305_ietf_encrypt(
                sealed.data(), nullptr, reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(),
                reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size(), nullptr, nonce, key);
            benchmark::DoNotOptimize(crypto_aead_xchacha20poly1305_ietf_decrypt(
                opened.data(), nullptr, nullptr, sealed.data(), sealed.size(),
                reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size(), nonce, key));
        }
    }
}
BENCHMARK(Session_PacketEachWay_Bare);

} // namespace

int main(int argc, char** argv)
{
    // libsodium has to be initialised before its other functions are used, and the bare benchmarks
    // call them directly, so this comes before anything runs.
    ensureSodium();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
