/*
 * Checks how secrets are wiped and compared, how AeadKey seals JSON into base64 text, and how
 * SessionCipher builds numbered packets on top of it. A packet's number stands in the open header,
 * in the authenticated context and inside the sealed object, and the receiver accepts only rising
 * numbers. AuthenticationError means that decryption failed; FormatError covers wrong shape or
 * order, and its exact text is compared to tell one refusal from another.
 */
#include "core/crypto/envelope.h"
#include "core/errors.h"
#include "core/secrets.h"
#include "hex.h"

#include <QTest>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <new>

using namespace tarvelo;

namespace {

Key32 testKey(std::uint8_t fill)
{
    Key32 key{};
    key.fill(fill);
    return key;
}

// Returns the message of a FormatError, or a marker that equals none of the expected texts when
// nothing is thrown. Other exceptions pass through and fail the test.
QString formatErrorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const FormatError& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<no FormatError>");
}

const QString replay = QStringLiteral("Повтор пакета: такой номер уже принимали");

} // namespace

class EnvelopeTest : public QObject {
    Q_OBJECT

private slots:
    // An ephemeral key pair leaves no secret behind in the memory it held.
    void keyPairsWipeTheirSecretsWhenTheyGo()
    {
        // The pair is built inside storage the test owns, so its bytes can still be inspected
        // after the destructor has run.
        alignas(BoxKeyPair) std::byte storage[sizeof(BoxKeyPair)];
        auto* pair = new (storage) BoxKeyPair(generateBoxKeyPair());
        const Key32 publicKey = pair->publicKey;
        const auto* secret = reinterpret_cast<const std::uint8_t*>(storage) + offsetof(BoxKeyPair, secretKey);
        // Proves that there was a secret to wipe; otherwise the all-zero check after destruction
        // would say nothing.
        QVERIFY(std::any_of(secret, secret + 32, [](std::uint8_t b) { return b != 0; }));
        pair->~BoxKeyPair();
        QVERIFY(std::all_of(secret, secret + 32, [](std::uint8_t b) { return b == 0; }));
        // Reads the public key from offset 0, so publicKey must stay the first member of
        // BoxKeyPair. It also shows that the wipe touched the secret half alone.
        QVERIFY(std::equal(publicKey.begin(), publicKey.end(), reinterpret_cast<const std::uint8_t*>(storage)));
    }

    void wipeOnExitAlsoOnAnException()
    {
        // Declared outside the try block so that it outlives the WipeOnExit object. The contents
        // become zero but the size stays 16.
        Bytes secret(16, 0x77);
        try {
            const WipeOnExit wipe(secret);
            throw FormatError("refused");
        } catch (const FormatError&) {
        }
        QCOMPARE(secret, Bytes(16, 0));
    }

    void equalSecrets_data()
    {
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        QTest::addColumn<bool>("equal");
        QTest::newRow("same") << QByteArray("token-1") << QByteArray("token-1") << true;
        QTest::newRow("last byte") << QByteArray("token-1") << QByteArray("token-2") << false;
        QTest::newRow("prefix") << QByteArray("token") << QByteArray("token-1") << false;
        QTest::newRow("both empty") << QByteArray() << QByteArray() << true;
        QTest::newRow("one empty") << QByteArray() << QByteArray("x") << false;
    }

    void equalSecrets()
    {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QFETCH(bool, equal);
        // Qualified because the slot has the same name and would hide the function under test.
        QCOMPARE(tarvelo::equalSecrets(a.toStdString(), b.toStdString()), equal);
    }

    void emptyObjectBlobIs42Bytes()
    {
        const AeadKey key(testKey(1));
        const std::string text = key.seal(Json::object());
        // Sealing adds 40 bytes to the JSON text, and "{}" is two more.
        QCOMPARE(unb64(text).size(), size_t(42));
        QCOMPARE(dumped(key.open(text)), dumped(Json::object()));
    }

    void freshNonceEverySeal()
    {
        const AeadKey key(testKey(1));
        const Json object = {{"a", 1}};
        QVERIFY(key.seal(object) != key.seal(object));
    }

