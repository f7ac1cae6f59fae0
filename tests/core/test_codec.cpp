/*
 * Checks the unpadded URL-safe base64 pair b64() and unb64(), and the key fingerprint made from
 * that text. The tables work in pairs: a slot ending in _data fills the rows and the slot with the
 * same base name runs once per row, so a new case is usually just a new row. Encoding has one form
 * without "=", while decoding also takes correct or incomplete padding and must answer malformed
 * text with FormatError.
 */
#include "core/codec.h"
#include "core/crypto/identity.h"
#include "core/errors.h"
#include "hex.h"

#include <QRegularExpression>
#include <QTest>

using namespace tarvelo;

class CodecTest : public QObject {
    Q_OBJECT

private slots:
    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("hex");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QByteArray() << QString();
        // The eight bits of 0xff split into 111111 and 11, the latter filled with zeros to 110000:
        // values 63 and 48, which are "_" and "w".
        QTest::newRow("one byte") << QByteArray("ff") << QStringLiteral("_w");
        QTest::newRow("two bytes") << QByteArray("fbff") << QStringLiteral("-_8");
        QTest::newRow("three bytes") << QByteArray("fbffbf") << QStringLiteral("-_-_");
        // 256 bits fill 42 characters of six bits and leave four bits for a 43rd.
        QTest::newRow("32 bytes") << QByteArray(64, '0') << QString(42, QLatin1Char('A')) + QLatin1Char('A');
    }

    void roundTrip()
    {
        QFETCH(QByteArray, hex);
        QFETCH(QString, text);
        const Bytes bytes = fromHex(hex.constData());
        QCOMPARE(QString::fromStdString(b64(bytes)), text);
        QVERIFY(unb64(text.toStdString()) == bytes);
        QVERIFY(!QString::fromStdString(b64(bytes)).contains(QLatin1Char('=')));
    }

    void keyIs43Characters()
    {
        const Key32 seed = Identity::newSeed();
        QCOMPARE(b64(seed).size(), size_t(43));
        // A signature-sized value: 512 bits are 85 full characters and two bits more, so 86.
        QCOMPARE(b64(Bytes(64, 7)).size(), size_t(86));
    }

    void acceptsPadding_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("hex");
        QTest::newRow("full padding, one byte") << QStringLiteral("_w==") << QByteArray("ff");
        QTest::newRow("full padding, two bytes") << QStringLiteral("-_8=") << QByteArray("fbff");
        // Right-padded with "=" to the next multiple of four, these become "QQ==" and "kA==".
        QTest::newRow("partial padding QQ=") << QStringLiteral("QQ=") << QByteArray("41");
        QTest::newRow("partial padding kA=") << QStringLiteral("kA=") << QByteArray("90");
        // 43 characters and one "=" make 44, a multiple of four, so this is complete padding.
        QTest::newRow("a key with one =") << QString::fromStdString(b64(Bytes(32, 0x5a)) + "=")
                                          << QByteArray("5a").repeated(32);
    }

    void acceptsPadding()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, hex);
        QVERIFY(unb64(text.toStdString()) == fromHex(hex.constData()));
    }

    void rejects_data()
    {
        QTest::addColumn<QString>("text");
        // Four characters give three bytes; the fifth carries six bits, too few for another byte.
        QTest::newRow("remainder of one") << QStringLiteral("AAAAA");
        QTest::newRow("single character") << QStringLiteral("A");
        QTest::newRow("standard alphabet plus") << QStringLiteral("ab+c");
        QTest::newRow("standard alphabet slash") << QStringLiteral("ab/c");
        // The length is a multiple of four, yet a single data character still cannot hold a byte,
        // so counting the total length is not enough.
        QTest::newRow("too much padding") << QStringLiteral("A===");
        QTest::newRow("padding inside") << QStringLiteral("AA==AA");
        QTest::newRow("padding past the group") << QStringLiteral("QQ===");
        // Four data characters already form a complete group, which leaves no place for padding.
        QTest::newRow("a whole group of padding") << QStringLiteral("QQQQ=");
        QTest::newRow("padding only") << QStringLiteral("==");
        QTest::newRow("blank") << QStringLiteral("AA AA");
        QTest::newRow("cyrillic") << QStringLiteral("ключ");
    }

    void rejects()
    {
        QFETCH(QString, text);
        QVERIFY_THROWS_EXCEPTION(FormatError, unb64(text.toStdString()));
    }

    void fingerprint_data()
    {
        QTest::addColumn<QByteArray>("hex");
        QTest::addColumn<QString>("fingerprint");
        // 32 zero bytes encode to 43 letters "A", enough for ten groups, but the fingerprint stops
        // after eight.
        QTest::newRow("zeros: eight groups") << QByteArray(64, '0')
                                             << QStringLiteral("AAAA AAAA AAAA AAAA AAAA AAAA AAAA AAAA");
        // b64 of 0xff... is underscores with a trailing "8": nothing is left to group.
        QTest::newRow("only separators") << QByteArray(64, 'f') << QString();
        // "-_-_" then letters: the separators are skipped and grouping continues.
        QTest::newRow("separators skipped") << QByteArray("fbffbf000000fbffbf10c31c") << QStringLiteral("AAAA EMMC");
        // The text is "AAAA_w": "_" is skipped and the lone "w" does not fill a group of four.
        QTest::newRow("partial group dropped") << QByteArray("000000ff") << QStringLiteral("AAAA");
        QTest::newRow("lower case raised") << QByteArray("69b71d79f8218a39259a7a29aabb2dbafc31cb3d35db7e39ebbf3d0010831051")
                                           << QStringLiteral("ABCD EFGH IJKL MNOP QRST UVWX YZ01 2345");
    }

    void fingerprint()
    {
        QFETCH(QByteArray, hex);
        QFETCH(QString, fingerprint);
        const Bytes bytes = fromHex(hex.constData());
        QCOMPARE(QString::fromStdString(keyFingerprint(bytes)), fingerprint);
    }

    void fingerprintShapeForRandomKeys()
    {
        // Between one and eight groups are allowed, because each "-" or "_" in the base64 text is
        // dropped and shortens what is left to group.
        const QRegularExpression shape(QStringLiteral("^([A-Z0-9]{4} ){0,7}[A-Z0-9]{4}$"));
        for (int i = 0; i < 200; ++i) {
            const Key32 key = Identity::newSeed();
            const QString text = QString::fromStdString(keyFingerprint(key));
            QVERIFY2(shape.match(text).hasMatch(), qPrintable(text));
        }
    }
};

QTEST_APPLESS_MAIN(CodecTest)
#include "test_codec.moc"
