/*
 * Pins down the invite link in both directions: the exact text written for an identity and a name,
 * and which pasted texts are read back. It also checks how an invite becomes a contact and which
 * strings pass as keys. Keys in the rows come from one helper, so a refused row differs from an
 * accepted one in a single detail.
 */
#include "core/codec.h"
#include "data/invite.h"

#include <QTest>

using namespace tarvelo;

namespace {

// Repeats the byte n 32 times and encodes it, giving 43 characters; different n from 0 to 255 give
// different keys, so a swap of address and box key shows up.
QString key(int n)
{
    return QString::fromStdString(b64(Bytes(32, std::uint8_t(n))));
}

} // namespace

class InviteTest : public QObject {
    Q_OBJECT

private slots:
    void roundTrip_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("encodedName"); // as it appears after "n"
        // Each Cyrillic letter is two UTF-8 bytes and so two escapes, А becoming %D0%90, while the
        // space turns into a plus.
        QTest::newRow("cyrillic with a space") << "Аня Петрова" << "=%D0%90%D0%BD%D1%8F+%D0%9F%D0%B5%D1%82%D1%80%D0%BE%D0%B2%D0%B0";
        // An empty name leaves a bare "&n" with no equals sign.
        QTest::newRow("empty") << "" << "";
        // A literal plus has to be written as %2B, since a bare one reads back as a space.
        QTest::newRow("reserved marks") << "a+b&c=d/e?f%g" << "=a%2Bb%26c%3Dd%2Fe%3Ff%25g";
        QTest::newRow("unreserved marks") << "x-y.z_w~" << "=x-y.z_w~";
        QTest::newRow("leading and trailing spaces kept") << " Ян " << "=+%D0%AF%D0%BD+";
        // One character outside the 16-bit range: a surrogate pair in QString but four bytes in
        // UTF-8, so escaping each half separately would break it.
        QTest::newRow("emoji") << "🙂" << "=%F0%9F%99%82";
    }

    void roundTrip()
    {
        QFETCH(QString, name);
        QFETCH(QString, encodedName);
        const Identity identity = Identity::fromSeed(Bytes(32, 7));
        const Invite invite = Invite::fromIdentity(identity, name);
        QCOMPARE(invite.address, QString::fromStdString(identity.address()));
        const QString uri = invite.toUri();
        // Fixes the parameter order s, b, n, v as well as the values.
        QCOMPARE(uri, QStringLiteral("tarvelo://add?s=") + invite.address + QStringLiteral("&b=") + invite.boxAddress
                          + QStringLiteral("&n") + encodedName + QStringLiteral("&v=1"));
        // tryParse() returns an optional, and an empty one never equals an invite, so a refused
        // link fails here too.
        QCOMPARE(Invite::tryParse(uri), invite);
    }

    void toContactNamesByFingerprintWhenUnnamed()
    {
        const Invite unnamed{key(1), key(2), QString()};
        const Contact contact = unnamed.toContact();
        QCOMPARE(contact.name, Contact::fingerprintOf(key(1)));
        QCOMPARE(contact.boxAddress, key(2));
        // Two separate readings of the clock could differ, so both times must hold the same one.
        QCOMPARE(contact.addedAt, contact.updatedAt);
        QVERIFY(!contact.phone && !contact.verifiedAt && !contact.pendingKey && !contact.rejectedKey);
        QCOMPARE(Invite({key(1), key(2), QStringLiteral("Боб")}).toContact().name, QStringLiteral("Боб"));
    }

    // Refused rows carry an empty name as filler; parses() compares the name for accepted rows
    // only.
    void parses_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("name");
        const QString s = key(1), b = key(2);
        // For the https form, where the address sits in the path and the query holds the rest; the
        // name decodes to "Я н".
        const QString query = QStringLiteral("?b=") + b + QStringLiteral("&n=%D0%AF+%D0%BD");
        QTest::newRow("plain") << "tarvelo://add?s=" + s + "&b=" + b + "&n=Ann&v=1" << true << "Ann";
        QTest::newRow("surrounding white space") << " \n\ttarvelo://add?s=" + s + "&b=" + b + "&n=Ann\r\n " << true << "Ann";
        // Scheme and host ignore case, but the keys must keep theirs because base64url is
        // case-sensitive.
        QTest::newRow("upper-case scheme and host") << "TARVELO://ADD?s=" + s + "&b=" + b + "&n=Ann" << true << "Ann";
        QTest::newRow("no name") << "tarvelo://add?s=" + s + "&b=" + b << true << "";
        QTest::newRow("bare n") << "tarvelo://add?s=" + s + "&b=" + b + "&n&v=1" << true << "";
        // Parameters may come in any order, unknown ones are skipped, and a v other than 1 is no
        // reason to refuse.
        QTest::newRow("other version and extras") << "tarvelo://add?v=7&x=1&s=" + s + "&b=" + b + "&n=A&y" << true << "A";
        QTest::newRow("https any host") << "https://example.org/i/" + s + query << true << "Я н";
        QTest::newRow("https upper case") << "HTTPS://Example.ORG/i/" + s + query << true << "Я н";
        QTest::newRow("https other first segment") << "https://example.org/x/" + s + query << false << "";
        QTest::newRow("https trailing slash") << "https://example.org/i/" + s + "/" + query << false << "";
        QTest::newRow("https three segments") << "https://example.org/a/i/" + s + query << false << "";
        QTest::newRow("http refused") << "http://example.org/i/" + s + query << false << "";
        QTest::newRow("other host") << "tarvelo://transfer?s=" + s + "&b=" + b << false << "";
        QTest::newRow("no b") << "tarvelo://add?s=" + s + "&n=A" << false << "";
        QTest::newRow("no s") << "tarvelo://add?b=" + b << false << "";
        QTest::newRow("42 characters") << "tarvelo://add?s=" + s.left(42) + "&b=" + b << false << "";
        QTest::newRow("44 characters") << "tarvelo://add?s=" + s + "A&b=" + b << false << "";
        QTest::newRow("padding") << "tarvelo://add?s=" + s + "%3D&b=" + b << false << "";
        // %2B decodes to a plus, so the value has the right 43 characters and fails on the
        // alphabet alone: base64url uses - and _ in place of + and /.
        QTest::newRow("plus sign") << "tarvelo://add?s=" + s.left(42) + "%2B&b=" + b << false << "";
        QTest::newRow("slash") << "tarvelo://add?s=" + s.left(42) + "%2F&b=" + b << false << "";
        QTest::newRow("bad box key") << "tarvelo://add?s=" + s + "&b=" + b.left(41) << false << "";
        QTest::newRow("empty") << "" << false << "";
        QTest::newRow("words") << "привет" << false << "";
        QTest::newRow("no scheme") << "add?s=" + s + "&b=" + b << false << "";
    }

    void parses()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        QFETCH(QString, name);
        const auto invite = Invite::tryParse(text);
        // A mismatch leaves the function at once, so the optional is not dereferenced below when
        // it is empty.
        QCOMPARE(invite.has_value(), accepted);
        if (accepted) {
            QCOMPARE(invite->address, key(1));
            QCOMPARE(invite->boxAddress, key(2));
            QCOMPARE(invite->name, name);
        }
    }

    void keyCheck_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("32 bytes") << key(1) << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("31 bytes") << QString::fromStdString(b64(Bytes(31, 1))) << false;
        QTest::newRow("33 bytes") << QString::fromStdString(b64(Bytes(33, 1))) << false;
        // 41 characters are ten groups of four and one left over, whose 6 bits cannot make a byte.
        QTest::newRow("remainder of one") << QStringLiteral("A").repeated(41) << false;
        QTest::newRow("padded") << key(1) + "=" << false;
        // The space replaces the character at index 20, so the length stays 43 and a length check
        // alone would let it through.
        QTest::newRow("space inside") << key(1).left(20) + " " + key(1).mid(21) << false;
    }

    void keyCheck()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(Invite::_isKey(text), valid);
    }
};

QTEST_GUILESS_MAIN(InviteTest)
#include "test_invite.moc"
