// Offer and answer against a standard WebRTC peer: real Chromium descriptions (captured from
// Chromium 156, in fixtures/) and, where chromium is installed, a live headless Chromium that
// offers to the engine and answers it.
#include "call/call_engine.h"
#include "call/sdp.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <signal.h>
#include <unistd.h>

using namespace tarvelo;

namespace {

// Holds both the recorded descriptions read by fixture() and the page BrowserPeer opens, so both
// must stay in this one directory.
const QString fixtures = QStringLiteral(TARVELO_SDP_FIXTURES);

// A missing file ends the whole test program through qFatal, because a helper that returns a value
// cannot use QVERIFY. The file is opened without the Text flag, so line ends reach the SDP parser
// as they are stored.
QString fixture(const QString& name)
{
    QFile file(fixtures + QLatin1Char('/') + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return QString::fromUtf8(file.readAll());
}

// One HTTP request of the page, answered by `reply`.
struct Request {
    // Owned by the server inside BrowserPeer, so a Request must be answered while that BrowserPeer
    // still exists.
    QTcpSocket* socket = nullptr;
    QByteArray method;
    QByteArray path;
    QByteArray body;
};

// A headless Chromium running fixtures/sdp-peer.html, which talks to this test over HTTP
// on 127.0.0.1. The browser is ended with the object.
class BrowserPeer {
public:
    static QString executable() { return QStandardPaths::findExecutable(QStringLiteral("chromium")); }

    // The order matters: the handler is connected and the server listens before the browser
    // starts, since the page's address carries the port. No port is given to listen(), so the
    // system picks a free one and serverPort() tells which.
    explicit BrowserPeer(const QString& mode)
    {
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                socket->setParent(&_server);
                QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] { _read(socket); });
            }
        });
        if (!_server.listen(QHostAddress::LocalHost))
            qFatal("cannot listen on 127.0.0.1");
        const QString page = QStringLiteral("file://%1/sdp-peer.html#%2,%3").arg(fixtures, mode).arg(_server.serverPort());
        _browser.setProcessChannelMode(QProcess::MergedChannels);
        // A group of its own: Chromium's helper processes end with it.
        _browser.setChildProcessModifier([] { setsid(); });
        // The fake device flags supply synthetic camera and microphone input and accept the
        // permission prompt without a user. The temporary profile keeps this run apart from any
        // other browser on the machine.
        _browser.start(executable(), {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"),
                                      QStringLiteral("--use-fake-device-for-media-stream"),
                                      QStringLiteral("--use-fake-ui-for-media-stream"),
                                      QStringLiteral("--user-data-dir=") + _profile.path(), page});
    }

    ~BrowserPeer()
    {
        // Read before terminate(), because QProcess reports 0 once the process has ended. After
        // setsid() in the child this pid is also the number of its process group.
        const qint64 group = _browser.processId();
        _browser.terminate(); // lets Chromium close its profile and its helpers
        if (!_browser.waitForFinished(5000)) {
            _browser.kill();
            _browser.waitForFinished(5000);
        }
        // The negative pid addresses the whole group and catches helpers that outlived the
        // browser. The check is needed because a browser that never started has pid 0, and kill(0)
        // would signal the test's own group.
        if (group > 0)
            ::kill(-pid_t(group), SIGKILL);
    }

    // The next request for `path`, within 20 s.
    std::optional<Request> next(const QByteArray& path)
    {
        // Takes the oldest request for the path out of the queue. Requests for other paths stay
        // queued, so a later next() still finds them even if they arrived first.
        auto find = [&]() -> std::optional<Request> {
            for (qsizetype i = 0; i < _requests.size(); ++i) {
                if (_requests.at(i).path == path)
                    return _requests.takeAt(i);
            }
            return std::nullopt;
        };
        std::optional<Request> found;
        // Waiting runs the event loop, which is what lets _read() receive data at all. The
        // predicate stores its find in `found`, so a timeout leaves it empty and the caller has to
        // check.
        QTest::qWaitFor([&] { return bool(found = find()); }, 20000);
        return found;
    }

    static void reply(const Request& request, const QByteArray& body = {})
    {
        request.socket->write("HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\n"
                              "Connection: close\r\nContent-Length: "
                              + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        // Closes only after the pending bytes are written, so the reply is not cut short.
        request.socket->disconnectFromHost();
    }

    // What the page reported about its lines, as {mid: direction}; "rejected" for a stopped line.
    QJsonObject result()
    {
        // A timeout and a body that is not a JSON object both end as an empty object, which
        // verifyBrowserLines() reports as its first failure.
        const std::optional<Request> request = next("/result");
        if (!request)
            return {};
        reply(*request);
        return QJsonDocument::fromJson(request->body).object();
    }

private:
    void _read(QTcpSocket* socket)
    {
        // TCP may deliver a request in pieces, so bytes collect per socket until the headers and
        // the whole body are there. An incomplete request just returns, and the next readyRead
        // tries again.
        QByteArray& buffer = _buffers[socket];
        buffer += socket->readAll();
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        qsizetype length = 0;
        for (const QByteArray& line : lines) {
            // The header name is matched in any case and is 15 characters long with its colon:
            // "Content-Length: 42\r" leaves " 42\r", and trimming gives 42. Without this header
            // the length stays 0, as for a GET.
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        // The 4 is the blank line "\r\n\r\n" between headers and body.
        if (buffer.size() < headerEnd + 4 + length)
            return;
        // "GET /offer HTTP/1.1" gives the method "GET" and the path "/offer". value() yields an
        // empty array for a part that is absent, where at() would assert.
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        _requests.append({socket, first.value(0), first.value(1), buffer.mid(headerEnd + 4, length)});
        // `buffer` refers to this entry and is dangling afterwards, so the removal must stay the
        // last step.
        _buffers.remove(socket);
    }

    // Declared first and so destroyed last: the directory is deleted after the browser that writes
    // to it has been ended.
    QTemporaryDir _profile;
    QTcpServer _server;
    QProcess _browser;
    QHash<QTcpSocket*, QByteArray> _buffers;
    QList<Request> _requests;
};

// What a line of an answer must look like where we have that medium: live, sending and
// receiving, at the payload type the offer gave the codec.
void verifyAnsweredLine(const SdpMedia& offered, const SdpMedia& answered, const QString& codec, int clockRate)
{
    QCOMPARE(answered.kind, offered.kind);
    QCOMPARE(answered.mid, offered.mid);
    // In SDP, port 0 on a media line means that the line is refused.
    QVERIFY2(answered.port != 0, qPrintable(answered.kind + QStringLiteral(" line rejected")));
    QCOMPARE(answered.direction, QStringLiteral("sendrecv"));
    // The expected number comes from the offer, since dynamic payload types are chosen by the
    // offering side. Encoding names are compared without case, and the clock rate must match too.
    const std::optional<int> expected = [&]() -> std::optional<int> {
        for (const SdpCodec& c : offered.codecs) {
            if (c.encoding.compare(codec, Qt::CaseInsensitive) == 0 && c.clockRate == clockRate)
                return c.payload;
        }
        return std::nullopt;
    }();
    QVERIFY(expected);
    // The first format on a line is the preferred one. If the offer has Opus at 111, the answer
    // has to list 111 first; an empty list gives -1, which matches no payload type.
    QCOMPARE(answered.formats.value(0, -1), *expected);
}

void verifyAnswer(const QString& offer, const QString& answer)
{
    const QList<SdpMedia> offered = sdpMedia(offer);
    const QList<SdpMedia> answered = sdpMedia(answer);
    QCOMPARE(answered.size(), offered.size());
    for (qsizetype i = 0; i < offered.size(); ++i) {
        if (offered.at(i).kind == QLatin1String("audio"))
            verifyAnsweredLine(offered.at(i), answered.at(i), QStringLiteral("opus"), 48000);
        else if (offered.at(i).kind == QLatin1String("video"))
            verifyAnsweredLine(offered.at(i), answered.at(i), QStringLiteral("VP8"), 90000);
    }
    QVERIFY(answer.contains(QLatin1String("a=group:BUNDLE ")));
    // No transport-wide feedback is promised that our RTP could not be the subject of.
    QVERIFY(!answer.contains(QLatin1String("transport-cc")));
}

// The browser's view of the negotiated lines: every audio and video line sends and receives.
void verifyBrowserLines(const QJsonObject& result)
{
    QVERIFY2(!result.isEmpty(), "the page reported nothing");
    QVERIFY2(!result.contains(QLatin1String("error")), qPrintable(result.value(QLatin1String("error")).toString()));
    QStringList kinds;
    for (const QJsonValue& value : result.value(QLatin1String("lines")).toArray()) {
        const QJsonObject line = value.toObject();
        kinds.append(line.value(QLatin1String("kind")).toString());
        QVERIFY(!line.value(QLatin1String("rejected")).toBool());
        QCOMPARE(line.value(QLatin1String("direction")).toString(), QStringLiteral("sendrecv"));
    }
    // Sorting makes the check independent of line order, while comparing the full list still
    // demands exactly one audio and one video line.
    kinds.sort();
    QCOMPARE(kinds, (QStringList{QStringLiteral("audio"), QStringLiteral("video")}));
}

} // namespace

