// tarvelo-server's own checks, spoken to with raw WebSocket frames: login refusals, frame
// validation, sender stamping and the version document.
#include "raw_client.h"
#include "support.h"

#include "core/codec.h"
#include "core/crypto/identity.h"
#include "dev_tls.h"

#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QWebSocket>

#include <deque>
#include <map>

using namespace tarvelo;
using namespace testing;

// Runs one server process for the whole class and talks to it mostly through RawClient, which lets
// a test send frames a proper client would not build. Tests that need a session log in with a
// fresh identity, so they do not meet each other's state on the shared server. The start-up and
// help tests launch the binary separately, and the last test stops the shared process.
class ServerTest : public QObject {
    Q_OBJECT

    QTemporaryDir _tlsDir;
    std::unique_ptr<ServerProcess> _server;

    // Reads the origin from the running server, so it can be called only once initTestCase() has
    // created `_server`.
    QString url(const QString& path = QStringLiteral("/ws")) const
    {
        return QStringLiteral("wss://%1%2").arg(_server->origin(), path);
    }

    // A logged-in raw client.
    std::unique_ptr<RawClient> login(const Identity& identity) { return loginRaw(url(), identity); }

private slots:
    void initTestCase()
    {
        const auto tls = server::ensureDevTls(_tlsDir.filePath(QStringLiteral("tls")));
        qputenv("TARVELO_CA_FILE", tls.caCertificate.toUtf8());
        // The window is set here so that loginChecks() can pick timestamps clearly outside it: ten
        // minutes is 600 seconds against 30.
        _server = std::make_unique<ServerProcess>(tls.certificate, tls.key, QJsonObject{{"auth-window-seconds", 30}});
        QVERIFY(_server->start());
    }

    void challengeCarriesNonceAndOrigin()
    {
        // The client sends nothing before this read: the server speaks first, and a login can be
        // signed only with what the challenge holds.
        RawClient client(url());
        const auto first = client.next();
        QCOMPARE(first.value("t", ""), std::string("challenge"));
        QCOMPARE(QString::fromStdString(first.value("origin", "")), _server->origin());
        QVERIFY(first.value("nonce", "").size() >= 16);
        RawClient other(url());
        // A nonce shared by two connections would let a login signed for one be used on the other.
        QVERIFY(other.next().value("nonce", "") != first.value("nonce", ""));
    }

    void loginChecks_data()
    {
        QTest::addColumn<QString>("variant");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("valid") << "valid" << true;
        QTest::newRow("bad signature") << "bad signature" << false;
        QTest::newRow("signed by another key") << "other key" << false;
        QTest::newRow("stale timestamp") << "stale" << false;
        QTest::newRow("timestamp from the future") << "future" << false;
        QTest::newRow("wrong origin") << "wrong origin" << false;
        QTest::newRow("origin null instead of the server's") << "null origin" << false;
        QTest::newRow("idBox of 31 bytes") << "short box" << false;
        QTest::newRow("ts as text") << "text ts" << false;
        QTest::newRow("another frame before login") << "ping first" << false;
        QTest::newRow("not JSON before login") << "garbage" << false;
    }

    // Builds a valid login from the challenge and then spoils one thing according to the row.
    // Origin and timestamp are changed before signing, so they are covered by a correct signature;
    // the other changes are made to the finished frame.
    void loginChecks()
    {
        QFETCH(QString, variant);
        QFETCH(bool, accepted);
        const auto identity = newIdentity();
        RawClient client(url());
        const auto challenge = client.next();
        const auto nonce = challenge.value("nonce", "");
        auto origin = challenge.value("origin", "");
        auto ts = QDateTime::currentMSecsSinceEpoch();
        // Both shifts are 600000 ms, one back and one ahead, so the window is checked on either
        // side of the server's clock.
        if (variant == "stale")
            ts -= 10 * 60 * 1000;
        if (variant == "future")
            ts += 10 * 60 * 1000;
        if (variant == "wrong origin")
            origin = "evil.example:443";
        if (variant == "null origin")
            origin = "null";
        // For "other key" a second identity signs, and the next step puts the first identity's
        // address into `idSign`. The signature is well formed but does not belong to the key the
        // frame claims.
        auto frame = authFrame(variant == "other key" ? newIdentity() : identity, nonce, origin, ts);
        if (variant == "other key")
            frame["idSign"] = identity.address();
        if (variant == "bad signature") {
            auto sig = unb64(frame["sig"].get<std::string>());
            // Flips a single bit and keeps the length, so the refusal has to come from verifying
            // the signature and not from a size check.
            sig[10] ^= 1;
            frame["sig"] = b64(sig);
        }
        // Still correct base64, so only the decoded length is wrong.
        if (variant == "short box")
            frame["idBox"] = b64(Bytes(31, 7));
        // The same digits as the valid value, quoted. It must be refused for its type, not
        // converted to a number.
        if (variant == "text ts")
            frame["ts"] = std::to_string(ts);
        if (variant == "ping first")
            frame = Json{{"t", "ping"}};
        if (variant == "garbage")
            client.sendText("not json");
        else
            client.send(frame);
        if (accepted) {
            QCOMPARE(client.next().value("t", ""), std::string("ready"));
            QVERIFY(!client.closed());
        } else {
            // A refused login gets no explanation: the connection closes, and the short read after
            // it confirms that neither "ready" nor an error frame was sent.
            QVERIFY(client.waitClosed());
            QVERIFY(client.next(100).is_null());
        }
    }