    void keepsMemberOrderAndUnicode()
    {
        const AeadKey key(testKey(2));
        Json object = Json::object();
        object["z"] = "Привет";
        object["a"] = 1;
        object["m"] = Json::array({true, nullptr});
        const Json opened = key.open(key.seal(object));
        // Compared as text, since that shows the member order: "z" has to stay ahead of "a" as it
        // was inserted.
        QCOMPARE(dumped(opened), QStringLiteral(R"({"z":"Привет","a":1,"m":[true,null]})"));
    }

    void aadIsAuthenticatedHeaderIsNot()
    {
        const AeadKey key(testKey(3));
        const Bytes aad = toBytes("context");
        const Bytes header{1, 2, 3};
        const std::string text = key.seal({{"x", 1}}, aad, header);
        QCOMPARE(dumped(key.open(text, aad, 3)["x"]), dumped(Json(1)));
        QVERIFY_THROWS_EXCEPTION(AuthenticationError, key.open(text, toBytes("other"), 3));
        // Changing a header byte does not stop the blob from opening. Whoever relies on the header
        // must bind its value elsewhere, as SessionCipher does by putting the number into the
        // authenticated context and the object.
        Bytes blob = unb64(text);
        blob[0] = 9;
        QCOMPARE(dumped(key.open(b64(blob), aad, 3)["x"]), dumped(Json(1)));
    }

    void refusesDamage()
    {
        const AeadKey key(testKey(4));
        const std::string text = key.seal({{"x", 1}});
        QVERIFY_THROWS_EXCEPTION(AuthenticationError, AeadKey(testKey(5)).open(text));
        Bytes blob = unb64(text);
        // One flipped bit in the 47-byte blob (40 bytes and the seven of {"x":1}) must be enough
        // to refuse it.
        blob[30] ^= 0x80;
        QVERIFY_THROWS_EXCEPTION(AuthenticationError, key.open(b64(blob)));
        // One byte below the 40 that every envelope needs. The next check skips a 3-byte header,
        // which raises the least length to 43, so 42 bytes are refused too. Both must fail on
        // length, before decryption is tried.
        QCOMPARE(formatErrorOf([&] { key.open(b64(Bytes(39, 0))); }), QStringLiteral("Конверт короче, чем служебные поля"));
        QCOMPARE(formatErrorOf([&] { key.open(b64(Bytes(42, 0)), {}, 3); }), QStringLiteral("Конверт короче, чем служебные поля"));
        QVERIFY_THROWS_EXCEPTION(FormatError, key.open("not base64!"));
    }

    void refusesNonObjects_data()
    {
        QTest::addColumn<QString>("json");
        QTest::newRow("array") << QStringLiteral("[1,2]");
        QTest::newRow("string") << QStringLiteral("\"x\"");
        QTest::newRow("number") << QStringLiteral("7");
    }

    void refusesNonObjects()
    {
        QFETCH(QString, json);
        const AeadKey key(testKey(6));
        // seal() takes any JSON value; it is open() that insists on an object.
        const std::string text = key.seal(Json::parse(json.toStdString()));
        QCOMPARE(formatErrorOf([&] { key.open(text); }), QStringLiteral("Внутри конверта не объект"));
    }

    void sessionPacketShape()
    {
        SessionCipher cipher(AeadKey(testKey(7)), "call-1");
        Json payload = Json::object();
        payload["candidate"] = "c";
        payload["sdpMid"] = nullptr;
        const std::string first = cipher.seal("ice", payload);
        const std::string second = cipher.seal("bye");
        const Bytes blob = unb64(second);
        // The number is four bytes, most significant first. Counting starts at 0, so the second
        // packet begins with 0, 0, 0, 1.
        QCOMPARE(int(blob[3]), 1);
        QCOMPARE(int(blob[0] | blob[1] | blob[2]), 0);

        SessionCipher peer(AeadKey(testKey(7)), "call-1");
        const Json opened = peer.open(first);
        // "type" and "n" are written ahead of the payload's own members, which keep their order
        // and their null.
        QCOMPARE(dumped(opened), QStringLiteral(R"({"type":"ice","n":0,"candidate":"c","sdpMid":null})"));
        QCOMPARE(dumped(peer.open(second)["type"]), dumped(Json("bye")));
    }