class TestSdpInterop : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the other slots, so the variable is set before the first CallEngine is
    // created.
    void initTestCase() { qputenv("TARVELO_MEDIA", "test"); }

    void answersBrowserOffers_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("withoutOpusParameters");
        // Opus first at 111 beside RED, G.722, PCMU/A, CN and DTMF; VP8 at 96 first among VP9,
        // H.264, AV1 with RTX, RED and ULPFEC; a dozen header extensions, extmap-allow-mixed
        // and a data channel.
        QTest::newRow("audio, video, data channel") << QStringLiteral("chromium-156-offer.sdp") << false;
        // As a stack that leaves Opus at its defaults offers it.
        QTest::newRow("Opus without parameters") << QStringLiteral("chromium-156-offer.sdp") << true;
        // The same peer preferring others: video first with VP9, AV1 and H.264 before VP8,
        // PCMU and G.722 before Opus, the data channel last.
        QTest::newRow("video first, VP8 and Opus not preferred") << QStringLiteral("chromium-156-offer-video-first.sdp")
                                                                << false;
    }

    void answersBrowserOffers()
    {
        QFETCH(QString, file);
        QFETCH(bool, withoutOpusParameters);
        QString offer = fixture(file);
        if (withoutOpusParameters)
            offer.remove(QRegularExpression(QStringLiteral("a=fmtp:111 [^\r\n]*\r\n")));
        CallEngine engine{QList<IceServer>()};
        QCoro::waitFor(engine.start(true));
        const QString answer = QCoro::waitFor(engine.createAnswer(offer));
        if (qEnvironmentVariableIsSet("TARVELO_PRINT_SDP"))
            qInfo().noquote() << answer;
        verifyAnswer(offer, answer);
        // We do not decode Opus's in-band FEC and say so, whatever the offer asked.
        const int opus = negotiatedPayload(answer, QStringLiteral("audio"), QStringLiteral("opus"), 48000).value_or(-1);
        QVERIFY2(answer.contains(QRegularExpression(QStringLiteral("a=fmtp:%1 [^\r\n]*useinbandfec=0").arg(opus))),
                 qPrintable(answer));
        QVERIFY2(!answer.contains(QLatin1String("useinbandfec=1")), qPrintable(answer));
        QCoro::waitFor(engine.dispose());
    }

    void offerNamesWhatBrowsersNeed()
    {
        CallEngine engine{QList<IceServer>()};
        QCoro::waitFor(engine.start(true));
        const QString offer = QCoro::waitFor(engine.createOffer());
        QCoro::waitFor(engine.dispose());
        const QList<SdpMedia> lines = sdpMedia(offer);
        if (qEnvironmentVariableIsSet("TARVELO_PRINT_SDP"))
            qInfo().noquote() << offer;
        QCOMPARE(lines.size(), 2);
        const int opus = negotiatedPayload(offer, QStringLiteral("audio"), QStringLiteral("opus"), 48000).value_or(-1);
        const int vp8 = negotiatedPayload(offer, QStringLiteral("video"), QStringLiteral("VP8"), 90000).value_or(-1);
        QVERIFY(offer.contains(QStringLiteral("a=rtpmap:%1 opus/48000/2\r\n").arg(opus)));
        QVERIFY(offer.contains(QStringLiteral("a=fmtp:%1 minptime=10;useinbandfec=0").arg(opus)));
        for (const char* feedback : {"nack", "nack pli", "ccm fir"})
            QVERIFY2(offer.contains(QStringLiteral("a=rtcp-fb:%1 %2\r\n").arg(vp8).arg(QLatin1String(feedback))), feedback);
        QVERIFY(offer.contains(QLatin1String("a=rtcp-mux")));
        QVERIFY(offer.contains(QLatin1String("a=group:BUNDLE ")));
        // Every line has a port of its own, so a peer that cannot bundle still takes video;
        // one that can bundles them all.
        for (const SdpMedia& line : lines)
            QVERIFY2(line.port != 0 && !line.bundleOnly, qPrintable(line.kind));
        QVERIFY(!offer.contains(QLatin1String("transport-cc")));
        for (const SdpMedia& line : lines)
            QCOMPARE(line.direction, QStringLiteral("sendrecv"));
    }

    // The page is served the engine's offer on /offer, posts its answer to /answer and then its
    // own view of the lines to /result. The offer is ready before the browser starts, so it takes
    // nothing from the 20 s wait.
    void browserAnswersOurOffer()
    {
        if (BrowserPeer::executable().isEmpty())
            QSKIP("chromium is not installed");
        CallEngine engine{QList<IceServer>()};
        QCoro::waitFor(engine.start(true));
        const QString offer = QCoro::waitFor(engine.createOffer());
        BrowserPeer browser(QStringLiteral("answer"));
        const std::optional<Request> get = browser.next("/offer");
        QVERIFY(get);
        BrowserPeer::reply(*get, offer.toUtf8());
        const std::optional<Request> answer = browser.next("/answer");
        QVERIFY(answer);
        BrowserPeer::reply(*answer);
        QCoro::waitFor(engine.acceptAnswer(QString::fromUtf8(answer->body)));
        verifyBrowserLines(browser.result());
        // The same check as for the engine's answers with the roles swapped: here the engine's
        // payload numbers must come back from the browser.
        verifyAnswer(offer, QString::fromUtf8(answer->body));
        QCoro::waitFor(engine.dispose());
    }

    // One request carries both directions: the body of /offer is the browser's description and the
    // reply to it is the engine's answer. The request therefore stays open until createAnswer()
    // has finished.
    void browserTakesOurAnswer()
    {
        if (BrowserPeer::executable().isEmpty())
            QSKIP("chromium is not installed");
        CallEngine engine{QList<IceServer>()};
        QCoro::waitFor(engine.start(true));
        BrowserPeer browser(QStringLiteral("offer"));
        const std::optional<Request> offer = browser.next("/offer");
        QVERIFY(offer);
        const QString answer = QCoro::waitFor(engine.createAnswer(QString::fromUtf8(offer->body)));
        BrowserPeer::reply(*offer, answer.toUtf8());
        verifyAnswer(QString::fromUtf8(offer->body), answer);
        verifyBrowserLines(browser.result());
        QCoro::waitFor(engine.dispose());
    }
};

QTEST_MAIN(TestSdpInterop)
#include "test_sdp_interop.moc"
