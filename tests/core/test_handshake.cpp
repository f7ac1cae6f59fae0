/*
 * Runs the call handshake in memory between identities made from fixed seeds. The caller keeps the
 * object from createOffer, because its ephemeral secret key is needed again to open the reply. The
 * callee turns the sealed offer into an invite, and from that invite come the answer, the refusal
 * or the end of ringing. Some tests also build keys and packets by hand from the key-derivation
 * labels and JSON fields, so a change made alike on both sides still fails here. Failures are told
 * apart by kind: AuthenticationError where the sealed data does not open, FormatError with an
 * exact message where the content or its signature is wrong.
 */
#include "core/crypto/handshake.h"
#include "core/errors.h"
#include "hex.h"
#include "core/hkdf.h"

#include <QRegularExpression>
#include <QTest>

#include <sodium.h>

#include <functional>

using namespace tarvelo;

namespace {

// The whole 32-byte seed is one repeated byte, so the same number gives the same identity on every
// run, and different numbers give different people.
Identity identityOf(std::uint8_t fill)
{
    Bytes seed(32, fill);
    return Identity::fromSeed(seed);
}

// Returns the message of the FormatError that the action throws, so a test can tell which check
// refused the input. Without an exception it returns a marker that equals no expected message, so
// the comparison fails visibly. Exceptions of other types pass through to the test.
QString formatErrorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const FormatError& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<no FormatError>");
}

// Derives the safety code independently of the handshake: the session key is the HKDF input and
// the two signing keys, joined in the order given, are the salt. The order matters, and the
// caller's key comes first.
std::string safetyKeyCode(const Bytes& sessionKey, ByteView first, ByteView second)
{
    return Handshake::safetyCode(hkdfSha256(sessionKey, concat({first, second}), asBytes("tarvelo-sas-v1")));
}

} // namespace

// The identities are constant and shared by all tests; each test makes its own offers, so no
// handshake state passes from one test to the next.
class HandshakeTest : public QObject {
    Q_OBJECT

    const Identity alice = identityOf(1);
    const Identity bob = identityOf(2);
    // The outsider: used wherever a key must belong to someone other than the two parties of the
    // call.
    const Identity carol = identityOf(3);

private slots:
    void bothSidesDeriveTheSameSession()
    {
        const auto offer = Handshake::createOffer("call-1", "Алиса", alice, bob.peerKeys(), "v=0 offer", true);
        // 32 bytes in base64 without padding: 30 bytes give 40 characters and the last 2 give 3
        // more, 43 in all. With padding it would be 44.
        QCOMPARE(offer.epk().size(), size_t(43));

        const CallInvite invite = Handshake::openOffer(offer.cipherText, offer.epk(), bob);
        QVERIFY(invite.from == alice.peerKeys());
        QCOMPARE(invite.callId, std::string("call-1"));
        QCOMPARE(invite.sdp, std::string("v=0 offer"));
        QVERIFY(invite.video);

        CallAnswer answer = Handshake::createAnswer(invite, bob, "v=0 answer");
        AnswerReply reply = Handshake::acceptAnswer(answer.cipherText, answer.epk, alice, bob.peerKeys(), offer);
        auto* accepted = std::get_if<AcceptedAnswer>(&reply);
        // get_if gives null when the reply is of another kind, so this check must come before the
        // pointer is used.
        QVERIFY(accepted);
        QCOMPARE(accepted->sdp, std::string("v=0 answer"));
        QCOMPARE(accepted->secrets.safetyCode, answer.secrets.safetyCode);
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{3} \\d{3}$")).match(QString::fromStdString(answer.secrets.safetyCode)).hasMatch());

        // Both ciphers share one key; the callee continues after the answer's number 0.
        const std::string fromCallee = answer.secrets.cipher.seal("ice", {{"candidate", "x"}});
        QCOMPARE(dumped(accepted->secrets.cipher.open(fromCallee)["n"]), dumped(Json(1)));
        const std::string fromCaller = accepted->secrets.cipher.seal("ice");
        // Each side numbers its own packets. The caller has sealed nothing before this one, so it
        // starts at 0 although the callee is already at 1.
        QCOMPARE(dumped(answer.secrets.cipher.open(fromCaller)["n"]), dumped(Json(0)));
    }

