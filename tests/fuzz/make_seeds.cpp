// Writes the seed corpora: real outputs of Tarvelo's own writers, one directory per target.
//   make_seeds DIR
#include "core/crypto/envelope.h"
#include "core/crypto/handshake.h"
#include "data/call_log_entry.h"
#include "data/contact.h"
#include "data/invite.h"
#include "data/settings_file.h"
#include "wire/client_frames.h"
#include "wire/server_frames.h"

#include <QDir>
#include <QFile>

using namespace tarvelo;

namespace {

// Fills a directory tree with starting inputs for the fuzz targets, one file per seed() call at
// root/target/name. main takes root from its argument before the first call, because seed() builds
// every path from that shared string. text() turns the std::string results of the library's
// writers into the bytes seed() takes. The two identities, the offer and the contact made early
// are used again by later blocks, so those blocks cannot move above them.
QString root;

void seed(const char* target, const char* name, const QByteArray& content)
{
    const QString dir = root + QLatin1Char('/') + QLatin1String(target);
    // mkpath makes missing parents too and succeeds when the directory is already there, so
    // several seeds can share one target.
    QDir().mkpath(dir);
    QFile file(dir + QLatin1Char('/') + QLatin1String(name));
    // WriteOnly truncates, so a second run replaces files of the same name; files under other
    // names stay in the corpus.
    if (file.open(QIODevice::WriteOnly))
        file.write(content);
}

QByteArray text(const std::string& value)
{
    return QByteArray::fromStdString(value);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    root = QString::fromLocal8Bit(argv[1]);
    // Fixed seed bytes rather than new random ones, so both identities start from the same input
    // on every run.
    const Identity alice = Identity::fromSeed(Bytes(32, 1));
    const Identity bob = Identity::fromSeed(Bytes(32, 2));
    const PeerKeys bobKeys{unb64(bob.address()), unb64(bob.boxAddress())};

    seed("fuzz_unb64", "key", text(bob.address()));
    seed("fuzz_unb64", "padded", text(bob.address() + "="));
    // Two data characters with a single '=', where full Base64 padding would have two.
    seed("fuzz_unb64", "short", "kA=");

    Key32 key{};
    // Gives 1, 8, 15 and so on; over 32 bytes the last is 31 * 7 + 1 = 218, so no value wraps and
    // no two are equal.
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = std::uint8_t(i * 7 + 1);
    seed("fuzz_sealed", "object", text(AeadKey(key).seal(Json{{"a", 1}, {"b", "текст"}})));
    SessionCipher session(AeadKey(key), "call");
    seed("fuzz_sealed", "packet", text(session.seal("candidate", Json{{"candidate", "candidate:1 1 UDP 1 127.0.0.1 9 typ host"}})));
    seed("fuzz_sealed", "plain", R"({"type":"bye","n":0,"reason":"hangUp"})");

    // A whole exchange in its required order: Alice seals the offer to Bob's keys, Bob's identity
    // opens it, and the answer is made from the invite that comes out.
    const OutgoingHandshake offer = Handshake::createOffer("call", "Алиса", alice, bobKeys, "v=0\r\n", true);
    // One file carries both values: the epk, a newline, then the cipher text.
    seed("fuzz_handshake", "offer", text(offer.epk() + "\n" + offer.cipherText));
    const CallInvite invite = Handshake::openOffer(offer.cipherText, offer.epk(), bob);
    const CallAnswer answer = Handshake::createAnswer(invite, bob, "v=0\r\n");
    seed("fuzz_handshake", "answer", text(answer.epk + "\n" + answer.cipherText));

    const Invite link = Invite::fromIdentity(alice, QStringLiteral("Алиса Петрова"));
    seed("fuzz_invite", "link", link.toUri().toUtf8());
    seed("fuzz_invite", "https", ("https://tarvelo.example/i/" + alice.address()).c_str());
    seed("fuzz_invite", "transfer", ("tarvelo://transfer?s=" + alice.address() + "&b=" + alice.boxAddress() + "&t=token&v=1").c_str());

    // The token has the same text that the transfer target passes to packageCarriesToken.
    seed("fuzz_transfer", "package", text(Json{{"v", 1}, {"token", "token"}, {"seed", b64(Bytes(32, 1))},
                                                {"displayName", "Алиса"}, {"phone", "+79131234567"}, {"phoneVia", "code"}}.dump()));
    seed("fuzz_transfer", "request", text(Json{{"v", 1}, {"type", "request"}, {"idBox", bob.boxAddress()}}.dump()));

    Contact contact = link.toContact();
    contact.phone = QStringLiteral("+79131234567");
    // The pending keys are Bob's, so they differ from the contact's own, which came from Alice's
    // link.
    contact.pendingKey = PendingKeyChange{QString::fromStdString(bob.address()), QString::fromStdString(bob.boxAddress()),
                                          contact.addedAt};
    // The tombstone is under Bob's address and the contact under Alice's, so neither entry
    // concerns the other.
    seed("fuzz_stores", "contacts.json",
         text(Json{{"contacts", Json::array({contact.toJson()})}, {"tombstones", {{bob.address(), contact.addedAt.toIso()}}}}.dump()));
    CallLogEntry entry;
    entry.callId = QStringLiteral("call");
    entry.peerAddress = contact.address;
    entry.peerName = contact.name;
    entry.startedAt = contact.addedAt;
    entry.outcome = CallOutcome::missed;
    // 61234 ms is 1 minute 1.234 seconds, not a whole number of seconds.
    entry.duration = std::chrono::milliseconds(61234);
    // The stores target hands each input to all three readers, so every file here also exercises
    // the two readers it was not written for.
    seed("fuzz_stores", "call_log.json", writeCallLogFile({entry}));
    SettingsValues settings;
    settings.displayName = QStringLiteral("Алиса");
    settings.phone = QStringLiteral("+79131234567");
    settings.phoneVia = QStringLiteral("telegram");
    seed("fuzz_stores", "settings.json", writeSettingsFile(settings));

    seed("fuzz_phone", "international", "+79131234567");
    // The same subscriber number as above, typed with the domestic prefix 8 and punctuation.
    seed("fuzz_phone", "typed", "8 (913) 123-45-67");
    seed("fuzz_phone", "other country", "+44 20 7946 0958");

    // Frames as tarvelo-server sends them.
    const auto frame = [](const Json& json) { return text(json.dump()); };
    seed("fuzz_client_frames", "challenge", frame(wire::challengeFrame(b64(Bytes(18, 3)), "127.0.0.1:8443")));
    seed("fuzz_client_frames", "ready", frame(wire::readyFrame(false, {"telegram"}, Json::parse(
        R"([{"urls":["stun:127.0.0.1:3478"]},{"urls":["turn:127.0.0.1:3478?transport=udp"],"username":"1700000000:a","credential":"c2VjcmV0"}])"))));
    seed("fuzz_client_frames", "envelope", frame(wire::relayedEnvelopeFrame(alice.address(), "offer", offer.cipherText, offer.epk())));
    seed("fuzz_client_frames", "presence", frame(wire::presenceListFrame({alice.address()})));
    seed("fuzz_client_frames", "lookup", frame(wire::lookupResultFrame({DirectoryMatch{QStringLiteral("+79131234567"),
        QString::fromStdString(alice.address()), QString::fromStdString(alice.boxAddress())}})));
    seed("fuzz_client_frames", "ack", frame(wire::ackFrame("x1", wire::delivery::pushed)));
    seed("fuzz_client_frames", "vault-conflict", frame(wire::vaultConflictFrame(4, "c2VydmVy")));
    seed("fuzz_client_frames", "phone-bound", frame(wire::phoneBoundFrame("+79131234567", "code")));
    seed("fuzz_client_frames", "push-test-sent", frame(wire::pushTestSentFrame(0, "", "Нет устройств с push-уведомлениями")));

    // Frames as the client sends them.
    const std::int64_t ts = 1700000000000;
    // The signature covers nonce, time and origin. The nonce and origin repeat those of the
    // challenge seed, and the auth frame must carry this same ts; change them together.
    const auto signature = alice.sign(asBytes(wire::loginText(b64(Bytes(18, 3)), ts, "127.0.0.1:8443")));
    seed("fuzz_server_frames", "auth", frame(wire::authFrame(alice.address(), alice.boxAddress(), ts, b64(signature))));
    seed("fuzz_server_frames", "envelope", frame(wire::envelopeFrame("e1", bob.address(), "offer", offer.cipherText, offer.epk())));
    // The last entry is deliberately no address, so the list mixes valid and invalid members.
    seed("fuzz_server_frames", "watch", frame(wire::watchFrame({alice.address(), bob.address(), "not an address"})));
    seed("fuzz_server_frames", "lookup", frame(wire::lookupFrame({"+79131234567", "8 (913) 123-45-67"})));
    seed("fuzz_server_frames", "vault-put", frame(wire::vaultPutFrame(3, "YmxvYg")));
    seed("fuzz_server_frames", "phone-request", frame(wire::phoneRequestFrame("+79131234567")));
    seed("fuzz_server_frames", "phone-confirm", frame(wire::phoneConfirmFrame("+79131234567", " 123456 ")));
    seed("fuzz_server_frames", "phone-link", frame(wire::phoneLinkFrame("telegram")));
    seed("fuzz_server_frames", "push-token", frame(wire::pushTokenFrame("android", "token")));
    seed("fuzz_server_frames", "ping", frame(wire::pingFrame()));
    return 0;
}
