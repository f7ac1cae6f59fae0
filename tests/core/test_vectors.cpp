// Published test vectors, run through the functions the project itself calls.
#include "core/crypto/envelope.h"
#include "core/crypto/identity.h"
#include "core/errors.h"
#include "core/hkdf.h"
#include "hex.h"

#include <QTest>

using namespace tarvelo;

// The known-answer tests decode hex constants with fromHex(), call the project's function and
// compare the result as hex text, so a mismatch shows readable bytes. Because the inputs are fixed
// and the algorithms deterministic, any difference in the output is a failure.
class VectorTest : public QObject {
    Q_OBJECT

private slots:
    // The columns hold hex text, which hkdf() decodes, while length counts bytes: 42 bytes of
    // output are 84 characters in okm.
    void hkdf_data()
    {
        QTest::addColumn<QByteArray>("ikm");
        QTest::addColumn<QByteArray>("salt");
        QTest::addColumn<QByteArray>("info");
        QTest::addColumn<int>("length");
        QTest::addColumn<QByteArray>("okm");
        // RFC 5869 appendix A, test cases 1 to 3.
        QTest::newRow("basic") << QByteArray("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b") << QByteArray("000102030405060708090a0b0c")
                               << QByteArray("f0f1f2f3f4f5f6f7f8f9") << 42
                               << QByteArray("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
        // The 82 bytes need three rounds of SHA-256 output, 32 + 32 + 18, with the last one cut
        // short. The 80-byte salt is longer than the 64-byte HMAC block, so it is hashed before it
        // serves as the HMAC key.
        QTest::newRow("long inputs")
            << QByteArray("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f")
            << QByteArray("606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf")
            << QByteArray("b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")
            << 82
            << QByteArray("b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87");
        // An empty salt is valid. HKDF replaces a missing salt with 32 zero bytes, and HMAC pads a
        // short key with zeros, so both give the same result.
        QTest::newRow("empty salt and info") << QByteArray("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b") << QByteArray() << QByteArray() << 42
                                             << QByteArray("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    }

    void hkdf()
    {
        QFETCH(QByteArray, ikm);
        QFETCH(QByteArray, salt);
        QFETCH(QByteArray, info);
        QFETCH(int, length);
        QFETCH(QByteArray, okm);
        // All three inputs have the same type here, so swapping salt and info would still compile;
        // the first two rows, where they differ, would catch it.
        QCOMPARE(toHex(hkdfSha256(fromHex(ikm), fromHex(salt), fromHex(info), size_t(length))), QString::fromLatin1(okm));
    }

    void ed25519FromSeed_data()
    {
        QTest::addColumn<QByteArray>("seed");
        QTest::addColumn<QByteArray>("publicKey");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("signature");
        // RFC 8032 section 7.1, tests 1 to 3.
        QTest::newRow("empty message")
            << QByteArray("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
            << QByteArray("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a") << QByteArray()
            << QByteArray("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
        // The message is hex too: "72" is the single byte 0x72, not two characters.
        QTest::newRow("one byte")
            << QByteArray("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb")
            << QByteArray("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c") << QByteArray("72")
            << QByteArray("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
        QTest::newRow("two bytes")
            << QByteArray("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7")
            << QByteArray("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025") << QByteArray("af82")
            << QByteArray("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a");
    }

    // Ed25519 signing uses no randomness, so a seed and a message have exactly one signature and
    // it can be compared byte for byte.
    void ed25519FromSeed()
    {
        QFETCH(QByteArray, seed);
        QFETCH(QByteArray, publicKey);
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, signature);
        const Identity identity = Identity::fromSeed(fromHex(seed));
        QCOMPARE(toHex(identity.signPublic()), QString::fromLatin1(publicKey));
        QCOMPARE(toHex(identity.sign(fromHex(message))), QString::fromLatin1(signature));
        // Verification takes the key and signature from the table, not from the identity, so it is
        // checked independently of what sign() returned.
        QVERIFY(Identity::verify(fromHex(message), fromHex(publicKey), fromHex(signature)));
    }

    void x25519Agreement()
    {
        // RFC 7748 section 6.1.
        const Bytes alicePrivate = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
        const Bytes bobPrivate = fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
        Key32 a{}, b{};
        // std::copy does no bounds check, so the decoded constant must not be longer than the
        // Key32 it fills.
        std::copy(alicePrivate.begin(), alicePrivate.end(), a.begin());
        std::copy(bobPrivate.begin(), bobPrivate.end(), b.begin());
        const BoxKeyPair alice = boxKeyPairFromSecret(a);
        const BoxKeyPair bob = boxKeyPairFromSecret(b);
        QCOMPARE(toHex(alice.publicKey), QStringLiteral("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
        QCOMPARE(toHex(bob.publicKey), QStringLiteral("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
        const QString shared = QStringLiteral("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
        // Each side combines its own secret with the other's public key, and both must reach the
        // same shared value.
        QCOMPARE(toHex(x25519(alice.secretKey, bob.publicKey)), shared);
        QCOMPARE(toHex(x25519(bob.secretKey, alice.publicKey)), shared);
    }

    void x25519ScalarMultiplication()
    {
        // RFC 7748 section 5.2, first vector: an unclamped scalar is clamped when used.
        const Bytes scalar = fromHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
        // The scalar goes straight to x25519() without boxKeyPairFromSecret(), so the clamp has to
        // happen in the multiplication. It clears the low three bits of the first byte (a5 becomes
        // a0), clears the top bit of the last byte and sets the one below it (c4 becomes 44).
        Key32 k{};
        std::copy(scalar.begin(), scalar.end(), k.begin());
        QCOMPARE(toHex(x25519(k, fromHex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
                 QStringLiteral("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"));
    }

    void x25519RefusesLowOrderPoint()
    {
        Key32 k{};
        // Clamping clears this bit and sets bit 254, so the scalar is not zero and the refusal
        // depends on the point alone.
        k[0] = 1;
        // With this point the result would be zero for every clamped scalar, so x25519() throws
        // instead of returning it. A point of the wrong length, 31 bytes below, raises the same
        // error type.
        QVERIFY_THROWS_EXCEPTION(FormatError, x25519(k, Bytes(32, 0)));
        QVERIFY_THROWS_EXCEPTION(FormatError, x25519(k, Bytes(31, 9)));
    }

    void xchacha20Poly1305()
    {
        // draft-irtf-cfrg-xchacha-03, appendix A.3.1.
        const Bytes keyBytes = fromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
        Key32 key{};
        std::copy(keyBytes.begin(), keyBytes.end(), key.begin());
        const Bytes nonce = fromHex("404142434445464748494a4b4c4d4e4f5051525354555657");
        const Bytes aad = fromHex("50515253c0c1c2c3c4c5c6c7");
        const std::string plain = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
                                  "the future, sunscreen would be it.";
        // Ciphertext and tag in one piece: the last literal is the 16-byte tag, and the 114 bytes
        // before it equal the plaintext length, since a stream cipher adds no padding.
        const QString expected = QStringLiteral(
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c"
            "54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da976"
            "8812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
        const Bytes sealed = xchachaSeal(key, nonce, asBytes(plain), aad);
        QCOMPARE(toHex(sealed), expected);
        // Opening needs the same key, nonce and additional data as sealing, and the result must be
        // tested before it is read.
        const auto opened = xchachaOpen(key, nonce, sealed, aad);
        QVERIFY(opened);
        QCOMPARE(std::string(opened->begin(), opened->end()), plain);

        // The same blob through the envelope layer: the tag verifies, then the text is refused as not an object.
        const AeadKey aead(key);
        // The nonce comes first in a blob, then ciphertext and tag: 24 + 114 + 16 = 154 bytes.
        // openBlob() therefore needs only the blob and the additional data.
        const Bytes blob = concat({nonce, sealed});
        try {
            aead.openBlob(blob, aad);
            QFAIL("opened a non-object");
        } catch (const FormatError& e) {
            // FormatError also stands for other refusals, as in x25519(), so the message is
            // compared to pin down the reason.
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Внутри конверта не объект"));
        }
        Bytes damaged = blob;
        // The last byte belongs to the tag, and the flip turns 0x49 into 0x48. The error must now
        // be AuthenticationError, because the tag is checked before the content is looked at.
        damaged.back() ^= 1;
        QVERIFY_THROWS_EXCEPTION(AuthenticationError, aead.openBlob(damaged, aad));
    }
};

QTEST_APPLESS_MAIN(VectorTest)
#include "test_vectors.moc"