    void replayedLoginIsRefused()
    {
        const auto identity = newIdentity();
        RawClient first(url());
        const auto challenge = first.next();
        const auto frame = authFrame(identity, challenge["nonce"], challenge["origin"], QDateTime::currentMSecsSinceEpoch());
        first.send(frame);
        QCOMPARE(first.next().value("t", ""), std::string("ready"));

        RawClient replay(url());
        QCOMPARE(replay.next().value("t", ""), std::string("challenge"));
        // Sent moments after the first login, so the timestamp is still inside the 30-second
        // window and the refusal rests on the nonce alone.
        replay.send(frame); // signed over the first connection's nonce
        QVERIFY(replay.waitClosed());
    }

    // Each row is sent after a successful login, where a bad frame costs an error and not the
    // connection. Before login the same kind of input closes it, as loginChecks() shows with
    // "garbage" and "ping first".
    void malformedFramesAreAnsweredWithErrors_data()
    {
        QTest::addColumn<QString>("frame");
        QTest::newRow("not JSON") << "{oops";
        QTest::newRow("array") << "[1,2]";
        QTest::newRow("type not text") << "{\"t\":5}";
        QTest::newRow("unknown type") << "{\"t\":\"teleport\"}";
        QTest::newRow("watch without list") << "{\"t\":\"watch\",\"keys\":\"abc\"}";
        QTest::newRow("lookup with no phones") << "{\"t\":\"lookup\",\"phones\":[]}";
        // The digits of a phone number, but as a JSON number; the list may hold only text.
        QTest::newRow("lookup with a number") << "{\"t\":\"lookup\",\"phones\":[79131234567]}";
        QTest::newRow("vault-put version as text") << "{\"t\":\"vault-put\",\"version\":\"1\",\"blob\":\"eA\"}";
        QTest::newRow("vault-put negative version") << "{\"t\":\"vault-put\",\"version\":-1,\"blob\":\"eA\"}";
        QTest::newRow("phone-confirm without code") << "{\"t\":\"phone-confirm\",\"phone\":\"+79131234567\"}";
        QTest::newRow("push-token without token") << "{\"t\":\"push-token\",\"platform\":\"android\"}";
        QTest::newRow("envelope without id") << "{\"t\":\"envelope\",\"to\":\"x\",\"kind\":\"offer\",\"ct\":\"eA\"}";
        // Authentication belongs to the start of a connection; repeating it in an open session is
        // an error, though not a reason to close.
        QTest::newRow("second auth") << "{\"t\":\"auth\"}";
    }

    void malformedFramesAreAnsweredWithErrors()
    {
        QFETCH(QString, frame);
        auto client = login(newIdentity());
        client->sendText(frame);
        const auto error = client->next();
        QCOMPARE(error.value("t", ""), std::string("error"));
        QVERIFY(!error.value("code", "").empty());
        // The ping proves the session still works. Since the very next frame must be the pong, it
        // also proves that the bad frame was answered exactly once.
        client->send(Json{{"t", "ping"}});
        QCOMPARE(client->next().value("t", ""), std::string("pong"));
        QVERIFY(!client->closed());
    }