    void sessionPayloadMayNotNameTypeOrNumber()
    {
        // The cipher fills in both members itself, so a payload that brings its own is a mistake
        // of the caller and raises std::invalid_argument, not FormatError.
        SessionCipher cipher(AeadKey(testKey(7)), "call-1");
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, cipher.seal("ice", {{"n", 3}}));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, cipher.seal("ice", {{"type", "x"}}));
    }

    void sessionRefusesReplayAndReorder()
    {
        SessionCipher sender(AeadKey(testKey(8)), "c");
        const std::string p0 = sender.seal("ice");
        const std::string p1 = sender.seal("ice");
        const std::string p2 = sender.seal("ice");

        SessionCipher receiver(AeadKey(testKey(8)), "c");
        receiver.open(p0);
        QCOMPARE(formatErrorOf([&] { receiver.open(p0); }), replay);
        // Gaps are allowed: 2 may follow 0. After that, number 1 is refused as a replay although
        // it was never opened, because it lies below the highest number accepted.
        receiver.open(p2);
        QCOMPARE(formatErrorOf([&] { receiver.open(p1); }), replay);
    }

    void sessionBindsCallId()
    {
        SessionCipher sender(AeadKey(testKey(9)), "call-a");
        SessionCipher other(AeadKey(testKey(9)), "call-b");
        // Both ciphers have the same key. The call id is part of the authenticated context, so a
        // packet from another call fails to decrypt.
        QVERIFY_THROWS_EXCEPTION(AuthenticationError, other.open(sender.seal("ice")));
    }

    void sessionHeaderAndInnerNumberMustAgree()
    {
        const AeadKey key(testKey(10));
        Json object = Json::object();
        object["type"] = "ice";
        object["n"] = 4;
        // Sealed with the real key, and header and context both say 5, so decryption succeeds.
        // Only the inner number 4 disagrees, which singles out that one check.
        const std::string forged = key.seal(object, toBytes("tarvelo-frame-v1|c|5"), Bytes{0, 0, 0, 5});
        SessionCipher receiver(AeadKey(testKey(10)), "c");
        QCOMPARE(formatErrorOf([&] { receiver.open(forged); }), QStringLiteral("Номер снаружи и внутри не совпал"));
        // The refused packet did not move the window: number 4 is still welcome.
        SessionCipher sender(AeadKey(testKey(10)), "c");
        // Uses up numbers 0 to 3 so that the next packet carries 4. Had the refused packet moved
        // the window to 5, this one would be rejected as a replay.
        for (int i = 0; i < 4; ++i)
            sender.seal("skip");
        QCOMPARE(dumped(receiver.open(sender.seal("ice"))["n"]), dumped(Json(4)));
    }

    void forgedPacketDoesNotMoveWindow()
    {
        SessionCipher sender(AeadKey(testKey(11)), "c");
        SessionCipher receiver(AeadKey(testKey(11)), "c");
        // Long enough to pass the length checks and fail at authentication. The header reads
        // 0x0000aaaa, or 43690; if that were recorded before decryption, the genuine packet number
        // 0 at the end would be refused.
        Bytes forged(4 + 24 + 16 + 2, 0xaa);
        forged[0] = forged[1] = 0;
        QVERIFY_THROWS_EXCEPTION(AuthenticationError, receiver.open(b64(forged)));
        QCOMPARE(formatErrorOf([&] { receiver.open(b64(Bytes{0, 0, 1})); }), QStringLiteral("Пакет без номера"));
        QCOMPARE(dumped(receiver.open(sender.seal("ice"))["n"]), dumped(Json(0)));
    }
};

QTEST_APPLESS_MAIN(EnvelopeTest)
#include "test_envelope.moc"