    void safetyCodeFollowsTheWireDerivation()
    {
        // Rebuild the session key from the caller's side and check the code and the salt order.
        const auto offer = Handshake::createOffer("call-2", "", alice, bob.peerKeys(), "s", false);
        CallAnswer answer = Handshake::createAnswer(Handshake::openOffer(offer.cipherText, offer.epk(), bob), bob, "a");
        const Bytes answerEphemeral = unb64(answer.epk);
        // Three shared secrets, in wire order: ephemeral with ephemeral, caller's ephemeral with
        // callee's box key, caller's box key with callee's ephemeral. The callee reaches the same
        // values from the opposite secret keys. They are joined before HKDF, so swapping two of
        // them gives another session key.
        const Bytes ikm = concat({x25519(offer.ephemeral.secretKey, answerEphemeral),
                                  x25519(offer.ephemeral.secretKey, bob.boxPublic()),
                                  x25519(alice.boxKeyPair().secretKey, answerEphemeral)});
        const Bytes sessionKey = hkdfSha256(ikm, asBytes("call-2"), asBytes("tarvelo-session-v1"));
        QCOMPARE(safetyKeyCode(sessionKey, alice.signPublic(), bob.signPublic()), answer.secrets.safetyCode);
        // With the callee's key first the code must come out different, which pins the order of
        // the salt.
        QVERIFY(safetyKeyCode(sessionKey, bob.signPublic(), alice.signPublic()) != answer.secrets.safetyCode);

        // The code shows only six digits of a derived value; opening the real answer proves that
        // the whole rebuilt session key is right, together with the call id given to the cipher.
        SessionCipher rebuilt(AeadKey(sessionKey), "call-2");
        QCOMPARE(dumped(rebuilt.open(answer.cipherText)["sdp"]), dumped(Json("a")));
    }

    void safetyCodeFormatting_data()
    {
        QTest::addColumn<quint32>("number");
        QTest::addColumn<QString>("code");
        QTest::newRow("zero") << 0u << QStringLiteral("000 000");
        QTest::newRow("42") << 42u << QStringLiteral("000 042");
        QTest::newRow("one million wraps") << 1000000u << QStringLiteral("000 000");
        QTest::newRow("nine digits") << 123456789u << QStringLiteral("456 789");
        QTest::newRow("largest") << 4294967295u << QStringLiteral("967 295");
    }

    // The code is the number modulo 1,000,000, padded with zeros to six digits and split in the
    // middle: 4294967295 leaves 967295, shown as "967 295".
    void safetyCodeFormatting()
    {
        QFETCH(quint32, number);
        QFETCH(QString, code);
        // Most significant byte first. 1000000 is 00 0f 42 40 and must give "000 000"; read in the
        // opposite order it would be 1078071040 and give "071 040".
        Bytes key{std::uint8_t(number >> 24), std::uint8_t(number >> 16), std::uint8_t(number >> 8), std::uint8_t(number)};
        key.resize(32, 0xee); // only the first four bytes count
        QCOMPARE(QString::fromStdString(Handshake::safetyCode(key)), code);
    }

    void offerIsForTheCalleeOnly()
    {
        const auto offer = Handshake::createOffer("c", "A", alice, bob.peerKeys(), "s", false);
        // Carol's box key leads to another key, so the offer fails to open before its content can
        // be looked at.
        QVERIFY_THROWS_EXCEPTION(AuthenticationError, Handshake::openOffer(offer.cipherText, offer.epk(), carol));

        // Sealed to Bob's box key but signed for Carol's signing key.
        const PeerKeys mixed{Bytes(carol.signPublic().begin(), carol.signPublic().end()),
                             Bytes(bob.boxPublic().begin(), bob.boxPublic().end())};
        const auto misdirected = Handshake::createOffer("c", "A", alice, mixed, "s", false);
        // Bob can open this one, since it is sealed to his box key. The signed text names Carol as
        // the callee, though, so checking it against Bob's own address fails.
        QCOMPARE(formatErrorOf([&] { Handshake::openOffer(misdirected.cipherText, misdirected.epk(), bob); }),
                 QStringLiteral("Подпись звонящего не сошлась — звонок отклонён"));
    }

