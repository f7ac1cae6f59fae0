/*
 * Runs the SDP text functions over small descriptions built in memory and compares their results
 * exactly. The cases cover DTLS fingerprints (read from a description, compared with known ones,
 * compared with what each transport presented), codec parameters and feedback lines rewritten in
 * the text, and payload types and media sections looked up in it. Most checks are a table slot
 * that fills rows and a slot of the same name that Qt Test runs once for each row. No state passes
 * from one slot to another, so the order of the slots does not matter.
 */
#include "call/sdp.h"

#include <QTest>

using namespace tarvelo;

namespace {

// Both are written in lower case, the form the tests expect back. The upper case inputs are made
// from them with toUpper().
const QString fpA = QStringLiteral("sha-256 ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89");
const QString fpB = QStringLiteral("sha-256 11:22:33:44:55:66:77:88:99:00:aa:bb:cc:dd:ee:ff:11:22:33:44:55:66:77:88:99:00:aa:bb:cc:dd:ee:ff");

// Puts the given lines into an audio section behind a fixed head. With an empty list the text is
// the head alone, which has no fingerprint, mid or rtpmap line.
QString sdp(const QStringList& lines, const QString& separator = QStringLiteral("\r\n"))
{
    QStringList all{QStringLiteral("v=0"), QStringLiteral("o=- 1 0 IN IP4 0.0.0.0"), QStringLiteral("s=-"),
                    QStringLiteral("t=0 0"), QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 96")};
    all += lines;
    // join() writes the separator only between lines; the one added here ends the last line too.
    return all.join(separator) + separator;
}

} // namespace

class TestSdp : public QObject {
    Q_OBJECT

private slots:
    // The expected strings are the bare values: no attribute name, no surrounding white space,
    // lower case.
    void fingerprints_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("none") << sdp({QStringLiteral("a=mid:0")}) << QStringList{};
        QTest::newRow("one, CR LF") << sdp({QStringLiteral("a=fingerprint:") + fpA}) << QStringList{fpA};
        QTest::newRow("one, LF") << sdp({QStringLiteral("a=fingerprint:") + fpA}, QStringLiteral("\n"))
                                 << QStringList{fpA};
        // toUpper() also changes the hash name to SHA-256, so attribute name, hash name and hex
        // digits all have to be matched or folded regardless of case.
        QTest::newRow("all upper case")
            << sdp({QStringLiteral("A=FINGERPRINT:") + fpA.toUpper()}) << QStringList{fpA};
        QTest::newRow("empty value ignored") << sdp({QStringLiteral("a=fingerprint:")}) << QStringList{};
        QTest::newRow("blank value ignored") << sdp({QStringLiteral("a=fingerprint:    ")}) << QStringList{};
        // The byte order mark stands before an attribute in the middle of the text, not at its
        // start. Qt does not count U+FEFF as white space, so trimming alone would leave it there
        // and the line would not be recognised.
        QTest::newRow("surrounding white space and BOM")
            << sdp({QStringLiteral("\uFEFF  a=fingerprint:  ") + fpA + QStringLiteral(" \t")}) << QStringList{fpA};
        // B, A, B must give B, A: the first appearance fixes the place. Keeping the last one
        // instead would give A, B.
        QTest::newRow("repeated once, order kept")
            << sdp({QStringLiteral("a=fingerprint:") + fpB, QStringLiteral("a=fingerprint:") + fpA,
                    QStringLiteral("a=fingerprint:") + fpB})
            << QStringList{fpB, fpA};
        // The names differ only by the "s" before the colon, so the colon has to be part of the
        // match.
        QTest::newRow("other attribute with the same prefix")
            << sdp({QStringLiteral("a=fingerprints:") + fpA}) << QStringList{};
    }

