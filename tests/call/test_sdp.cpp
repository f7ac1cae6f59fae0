#include "call/sdp.h"

#include <QTest>

using namespace tarvelo;

namespace {

const QString fpA = QStringLiteral("sha-256 ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89");
const QString fpB = QStringLiteral("sha-256 11:22:33:44:55:66:77:88:99:00:aa:bb:cc:dd:ee:ff:11:22:33:44:55:66:77:88:99:00:aa:bb:cc:dd:ee:ff");

QString sdp(const QStringList& lines, const QString& separator = QStringLiteral("\r\n"))
{
    QStringList all{QStringLiteral("v=0"), QStringLiteral("o=- 1 0 IN IP4 0.0.0.0"), QStringLiteral("s=-"),
                    QStringLiteral("t=0 0"), QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 96")};
    all += lines;
    return all.join(separator) + separator;
}

} // namespace

class TestSdp : public QObject {
    Q_OBJECT

private slots:
    void fingerprints_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("none") << sdp({QStringLiteral("a=mid:0")}) << QStringList{};
        QTest::newRow("one, CR LF") << sdp({QStringLiteral("a=fingerprint:") + fpA}) << QStringList{fpA};
        QTest::newRow("one, LF") << sdp({QStringLiteral("a=fingerprint:") + fpA}, QStringLiteral("\n"))
                                 << QStringList{fpA};
        QTest::newRow("all upper case")
            << sdp({QStringLiteral("A=FINGERPRINT:") + fpA.toUpper()}) << QStringList{fpA};
        QTest::newRow("empty value ignored") << sdp({QStringLiteral("a=fingerprint:")}) << QStringList{};
        QTest::newRow("blank value ignored") << sdp({QStringLiteral("a=fingerprint:    ")}) << QStringList{};
        QTest::newRow("surrounding white space and BOM")
            << sdp({QStringLiteral("\uFEFF  a=fingerprint:  ") + fpA + QStringLiteral(" \t")}) << QStringList{fpA};
        QTest::newRow("repeated once, order kept")
            << sdp({QStringLiteral("a=fingerprint:") + fpB, QStringLiteral("a=fingerprint:") + fpA,
                    QStringLiteral("a=fingerprint:") + fpB})
            << QStringList{fpB, fpA};
        QTest::newRow("other attribute with the same prefix")
            << sdp({QStringLiteral("a=fingerprints:") + fpA}) << QStringList{};
    }

    void fingerprints()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        QCOMPARE(dtlsFingerprints(text), expected);
    }

    void samePeer_data()
    {
        QTest::addColumn<QStringList>("known");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("same");

        const QString onlyA = sdp({QStringLiteral("a=fingerprint:") + fpA});
        QTest::newRow("same fingerprint") << QStringList{fpA} << onlyA << true;
        QTest::newRow("same, other letter case")
            << QStringList{fpA} << sdp({QStringLiteral("a=fingerprint:") + fpA.toUpper()}) << true;
        QTest::newRow("known has more") << QStringList{fpA, fpB} << onlyA << true;
        QTest::newRow("second fingerprint unknown")
            << QStringList{fpA}
            << sdp({QStringLiteral("a=fingerprint:") + fpA, QStringLiteral("a=fingerprint:") + fpB}) << false;
        QTest::newRow("other fingerprint") << QStringList{fpA} << sdp({QStringLiteral("a=fingerprint:") + fpB})
                                           << false;
        QTest::newRow("no fingerprint line") << QStringList{fpA} << sdp({QStringLiteral("a=mid:0")}) << false;
        QTest::newRow("nothing known") << QStringList{} << onlyA << false;
        QTest::newRow("nothing at all") << QStringList{} << sdp({}) << false;
    }

    void samePeer()
    {
        QFETCH(QStringList, known);
        QFETCH(QString, text);
        QFETCH(bool, same);
        QCOMPARE(sameDtlsPeer(known, text), same);
    }
};

QTEST_GUILESS_MAIN(TestSdp)
#include "test_sdp.moc"