    void offerFieldsAreChecked()
    {
        // An offer written member by member as the wire form says, with the optional "video" and "name" left out.
        const BoxKeyPair e = generateBoxKeyPair();
        const std::string sdp = "v=0";
        std::uint8_t hash[32];
        crypto_hash_sha256(hash, reinterpret_cast<const std::uint8_t*>(sdp.data()), sdp.size());
        // The signed text ties the call id, the ephemeral key, the callee's address and the hash
        // of the SDP together. Its label, order and separators must match what openOffer rebuilds,
        // or every signature fails.
        const std::string context = "tarvelo-offer-v1|id|" + b64(e.publicKey) + "|" + bob.address() + "|" + b64(hash);
        Json offer = Json::object();
        offer["v"] = 1;
        offer["from"] = alice.address();
        offer["fromBox"] = alice.boxAddress();
        offer["callId"] = "id";
        offer["sdp"] = sdp;
        offer["ts"] = 0;
        offer["sig"] = b64(alice.sign(asBytes(context)));
        // The sealing key comes from the ephemeral key and the callee's box key alone, with the
        // ephemeral public key as salt. The caller's identity plays no part in it and is proven by
        // the signature inside.
        const AeadKey key(hkdfSha256(x25519(e.secretKey, bob.boxPublic()), e.publicKey, asBytes("tarvelo-init-v1")));

        const CallInvite invite = Handshake::openOffer(key.seal(offer), b64(e.publicKey), bob);
        QVERIFY(!invite.video);
        QCOMPARE(invite.sdp, sdp);
        // A first-version caller is not sent refusals it cannot read; nor is one whose "v" is unusable.
        QVERIFY(!invite.callerHearsRefusals());
        // The altered copies below keep the original signature. "v" is not part of the signed
        // text, so this offer still opens and only the version is in question.
        Json unusableVersion = offer;
        unusableVersion["v"] = "2";
        QVERIFY(!Handshake::openOffer(key.seal(unusableVersion), b64(e.publicKey), bob).callerHearsRefusals());

        Json wrongType = offer;
        wrongType["video"] = "yes";
        QVERIFY_THROWS_EXCEPTION(FormatError, Handshake::openOffer(key.seal(wrongType), b64(e.publicKey), bob));
        Json missing = offer;
        missing.erase("sdp");
        QVERIFY_THROWS_EXCEPTION(FormatError, Handshake::openOffer(key.seal(missing), b64(e.publicKey), bob));
        Json otherSdp = offer;
        otherSdp["sdp"] = "v=1";
        // The SDP was changed after signing and resealed under the right key, so it opens, but its
        // hash no longer matches the signed one.
        QCOMPARE(formatErrorOf([&] { Handshake::openOffer(key.seal(otherSdp), b64(e.publicKey), bob); }),
                 QStringLiteral("Подпись звонящего не сошлась — звонок отклонён"));
    }

    void ephemeralKeysMustBe32Bytes()
    {
        const auto offer = Handshake::createOffer("c", "A", alice, bob.peerKeys(), "s", false);
        // The ciphertext is a good one, so the refusal can come only from the key, here one byte
        // short.
        QCOMPARE(formatErrorOf([&] { Handshake::openOffer(offer.cipherText, b64(Bytes(31, 1)), bob); }),
                 QStringLiteral("Эфемерный ключ не 32 байта"));
        // Text that is not base64 at all is reported with the same message as a key of the wrong
        // length.
        QCOMPARE(formatErrorOf([&] { Handshake::openOffer(offer.cipherText, "@@", bob); }),
                 QStringLiteral("Эфемерный ключ не 32 байта"));
        CallAnswer answer = Handshake::createAnswer(Handshake::openOffer(offer.cipherText, offer.epk(), bob), bob, "a");
        QCOMPARE(formatErrorOf([&] { Handshake::acceptAnswer(answer.cipherText, b64(Bytes(33, 1)), alice, bob.peerKeys(), offer); }),
                 QStringLiteral("Эфемерный ключ ответа не 32 байта"));
    }

    void busyAndUnexpectedReplies()
    {
        const auto offer = Handshake::createOffer("c", "A", alice, bob.peerKeys(), "s", false);
        const CallInvite invite = Handshake::openOffer(offer.cipherText, offer.epk(), bob);

        // A busy reply: an answer with an empty SDP, then a "busy" packet (number 1) under its cipher.
        CallAnswer busy = Handshake::createAnswer(invite, bob, "");
        const std::string busyPacket = busy.secrets.cipher.seal("busy");
        // The answer packet, number 0, is never handed over, so acceptAnswer has to take a packet
        // numbered 1 as the first it sees. The packet must travel with the ephemeral key of the
        // answer whose cipher sealed it.
        QVERIFY(std::holds_alternative<BusyReply>(Handshake::acceptAnswer(busyPacket, busy.epk, alice, bob.peerKeys(), offer)));

        CallAnswer other = Handshake::createAnswer(invite, bob, "");
        const std::string icePacket = other.secrets.cipher.seal("ice");
        // This packet opens under the right key, but its type is neither an answer nor a refusal.
        QCOMPARE(formatErrorOf([&] { Handshake::acceptAnswer(icePacket, other.epk, alice, bob.peerKeys(), offer); }),
                 QStringLiteral("Ожидался answer"));

        // An empty SDP is a valid answer.
        CallAnswer empty = Handshake::createAnswer(invite, bob, "");
        QVERIFY(std::holds_alternative<AcceptedAnswer>(Handshake::acceptAnswer(empty.cipherText, empty.epk, alice, bob.peerKeys(), offer)));
    }