    void fingerprints()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        QCOMPARE(dtlsFingerprints(text), expected);
    }

    // The rule the rows pin down: the description must carry at least one fingerprint, and each
    // one it carries must be known already. Known ones that it lacks do no harm.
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
        // One match is not enough: fpA is known, but the added fpB makes the answer false.
        QTest::newRow("second fingerprint unknown")
            << QStringList{fpA}
            << sdp({QStringLiteral("a=fingerprint:") + fpA, QStringLiteral("a=fingerprint:") + fpB}) << false;
        QTest::newRow("other fingerprint") << QStringList{fpA} << sdp({QStringLiteral("a=fingerprint:") + fpB})
                                           << false;
        // "All of them are known" holds trivially for a description without fingerprints, so the
        // empty case needs a refusal of its own. The row with nothing on either side tests the
        // same.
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

    // What each transport's DTLS peer presented, against the description's fingerprints.
    void dtlsPeerOfEveryTransport_data()
    {
        // "presented" has one entry for each transport, while "expected" is the set any of them
        // may match.
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QStringList>("presented");
        QTest::addColumn<bool>("matches");

        QTest::newRow("one transport, its peer") << QStringList{fpA} << QStringList{fpA} << true;
        QTest::newRow("two transports, both the peer") << QStringList{fpA} << QStringList{fpA, fpA} << true;
        // The two lists are in opposite order: an entry is looked for among all expected ones, not
        // at its own position.
        QTest::newRow("either of two fingerprints") << QStringList{fpA, fpB} << QStringList{fpB, fpA} << true;
        // The stranger comes first here and last in the next row, so a check of only one end of
        // the list would fail one of the two.
        QTest::newRow("first transport to somebody else") << QStringList{fpA} << QStringList{fpB, fpA} << false;
        QTest::newRow("last transport to somebody else") << QStringList{fpA} << QStringList{fpA, fpB} << false;
        // The empty entry has to count as a mismatch. Skipping it would leave only the matching
        // fpA and give true.
        QTest::newRow("a transport without a certificate") << QStringList{fpA} << QStringList{fpA, QString()}
                                                            << false;
        // Again the empty list, for which "every transport matches" would be trivially true.
        QTest::newRow("no transport") << QStringList{fpA} << QStringList{} << false;
        QTest::newRow("description without fingerprint") << QStringList{} << QStringList{fpA} << false;
    }

    void dtlsPeerOfEveryTransport()
    {
        QFETCH(QStringList, expected);
        QFETCH(QStringList, presented);
        QFETCH(bool, matches);
        QCOMPARE(dtlsPeerMatches(expected, presented), matches);
    }

    // Our descriptions' codec parameters, whatever webrtcbin wrote.
    void formatParameters_data()
    {
        QTest::addColumn<QStringList>("given");
        QTest::addColumn<QStringList>("expected");

        // The head's m= line lists only 96, yet the parameters are expected for 111: the rtpmap
        // line decides where they go, not the format list.
        const QString opusMap = QStringLiteral("a=rtpmap:111 opus/48000/2");
        const QString wanted = QStringLiteral("a=fmtp:111 minptime=10;useinbandfec=1");
        QTest::newRow("no fmtp line: one after the rtpmap")
            << QStringList{opusMap, QStringLiteral("a=rtcp-fb:111 nack")}
            << QStringList{opusMap, wanted, QStringLiteral("a=rtcp-fb:111 nack")};
        // The existing parameters stay in front, and the missing ones follow in the order in which
        // they were passed.
        QTest::newRow("missing ones appended, the peer's kept")
            << QStringList{opusMap, QStringLiteral("a=fmtp:111 sprop-stereo=0")}
            << QStringList{opusMap, QStringLiteral("a=fmtp:111 sprop-stereo=0;minptime=10;useinbandfec=1")};
        // minptime=20 counts as present although the value asked for is 10. Comparing whole
        // parameters instead of keys would append a second minptime and a second useinbandfec.
        QTest::newRow("present ones untouched, by key")
            << QStringList{opusMap, QStringLiteral("a=fmtp:111 useinbandfec=0;minptime=20")}
            << QStringList{opusMap, QStringLiteral("a=fmtp:111 useinbandfec=0;minptime=20")};
        QTest::newRow("codec name in upper case")
            << QStringList{QStringLiteral("a=rtpmap:111 OPUS/48000/2")}
            << QStringList{QStringLiteral("a=rtpmap:111 OPUS/48000/2"), wanted};
        QTest::newRow("other codecs' lines untouched")
            << QStringList{QStringLiteral("a=rtpmap:9 G722/8000"), QStringLiteral("a=fmtp:9 x=1"), opusMap}
            << QStringList{QStringLiteral("a=rtpmap:9 G722/8000"), QStringLiteral("a=fmtp:9 x=1"), opusMap, wanted};
        // The same payload type names another codec in the next section.
        QTest::newRow("payload types per section")
            << QStringList{opusMap, QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 111"),
                           QStringLiteral("a=rtpmap:111 VP8/90000"), QStringLiteral("a=fmtp:111 x=1")}
            << QStringList{opusMap, wanted, QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 111"),
                           QStringLiteral("a=rtpmap:111 VP8/90000"), QStringLiteral("a=fmtp:111 x=1")};
    }

    void formatParameters()
    {
        QFETCH(QStringList, given);
        QFETCH(QStringList, expected);
        // The whole text is compared, so this also checks that an inserted line takes the line end
        // of its description and that the head stays as it was.
        for (const QString& separator : {QStringLiteral("\r\n"), QStringLiteral("\n")}) {
            const QString result = withFormatParameters(sdp(given, separator), QStringLiteral("opus"), 48000,
                                                        {QStringLiteral("minptime=10"), QStringLiteral("useinbandfec=1")});
            QCOMPARE(result, sdp(expected, separator));
        }
    }

    // The kind is compared with everything after the payload type. Removing "transport-cc" takes
    // it from both 96 and 97, and removing "nack" leaves "nack pli", which is a kind of its own.
    void feedbackRemovedByKind()
    {
        const QString given = sdp({QStringLiteral("a=rtcp-fb:96 nack"), QStringLiteral("a=rtcp-fb:96 transport-cc"),
                                   QStringLiteral("a=rtcp-fb:96 nack pli"), QStringLiteral("a=rtcp-fb:97 transport-cc")});
        QCOMPARE(withoutFeedback(given, QStringLiteral("transport-cc")),
                 sdp({QStringLiteral("a=rtcp-fb:96 nack"), QStringLiteral("a=rtcp-fb:96 nack pli")}));
        QCOMPARE(withoutFeedback(given, QStringLiteral("nack")),
                 sdp({QStringLiteral("a=rtcp-fb:96 transport-cc"), QStringLiteral("a=rtcp-fb:96 nack pli"),
                      QStringLiteral("a=rtcp-fb:97 transport-cc")}));
    }

    void payloadOfACodec_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<int>("clockRate");
        QTest::addColumn<int>("expected"); // -1: none

        // These cases bring their own m= lines; sdp() would put its audio section in front of
        // them.
        auto lines = [](const QStringList& l) { return QStringLiteral("v=0\r\ns=-\r\n") + l.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"); };
        const QString browser = lines({QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 111 63 0"),
                                       QStringLiteral("a=rtpmap:111 opus/48000/2"), QStringLiteral("a=rtpmap:63 red/48000/2"),
                                       QStringLiteral("a=rtpmap:0 PCMU/8000"), QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 98 96 97"),
                                       QStringLiteral("a=rtpmap:98 VP9/90000"), QStringLiteral("a=rtpmap:96 VP8/90000"),
                                       QStringLiteral("a=rtpmap:97 rtx/90000")});
        QTest::newRow("opus, lower case") << browser << "audio" << "OPUS" << 48000 << 111;
        QTest::newRow("VP8 after VP9") << browser << "video" << "vp8" << 90000 << 96;
        QTest::newRow("absent codec") << browser << "video" << "H264" << 90000 << -1;
        QTest::newRow("absent kind") << lines({QStringLiteral("m=audio 9 RTP/AVP 0"), QStringLiteral("a=rtpmap:0 PCMU/8000")})
                                     << "video" << "VP8" << 90000 << -1;
        // PCMU is mapped at 8000 and asked for at 16000, so the matching name alone does not find
        // it.
        QTest::newRow("clock rate must match") << browser << "audio" << "PCMU" << 16000 << -1;
        // The m= line lists 120 first and the rtpmap lines begin with 100; both are VP8, and the
        // m= line's order gives 120.
        QTest::newRow("line order of preference, not rtpmap order")
            << lines({QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 120 100"), QStringLiteral("a=rtpmap:100 VP8/90000"),
                      QStringLiteral("a=rtpmap:120 VP8/90000")})
            << "video" << "VP8" << 90000 << 120;
        // Port 0 marks a section as rejected, so 109 is passed over and the search goes on to the
        // next audio section, which gives 111.
        QTest::newRow("rejected line is skipped")
            << lines({QStringLiteral("m=audio 0 UDP/TLS/RTP/SAVPF 109"), QStringLiteral("a=rtpmap:109 opus/48000/2"),
                      QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 111"), QStringLiteral("a=rtpmap:111 opus/48000/2")})
            << "audio" << "opus" << 48000 << 111;
        // Port 0 together with a=bundle-only is not a rejection: the section shares another one's
        // transport. The attribute comes after the m= line, so the port alone cannot settle the
        // matter.
        QTest::newRow("bundle-only line is live")
            << lines({QStringLiteral("m=video 0 UDP/TLS/RTP/SAVPF 97"), QStringLiteral("a=bundle-only"),
                      QStringLiteral("a=rtpmap:97 VP8/90000")})
            << "video" << "VP8" << 90000 << 97;
        // The rtpmap names 111, but the m= line offers only 0; a mapping without a place on the
        // line does not count.
        QTest::newRow("mapped but not on the line")
            << lines({QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 0"), QStringLiteral("a=rtpmap:111 opus/48000/2")})
            << "audio" << "opus" << 48000 << -1;
        // 111 is a dynamic payload type, which means nothing without an rtpmap line, so no codec
        // is found.
        QTest::newRow("LF line ends, no rtpmap")
            << QStringLiteral("v=0\nm=audio 9 RTP/AVP 111\n") << "audio" << "opus" << 48000 << -1;
    }

    void payloadOfACodec()
    {
        QFETCH(QString, text);
        QFETCH(QString, kind);
        QFETCH(QString, encoding);
        QFETCH(int, clockRate);
        QFETCH(int, expected);
        // Payload types are never negative, so -1 cannot be mistaken for a found one.
        QCOMPARE(negotiatedPayload(text, kind, encoding, clockRate).value_or(-1), expected);
    }

    void mediaLines()
    {
        const QString text = QStringLiteral("v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=recvonly\r\n"
                                            "a=rtpmap:111 opus/48000/2\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                                            "a=mid:1\r\n");
        const QList<SdpMedia> media = sdpMedia(text);
        // A failed QCOMPARE leaves the slot, so the indexing below is reached only with two
        // entries.
        QCOMPARE(media.size(), 2);
        QCOMPARE(media[0].kind, QStringLiteral("audio"));
        QCOMPARE(media[0].mid, QStringLiteral("0"));
        QCOMPARE(media[0].direction, QStringLiteral("recvonly"));
        QCOMPARE(media[0].codecs.value(0).parameters, QStringLiteral("2"));
        QCOMPARE(media[1].kind, QStringLiteral("application"));
        // The second section has no direction line, and SDP's default is sendrecv.
        QCOMPARE(media[1].direction, QStringLiteral("sendrecv"));
        // This m= line ends in a word where the audio line has payload types, and formats is
        // expected to stay empty for it.
        QVERIFY(media[1].formats.isEmpty());
        // The index counts m= lines from 0. A mid that no section carries gives nullopt, not an
        // index out of range.
        QCOMPARE(mediaIndexOfMid(text, QStringLiteral("1")), std::optional<int>(1));
        QCOMPARE(mediaIndexOfMid(text, QStringLiteral("0")), std::optional<int>(0));
        QCOMPARE(mediaIndexOfMid(text, QStringLiteral("video1")), std::nullopt);
    }
};

// Starts a QCoreApplication, not a GUI one, so the test needs no display. The moc file is included
// below because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestSdp)
#include "test_sdp.moc"