    void envelopeToBadAddressIsAcknowledgedAsRejected()
    {
        auto client = login(newIdentity());
        client->send(Json{{"t", "envelope"}, {"id", "abc"}, {"to", "not-an-address"}, {"kind", "offer"}, {"ct", "eA"}});
        // Two answers are expected in this order: the error tells what is wrong, then the ack
        // settles the id, so a sender waiting on "abc" is not left hanging.
        QCOMPARE(client->next().value("t", ""), std::string("error"));
        const auto ack = client->next();
        QCOMPARE(ack.value("t", ""), std::string("ack"));
        QCOMPARE(ack.value("id", ""), std::string("abc"));
        QVERIFY(ack.value("delivery", "") != "online");
    }

    // Only the envelope kinds of the protocol, with a base64url "ct", are relayed; anything else
    // is refused with "rejected", and the recipient sees nothing of it.
    void envelopeKindAndCipherTextAreChecked_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("ct");
        QTest::addColumn<bool>("relayed");
        QTest::newRow("an offer") << "offer" << "eA" << true;
        QTest::newRow("a call packet") << "session" << "Y3Q" << true;
        // "eA==" is one byte in four characters; padding at the end is allowed although the other
        // rows leave it out.
        QTest::newRow("a transfer, padded") << "transfer" << "eA==" << true;
        QTest::newRow("an unknown kind") << "zzz" << "eA" << false;
        // Kinds are compared exactly, so "Offer" is as unknown as "zzz".
        QTest::newRow("a kind in other case") << "Offer" << "eA" << false;
        QTest::newRow("not base64 at all") << "session" << "!!!!" << false;
        // "+" and "/" belong to standard base64; base64url has "-" and "_" in their place.
        QTest::newRow("the other base64 alphabet") << "session" << "a+b/" << false;
        // Five characters are one full group of four and one left over. That one carries 6 bits,
        // less than a byte, so no input encodes to this length.
        QTest::newRow("a length no encoding gives") << "session" << "eAAAA" << false;
        // Four characters, a valid length, but "=" may stand only at the end.
        QTest::newRow("padding inside") << "session" << "e=A=" << false;
    }

    void envelopeKindAndCipherTextAreChecked()
    {
        QFETCH(QString, kind);
        QFETCH(QString, ct);
        QFETCH(bool, relayed);
        const auto bob = newIdentity();
        auto recipient = login(bob);
        auto sender = login(newIdentity());
        sender->send(Json{{"t", "envelope"}, {"id", "e1"}, {"to", bob.address()}, {"kind", kind.toStdString()},
                          {"ct", ct.toStdString()}});
        // Asks for the ack by type, because a refused envelope can bring an error frame first.
        const auto ack = sender->nextOf("ack");
        QCOMPARE(ack.value("delivery", ""), std::string(relayed ? "online" : "rejected"));
        // Silence can be shown only by waiting, so refused rows wait a short 300 ms, while relayed
        // ones get up to 3 seconds and normally return much sooner.
        const auto got = recipient->next(relayed ? 3000 : 300);
        // The text must come back as it was sent, not decoded and encoded again: "eA==" keeps its
        // padding.
        if (relayed)
            QCOMPARE(got.value("ct", ""), ct.toStdString());
        else
            QVERIFY(got.is_null());
    }

    void oversizedEnvelopeIsRefusedAndTooLargeMessageCloses()
    {
        auto client = login(newIdentity());
        const std::string big(256 * 1024 + 1, 'x');
        client->send(Json{{"t", "envelope"}, {"id", "big"}, {"to", newIdentity().address()}, {"kind", "offer"}, {"ct", big}});
        QCOMPARE(client->next().value("t", ""), std::string("error"));
        QCOMPARE(client->next().value("delivery", ""), std::string("rejected"));
        // 3 MiB, or 3145728 characters, is too much for the connection itself, so it closes
        // instead of answering with an error. This has to be the last step, as the client is
        // unusable afterwards.
        client->sendText(QString(3 * 1024 * 1024, QLatin1Char('x')));
        QVERIFY(client->waitClosed());
    }

    // Sends 400 pings without reading in between and then sorts the answers: each ping must bring
    // either a pong or a "rate-limited" error.
    void floodingIsRateLimitedWithoutDroppingTheConnection()
    {
        auto client = login(newIdentity());
        for (int i = 0; i < 400; ++i)
            client->send(Json{{"t", "ping"}});
        int pongs = 0, limited = 0;
        // The first read uses the default wait, the later ones treat 500 ms without a frame as the
        // end of the answers.
        for (Json frame = client->next(); !frame.is_null(); frame = client->next(500)) {
            // The comparisons add 0 or 1, so one frame raises at most one of the counters.
            pongs += frame.value("t", "") == "pong";
            limited += frame.value("code", "") == "rate-limited";
        }
        QVERIFY(pongs >= 200);
        QVERIFY(limited > 0);
        // No ping may be dropped silently: 250 pongs, for example, have to come with exactly 150
        // refusals. The split itself depends on timing, which is why only a lower bound is set for
        // each part.
        QCOMPARE(pongs + limited, 400);
        QVERIFY(!client->closed());
    }

    void startupRefusals_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        // A misspelt key stops the server instead of being ignored, so a setting cannot be lost
        // without notice.
        QTest::newRow("unknown key") << "{\"prot\":1}" << QStringList{"--dev"} << "unknown configuration key";
        // Origin, certificate and key are all given, so the log sender is the one thing left to
        // object to when --dev is missing.
        QTest::newRow("log sender outside development") << "{\"sms-sender\":\"log\",\"origin\":\"a:1\",\"tls-cert\":\"c\",\"tls-key\":\"k\"}" << QStringList{}
                                                        << "only allowed with --dev";
        QTest::newRow("no certificate outside development") << "{\"origin\":\"a:1\"}" << QStringList{} << "tls-cert";
        // Runs with --dev so that the missing origin and certificate do not cause the refusal
        // first.
        QTest::newRow("TURN URLs without a secret") << "{\"turn-urls\":[\"turn:x\"]}" << QStringList{"--dev"} << "turn-secret";
        QTest::newRow("not JSON") << "{" << QStringList{"--dev"} << "not a JSON object";
    }

    void startupRefusals()
    {
        QFETCH(QString, config);
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        QTemporaryDir dir;
        QFile file(dir.filePath("server.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(config.toUtf8());
        // Closing writes the buffered text out; the server process could read an empty file
        // otherwise.
        file.close();
        QProcess process;
        endsWithTheTest(process);
        // A temporary data directory, a free port and the loopback address keep this process apart
        // from the shared server, which is running at the same time.
        process.start(QStringLiteral(TARVELO_SERVER_BINARY),
                      arguments + QStringList{"--config", file.fileName(), "--data", dir.filePath("data"), "--port", "0",
                                              "--listen", "127.0.0.1"});
        // A server that accepts the configuration would go on running, so a missing refusal shows
        // up here as a timeout.
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 1);
        // Looks for a part of the message only, so the wording around it may change. On failure
        // the test prints the text it was looking for.
        QVERIFY2(process.readAllStandardError().contains(message.toUtf8()), qPrintable(message));
    }

    void helpDescribesTheOptions()
    {
        QProcess process;
        endsWithTheTest(process);
        process.start(QStringLiteral(TARVELO_SERVER_BINARY), {"--help"});
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0);
        const auto help = process.readAllStandardOutput();
        for (const char* option : {"--config", "--data", "--port", "--listen", "--origin", "--dev"})
            QVERIFY2(help.contains(option), option);
    }

    void binaryMessageAfterLoginGetsAnError()
    {
        auto client = login(newIdentity());
        // After login a binary message costs one error. Before login it closes the connection with
        // code 1008, as the `ws` test below expects.
        client->socket().sendBinaryMessage("\x01\x02");
        QCOMPARE(client->next().value("t", ""), std::string("error"));
    }

    // The frame claims to come from mallory over a connection logged in as alice. The receiver
    // must see alice, because the sender is taken from the login and not from the frame. Mallory
    // never connects; only the address is used.
    void relayedEnvelopesCarryTheAuthenticatedSender()
    {
        const auto alice = newIdentity();
        const auto bob = newIdentity();
        const auto mallory = newIdentity();
        auto sender = login(alice);
        auto receiver = login(bob);
        sender->send(Json{{"t", "envelope"}, {"id", "id1"}, {"to", bob.address()}, {"kind", "offer"},
                          {"ct", "eA"}, {"from", mallory.address()}});
        const auto ack = sender->nextOf("ack");
        QCOMPARE(ack.value("delivery", ""), std::string("online"));
        const auto relayed = receiver->nextOf("envelope");
        QCOMPARE(relayed.value("from", ""), alice.address());
        // The id concerns the sender and its ack, and the recipient already knows its own address,
        // so neither field is passed on.
        QVERIFY(!relayed.contains("id"));
        QVERIFY(!relayed.contains("to"));
    }

    void envelopesOfEverySizeArriveWholeAndInOrderBothWays()
    {
        // Sizes around the socket buffers' block boundaries, after idle pauses that leave the
        // buffers empty, and a burst written back to back.
        const auto alice = newIdentity();
        const auto bob = newIdentity();
        auto a = login(alice);
        auto b = login(bob);
        // The lengths sit just below, on and just above 256, 4096 and 16384. Above them the step
        // is 2, as in 258 and not 257: 257 is 4 * 64 + 1, a length base64 cannot have, and the
        // server would refuse it. The largest, 250000, stays below the 262145 characters that are
        // refused elsewhere in this class.
        const std::vector<int> sizes{2, 200, 255, 256, 258, 4095, 4096, 4098, 16383, 16384, 16386, 32770, 100000, 250000};
        int serial = 0;
        // Makes a text whose content depends on position and call number. A constant filler would
        // compare equal even if blocks were swapped or repeated on the way.
        const auto cipherText = [&serial](int size) {
            std::string ct(size_t(size), 'A');
            for (int i = 0; i < size; ++i)
                ct[size_t(i)] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[(i * 7 + serial) % 64];
            ++serial;
            return ct;
        };
        // Borrowed pointers; `a` and `b` own the clients and live until the end of the test.
        const std::vector<std::pair<RawClient*, RawClient*>> directions{{a.get(), b.get()}, {b.get(), a.get()}};
        for (const auto& [from, to] : directions) {
            const std::string toAddress = to == b.get() ? bob.address() : alice.address();
            for (const int size : sizes) {
                const auto ct = cipherText(size);
                from->send(Json{{"t", "envelope"}, {"id", "s"}, {"to", toAddress}, {"kind", "offer"}, {"ct", ct}});
                // Each envelope is acknowledged and received before the next one is sent, so this
                // loop has a single envelope under way at a time. The burst below does the
                // opposite.
                QCOMPARE(from->nextOf("ack").value("delivery", ""), std::string("online"));
                QCOMPARE(to->nextOf("envelope").value("ct", ""), ct);
                QTest::qWait(20);
            }
            std::vector<std::string> burst;
            for (const int size : sizes) {
                burst.push_back(cipherText(size));
                // The envelopes of a burst share one id, so their acks can only be counted, not
                // matched. The order is checked at the receiver, by content.
                from->send(Json{{"t", "envelope"}, {"id", "b"}, {"to", toAddress}, {"kind", "offer"}, {"ct", burst.back()}});
            }
            // The receiver is read first, while the 14 acks wait unread in the sending client;
            // both sides still have to add up to the whole burst.
            for (const auto& ct : burst)
                QCOMPARE(to->nextOf("envelope").value("ct", ""), ct);
            for (size_t i = 0; i < burst.size(); ++i)
                QCOMPARE(from->nextOf("ack").value("delivery", ""), std::string("online"));
        }
    }

    void webSocketOnAnotherPathIsRefused()
    {
        RawClient client(url(QStringLiteral("/other")));
        // Closed without a challenge: a session starts on /ws only, and the read after the close
        // confirms that nothing was sent.
        QVERIFY(client.waitClosed());
        QVERIFY(client.next(100).is_null());
    }

    // The `ws` package of Node, a client that is not ours, against the port: ping and pong,
    // fragments with a control frame between them, the closing handshake from either side,
    // text that is not UTF-8, a message over the limit; each close code as it read it.
    void webSocketClientNotOursReadsTheServerRight()
    {
        const QString modules = QStringLiteral(TARVELO_WS_MODULES);
        // The package is optional on a developer's machine, so its absence skips the test instead
        // of failing it.
        if (!QFileInfo::exists(modules + "/ws/package.json"))
            QSKIP("no ws package (tests/e2e/browser/setup installs it)");
        QProcess node;
        endsWithTheTest(node);
        // The script gets the address, the CA file that initTestCase() put into the environment,
        // and the place to load `ws` from.
        node.start(QStringLiteral("node"), {QStringLiteral(TARVELO_WS_PEER), url(), qEnvironmentVariable("TARVELO_CA_FILE"),
                                            modules});
        QVERIFY(node.waitForStarted());
        QVERIFY(node.waitForFinished(60000));
        const auto err = node.readAllStandardError();
        // The script's error output becomes the failure message, since its result lines are not
        // read when it exits with an error.
        QVERIFY2(node.exitCode() == 0, err.constData());
        struct Expected {
            int code;
            std::string reason;
            std::vector<std::string> pongs;
        };
        // What the script must report for each named case. 4000 lies in the range left to
        // applications, the others are standard codes for bad data (1007), broken policy (1008)
        // and excess size (1009). In the fragmented case the pong "between" shows that a ping is
        // answered in the middle of a message, before the whole is refused for lack of a login.
        const std::map<std::string, Expected> expected{
            {"ping then close", {4000, "", {"tarvelo"}}},
            {"fragmented frame before login", {1008, "login first", {"between"}}},
            {"text that is not UTF-8", {1007, "text not UTF-8", {}}},
            {"message over the limit before login", {1009, "message too big", {}}},
            {"binary before login", {1008, "login first", {}}},
        };
        size_t cases = 0;
        for (const auto& line : node.readAllStandardOutput().split('\n')) {
            // The output ends with a newline, so the split leaves an empty last piece that is not
            // JSON.
            if (line.trimmed().isEmpty())
                continue;
            const auto seen = Json::parse(line.toStdString());
            const auto name = seen["name"].get<std::string>();
            // Checked before `at()`, which throws on an unknown name.
            QVERIFY2(expected.contains(name), name.c_str());
            const auto& want = expected.at(name);
            QVERIFY2(seen["errors"].empty(), (name + ": " + seen["errors"].dump()).c_str());
            // The recorded text is itself JSON inside a JSON string, hence the second parse. The
            // challenge comes first even in the cases that end in a refusal.
            QCOMPARE(typeOf(Json::parse(seen["texts"][0].get<std::string>())), std::string("challenge"));
            QCOMPARE(seen["code"].get<int>(), want.code);
            QCOMPARE(seen["reason"].get<std::string>(), want.reason);
            QCOMPARE(seen["pongs"].get<std::vector<std::string>>(), want.pongs);
            QCOMPARE(seen["extensions"].get<std::string>(), std::string()); // compression not taken up
            ++cases;
        }
        // The loop would pass on empty output, so the number of results is checked as well.
        QCOMPARE(cases, expected.size());
    }

    void versionDocument_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        const QByteArray doc = "{\"macos\":{\"latest\":\"1.4.1\",\"blocking\":true,\"url\":\"https://x/dl\"},\"default\":{\"latest\":\"1.0.0\"}}";
        // The body is compared byte for byte, so the server has to keep the order of keys as
        // written in the file: latest, blocking, url.
        QTest::newRow("platform entry") << doc << "macos" << 200 << QByteArray("{\"latest\":\"1.4.1\",\"blocking\":true,\"url\":\"https://x/dl\"}");
        QTest::newRow("default entry") << doc << "android" << 200 << QByteArray("{\"latest\":\"1.0.0\"}");
        // An empty `file` means that none is written; the answer is then an empty object, not an
        // error.
        QTest::newRow("no file") << QByteArray() << "macos" << 200 << QByteArray("{}");
        // A file that cannot be parsed is reported as 500, unlike a missing one. The body of that
        // answer is not compared.
        QTest::newRow("broken file") << QByteArray("{nope") << "macos" << 500 << QByteArray();
    }

    void versionDocument()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, platform);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        const auto path = _server->dataDir() + "/data/version.json";
        // Removes what the row before left behind. The server is not restarted between rows, so it
        // has to notice the changed file by itself.
        QFile::remove(path);
        if (!file.isEmpty()) {
            // The block closes the file, and so writes it out, before the request is made.
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(file);
        }
        QNetworkAccessManager network;
        QNetworkRequest request(QUrl(QStringLiteral("https://%1/version?platform=%2").arg(_server->origin(), platform)));
        // Uses the signaling client's TLS settings, so that the request accepts the certificate
        // made for this test run.
        request.setSslConfiguration(SignalingClient::tlsConfiguration());
        std::unique_ptr<QNetworkReply> reply(network.get(request));
        QVERIFY(QTest::qWaitFor([&] { return reply->isFinished(); }, 5000));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
        if (status == 200)
            QCOMPARE(reply->readAll(), body);
    }

    // Has to stay the last test: Qt Test runs the slots in the order of declaration, and the
    // shared server is gone after this one.
    void stopsCleanlyOnSigterm()
    {
        auto client = login(newIdentity());
        QCOMPARE(_server->stop(), 0);
        // The connected client must see its connection end too, so a session that is still open
        // does not hold up the exit.
        QVERIFY(client->waitClosed());
        QVERIFY(_server->log().contains("stopped"));
    }
};

QTEST_GUILESS_MAIN(ServerTest)
#include "test_server.moc"