    void refusalsEndTheCallerWithTheirReason_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::newRow("busy") << QStringLiteral("busy");
        QTest::newRow("declined") << QStringLiteral("declined");
        QTest::newRow("the callee's ring time-out") << QStringLiteral("noAnswer");
    }

    void refusalsEndTheCallerWithTheirReason()
    {
        QFETCH(QString, reason);
        const auto offer = Handshake::createOffer("c", "A", alice, bob.peerKeys(), "s", false);
        const CallInvite invite = Handshake::openOffer(offer.cipherText, offer.epk(), bob);
        // Offers from createOffer announce a caller that understands refusals, unlike the
        // hand-written version 1 offer above.
        QVERIFY(invite.callerHearsRefusals());
        const Refusal refusal = Handshake::refuse(invite, bob, reason.toStdString());
        // A refusal carries an ephemeral key of its own and goes through the same call as an
        // answer; the caller learns which it got from the type of the reply.
        const AnswerReply reply = Handshake::acceptAnswer(refusal.cipherText, refusal.epk, alice, bob.peerKeys(), offer);
        // Busy has a reply type of its own; the other reasons arrive as text in a ByeReply.
        if (reason == QLatin1String("busy")) {
            QVERIFY(std::holds_alternative<BusyReply>(reply));
        } else {
            QVERIFY(std::holds_alternative<ByeReply>(reply));
            QCOMPARE(QString::fromStdString(std::get<ByeReply>(reply).reason), reason);
        }
    }

    // A ring end opens on every device of the callee's identity, for the call of its offer alone,
    // and only under the key of whoever signed it.
    void ringEndsNameTheirSigner()
    {
        const auto offer = Handshake::createOffer("c", "A", alice, bob.peerKeys(), "s", false);
        const CallInvite invite = Handshake::openOffer(offer.cipherText, offer.epk(), bob);
        // The caller makes a ring end from its offer, the callee from the invite. Both open the
        // same way, given the invite and the signing key expected of the sender.
        const std::string cancel = Handshake::createRingEnd(offer, alice, bob.peerKeys(), "hangUp");
        QCOMPARE(Handshake::openRingEnd(cancel, invite, bob, alice.signPublic()), std::string("hangUp"));
        // Said to come from one of Bob's own devices, the caller's signature does not hold.
        QCOMPARE(formatErrorOf([&] { Handshake::openRingEnd(cancel, invite, bob, bob.signPublic()); }),
                 QStringLiteral("Подпись конца вызова не сошлась"));

        const std::string answered = Handshake::createRingEnd(invite, bob, "answered");
        QCOMPARE(Handshake::openRingEnd(answered, invite, bob, bob.signPublic()), std::string("answered"));
        QCOMPARE(formatErrorOf([&] { Handshake::openRingEnd(answered, invite, bob, alice.signPublic()); }),
                 QStringLiteral("Подпись конца вызова не сошлась"));

        // Another offer of the same caller (another ephemeral key, another call id) is not ended by it.
        const auto next = Handshake::createOffer("d", "A", alice, bob.peerKeys(), "s", false);
        const CallInvite nextInvite = Handshake::openOffer(next.cipherText, next.epk(), bob);
        QVERIFY_THROWS_EXCEPTION(AuthenticationError, Handshake::openRingEnd(cancel, nextInvite, bob, alice.signPublic()));
        // Nobody but the callee's identity opens it.
        const auto toCarol = Handshake::createOffer("c", "A", alice, carol.peerKeys(), "s", false);
        QVERIFY_THROWS_EXCEPTION(AuthenticationError, Handshake::openRingEnd(
                                                          Handshake::createRingEnd(toCarol, alice, carol.peerKeys(), "hangUp"),
                                                          invite, bob, alice.signPublic()));

        // The same call id under the same key, but an object of another kind or call: refused.
        const Key32 shared = x25519(offer.ephemeral.secretKey, bob.boxPublic());
        // The shared secret and salt are those of the offer; only the label differs, which keeps
        // the two keys apart.
        const AeadKey key(hkdfSha256(shared, offer.ephemeralPublic(), asBytes("tarvelo-ring-end-v1")));
        Json other = Json::object();
        other["type"] = "ring-end";
        other["callId"] = "d";
        other["reason"] = "hangUp";
        other["sig"] = "";
        // The additional data names the real call "c", so the object opens, but the call id inside
        // says "d". The expected message also shows that the call id is compared before the empty
        // signature is looked at.
        QCOMPARE(formatErrorOf([&] { Handshake::openRingEnd(key.seal(other, asBytes("tarvelo-ring-end-v1|c")), invite, bob,
                                                            alice.signPublic()); }),
                 QStringLiteral("Конец вызова не для этого звонка"));
        // The signature covers the reason.
        Json changed = key.open(cancel, asBytes("tarvelo-ring-end-v1|c"));
        changed["reason"] = "noAnswer";
        QCOMPARE(formatErrorOf([&] { Handshake::openRingEnd(key.seal(changed, asBytes("tarvelo-ring-end-v1|c")), invite, bob,
                                                            alice.signPublic()); }),
                 QStringLiteral("Подпись конца вызова не сошлась"));
    }

    void answerSignatureIsChecked()
    {
        const auto offer = Handshake::createOffer("c", "A", alice, bob.peerKeys(), "s", false);
        CallAnswer answer = Handshake::createAnswer(Handshake::openOffer(offer.cipherText, offer.epk(), bob), bob, "a");
        // The caller expects Carol's signature but the answer is Bob's.
        const PeerKeys wrong{Bytes(carol.signPublic().begin(), carol.signPublic().end()),
                             Bytes(bob.boxPublic().begin(), bob.boxPublic().end())};
        // The session key depends on box keys, and Bob's is the right one here, so the answer
        // opens and the signature check is what refuses it.
        QCOMPARE(formatErrorOf([&] { Handshake::acceptAnswer(answer.cipherText, answer.epk, alice, wrong, offer); }),
                 QStringLiteral("Подпись отвечающего не сошлась — звонок прерван"));
        // A different callee box key gives a different session key: the answer does not open.
        QVERIFY_THROWS_EXCEPTION(AuthenticationError,
                                 Handshake::acceptAnswer(answer.cipherText, answer.epk, alice, carol.peerKeys(), offer));
    }

    // Accepting an answer must leave nothing behind in the offer: the second round presents the
    // same packet number 0 and has to succeed like the first.
    void answerOpensTwiceWithFreshCiphers()
    {
        const auto offer = Handshake::createOffer("c", "A", alice, bob.peerKeys(), "s", false);
        CallAnswer answer = Handshake::createAnswer(Handshake::openOffer(offer.cipherText, offer.epk(), bob), bob, "a");
        for (int i = 0; i < 2; ++i)
            QVERIFY(std::holds_alternative<AcceptedAnswer>(Handshake::acceptAnswer(answer.cipherText, answer.epk, alice, bob.peerKeys(), offer)));
    }

    void identityDerivation()
    {
        const Identity again = identityOf(1);
        QCOMPARE(again.address(), alice.address());
        QCOMPARE(again.boxAddress(), alice.boxAddress());
        QCOMPARE(again.humanFingerprint(), alice.humanFingerprint());
        QVERIFY(alice.address() != alice.boxAddress());
        // Empty, and one byte to either side of the required 32.
        for (size_t length : {size_t(0), size_t(31), size_t(33)}) {
            // Written out because formatErrorOf catches only FormatError, while a bad seed is
            // reported as std::invalid_argument.
            try {
                Identity::fromSeed(Bytes(length, 1));
                QFAIL("accepted a seed of the wrong length");
            } catch (const std::invalid_argument& e) {
                QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("seed личности должен быть ровно 32 байта"));
            }
        }
        const auto signature = alice.sign(asBytes("message"));
        QVERIFY(Identity::verify(asBytes("message"), alice.signPublic(), signature));
        QVERIFY(!Identity::verify(asBytes("other"), alice.signPublic(), signature));
        QVERIFY(!Identity::verify(asBytes("message"), bob.signPublic(), signature));
        // A signature cut from 64 to 63 bytes must be answered with false, not with an exception.
        QVERIFY(!Identity::verify(asBytes("message"), alice.signPublic(), ByteView(signature).first(63)));
    }
};

// Everything here runs synchronously, so no application object or event loop is needed.
QTEST_APPLESS_MAIN(HandshakeTest)
#include "test_handshake.moc"
