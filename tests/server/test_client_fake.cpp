// SignalingClient's precise behaviour against a scripted TLS WebSocket server in this process.
#include "support.h"

#include "core/codec.h"
#include "core/crypto/identity.h"
#include "dev_tls.h"

#include <QFile>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslKey>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>

using namespace tarvelo;
using namespace testing;
using std::chrono::milliseconds;

namespace {

// Speaks whatever the test tells it to. By default it sends a challenge and answers a valid
// "auth" with the configured "ready".
class FakeServer : public QObject {
public:
    // Listens on loopback with the given development certificate. Frames go to the most recently
    // accepted connection, so a reconnecting client takes over from its earlier socket without
    // further setup.
    FakeServer(const server::DevTlsFiles& tls)
        : _server(QStringLiteral("fake"), QWebSocketServer::SecureMode)
    {
        QFile keyFile(tls.key);
        keyFile.open(QIODevice::ReadOnly);
        auto config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificateChain(QSslCertificate::fromPath(tls.certificate));
        config.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
        // The client is not asked for a certificate; it proves who it is with the signed "auth"
        // frame instead.
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        _server.setSslConfiguration(config);
        // Port 0 lets the system pick a free port, which origin() then reads back, so tests need
        // no fixed port.
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QWebSocketServer::newConnection, this, [this] {
            while (auto* socket = _server.nextPendingConnection()) {
                socket->setParent(this);
                _socket = socket;
                ++connections;
                // Each frame is recorded before it is answered, so once a client is online its
                // "auth" is already in `received`. The signature is not checked here; the test
                // that cares about it verifies it from the recorded frame.
                QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
                    auto frame = Json::parse(text.toStdString());
                    received.push_back(frame);
                    if (frame["t"] == "auth" && ready)
                        send(*ready);
                });
                // Read when a connection arrives: a test that resets `challenge` gets a server
                // that accepts and then stays silent, which leaves the client in the middle of its
                // login.
                if (challenge)
                    send(*challenge);
            }
        });
    }

    QString origin() const { return QStringLiteral("localhost:%1").arg(_server.serverPort()); }
    void send(const Json& frame) { sendText(QString::fromStdString(frame.dump())); }
    // Takes raw text so that tests can send what Json could not produce, such as broken JSON.
    // Before the first connection it does nothing.
    void sendText(const QString& text)
    {
        if (_socket)
            _socket->sendTextMessage(text);
    }
    // Aborts the socket without a WebSocket closing handshake, so the client sees a connection
    // that broke, not one that was closed politely.
    void drop()
    {
        if (_socket)
            _socket->abort();
    }
    // The received frames of one type.
    std::vector<Json> framesOf(const std::string& type) const
    {
        std::vector<Json> out;
        for (const auto& frame : received)
            if (frame["t"] == type)
                out.push_back(frame);
        return out;
    }
    // Counts from the start of the server, not from the call: to wait for the second "vault-get"
    // of a test, pass 2, because the first one still counts.
    bool waitFor(const std::string& type, size_t count = 1)
    {
        return QTest::qWaitFor([&] { return framesOf(type).size() >= count; }, 5000);
    }

    // The origin differs on purpose from the real localhost address: a client that signed the
    // address it dialled instead of the text it was sent would fail the signature test. Empty
    // means no challenge is sent.
    std::optional<Json> challenge = Json{{"t", "challenge"}, {"nonce", "n0nce"}, {"origin", "fake.example:443"}};
    // Looked up when an "auth" comes in, so a change takes effect at the next login. Empty means
    // the login is never answered.
    std::optional<Json> ready = Json{{"t", "ready"}};
    // Frames of every connection in order of arrival; nothing clears it on a reconnect.
    std::vector<Json> received;
    // Counts connections handed over by QWebSocketServer, that is, after TLS and the upgrade
    // succeeded. An attempt that fails in TLS does not show here.
    int connections = 0;

private:
    QWebSocketServer _server;
    // The latest connection, owned through its QObject parent. It is null until the first client
    // arrives, hence the checks before use.
    QWebSocket* _socket = nullptr;
};

Identity newIdentity()
{
    const auto seed = Identity::newSeed();
    return Identity::fromSeed(seed);
}

// Shortens what tests let run out on purpose. Requests end after 400 ms, well inside the 5 s that
// finish() waits, and a login without an answer ends after 300 ms. Envelopes get 1000 ms, longer
// than requests, so they can outlive a failed request.
SignalingTimings timings()
{
    auto t = fastTimings();
    t.requestTimeout = milliseconds(400);
    t.lookupTimeout = milliseconds(400);
    t.phoneRequestTimeout = milliseconds(400);
    t.envelopeTimeout = milliseconds(1000);
    t.handshakeTimeout = milliseconds(300);
    return t;
}

} // namespace

// Each test builds its own FakeServer and client, so no connection state carries over; the
// certificate files and the identity are shared by all of them.
class ClientFakeTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Filled in initTestCase, which Qt Test runs before the first test; a FakeServer needs these
    // paths in its constructor.
    server::DevTlsFiles _tls;
    Identity _identity = newIdentity();

    // Returns a client that has normally reached online, which also means the server already holds
    // its "auth". With `ready` empty it returns at once without waiting. A failure is only a
    // warning here, because QVERIFY returns without a value and so cannot stand in a function that
    // returns one; the calling test then fails on its own checks.
    std::unique_ptr<SignalingClient> connected(FakeServer& server)
    {
        auto client = std::make_unique<SignalingClient>(_identity, server.origin(), timings());
        client->connect();
        if (server.ready && !QTest::qWaitFor([&] { return client->state() == SignalingState::online; }, 5000))
            qWarning() << "not online";
        return client;
    }

private slots:
    void initTestCase()
    {
        _tls = server::ensureDevTls(_dir.filePath(QStringLiteral("tls")));
        // Must be set before a client connects: clients check the server's certificate, and the
        // authority that signed the fake server's one is known to them only through this file.
        qputenv("TARVELO_CA_FILE", _tls.caCertificate.toUtf8());
    }

    // Expected delays in milliseconds: 500 doubled once per attempt, up to 15000. Attempt 3 gives
    // 500 * 8 = 4000.
    void backoffDelays_data()
    {
        QTest::addColumn<int>("attempt");
        QTest::addColumn<int>("delay");
        QTest::newRow("first loss") << 0 << 500;
        QTest::newRow("second") << 1 << 1000;
        QTest::newRow("third") << 2 << 2000;
        QTest::newRow("fourth") << 3 << 4000;
        QTest::newRow("fifth") << 4 << 8000;
        // 500 * 32 would be 16000, so this is the first attempt where the cap decides.
        QTest::newRow("sixth is capped, not 16 s") << 5 << 15000;
        // 500 * 2^40 is far beyond 32 bits, so this row also catches a doubling that overflows
        // before the cap is applied.
        QTest::newRow("much later") << 40 << 15000;
    }

    void backoffDelays()
    {
        QFETCH(int, attempt);
        QFETCH(int, delay);
        // Uses the default timings, not timings(), since the rows expect the real base and cap.
        // connect() is not called, so the address is never dialled.
        SignalingClient client(_identity, QStringLiteral("localhost:1"));
        QCOMPARE(client.backoffBase(attempt).count(), qint64(delay));
    }

    // The delay is drawn from a window that widens with the back-off, so that clients that lost
    // the server together come back spread out; wider still when the server turned the client
    // away; no sooner than asked, and then by the server's time alone, when it said one.
    void reconnectWindows_data()
    {
        QTest::addColumn<int>("attempt");
        QTest::addColumn<bool>("turnedAway");
        QTest::addColumn<int>("retryAfter");
        QTest::addColumn<int>("earliest");
        QTest::addColumn<int>("latest");
        // The back-off is 500 and half of it would be 250, but the window is 500 wide: early
        // attempts are spread by more than their half.
        QTest::newRow("first loss: half a second of jitter") << 0 << false << 0 << 500 << 1000;
        // 500 * 8 = 4000 is the earliest, and half of that again, 2000, is the width.
        QTest::newRow("fourth loss") << 3 << false << 0 << 4000 << 6000;
        // The cap holds for the earliest moment only: 15000 plus its half, 7500, reaches 22500.
        QTest::newRow("capped") << 9 << false << 0 << 15000 << 22500;
        // The back-off for attempt 2 is 2000. Being turned away makes the window as wide as the
        // whole back-off, where a plain loss would end at 3000.
        QTest::newRow("turned away") << 2 << true << 0 << 2000 << 4000;
        // The server's 30000 replaces the back-off of 500, and the window is a quarter of the
        // asked time, 7500.
        QTest::newRow("asked to come back later") << 0 << true << 30000 << 30000 << 37500;
        // The back-off for attempt 4 would be 8000, yet the server's 1000 counts alone. A quarter
        // of it would be 250; the expected width is 1000, so short times are still spread out.
        QTest::newRow("asked for less than the back-off") << 4 << true << 1000 << 1000 << 2000;
    }

    void reconnectWindows()
    {
        QFETCH(int, attempt);
        QFETCH(bool, turnedAway);
        QFETCH(int, retryAfter);
        QFETCH(int, earliest);
        QFETCH(int, latest);
        SignalingClient client(_identity, QStringLiteral("localhost:1"));
        // Checks the bounds and not a drawn delay, so the test does not depend on chance.
        const auto window = client.reconnectWindow(attempt, turnedAway, std::chrono::milliseconds(retryAfter));
        QCOMPARE(window.first.count(), qint64(earliest));
        QCOMPARE(window.second.count(), qint64(latest));
    }

    // What Qt's WebSocket says of a refused upgrade is all the client has of the server's "503".
    void refusedUpgradeIsReadFromTheSocketError_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("retryAfter"); // -1: not a refusal
        // The wording of Qt's own error text. The first arg() fills the status and the second the
        // reason phrase, which is where a server can put its waiting time.
        const QString unhandled = QStringLiteral("QWebSocketPrivate::processHandshake: Unhandled http status code: %1 (%2).");
        QTest::newRow("busy, with a time") << unhandled.arg(503).arg(QStringLiteral("retry after 7 s")) << 7000;
        // A refusal that names no time is still a refusal: the result holds 0, unlike the rows
        // with -1, where there is no result at all.
        QTest::newRow("busy, from a balancer") << unhandled.arg(503).arg(QStringLiteral("Service Unavailable")) << 0;
        // The same phrase under another status must not count, so the status decides before the
        // time is read.
        QTest::newRow("another status") << unhandled.arg(502).arg(QStringLiteral("retry after 7 s")) << -1;
        QTest::newRow("server down") << QStringLiteral("Connection refused") << -1;
    }

    void refusedUpgradeIsReadFromTheSocketError()
    {
        QFETCH(QString, error);
        QFETCH(int, retryAfter);
        const auto refused = SignalingClient::refusedUpgrade(error);
        QCOMPARE(refused.has_value(), retryAfter >= 0);
        if (refused)
            QCOMPARE(refused->count(), qint64(retryAfter));
    }

    void challengeIsSignedOverTheExactText_data()
    {
        QTest::addColumn<bool>("withOrigin");
        QTest::newRow("with origin") << true;
        QTest::newRow("origin missing is written null") << false;
    }

    void challengeIsSignedOverTheExactText()
    {
        QFETCH(bool, withOrigin);
        FakeServer server(_tls);
        if (!withOrigin)
            server.challenge->erase("origin");
        auto client = connected(server);
        // No waitFor is needed: connected() returned after "ready", and the server sends that only
        // in answer to an "auth".
        const auto auth = server.framesOf("auth").at(0);
        QCOMPARE(auth["idSign"].get<std::string>(), _identity.address());
        QCOMPARE(auth["idBox"].get<std::string>(), _identity.boxAddress());
        const auto ts = auth["ts"].get<qint64>();
        // The timestamp is in milliseconds since the epoch; one sent in seconds would miss this
        // minute by decades.
        QVERIFY(std::abs(ts - QDateTime::currentMSecsSinceEpoch()) < 60000);
        // Rebuilds the signed text byte for byte: prefix, nonce, the timestamp from the frame in
        // decimal, and the origin, joined by "|". Without an origin the last part is the word
        // null, not an empty string.
        const auto text = "tarvelo-auth-v1|n0nce|" + std::to_string(ts) + "|"
            + (withOrigin ? std::string("fake.example:443") : std::string("null"));
        QVERIFY(Identity::verify(asBytes(text), _identity.signPublic(), unb64(auth["sig"].get<std::string>())));
    }

    // The frames are raw JSON text so that members can have the wrong type. Wrong entries are
    // dropped one by one and do not spoil the login.
    void readyMembers_data()
    {
        QTest::addColumn<QString>("ready");
        QTest::addColumn<bool>("hasPhone");
        QTest::addColumn<QStringList>("verifyVia");
        QTest::addColumn<int>("servers");
        QTest::newRow("bare") << "{\"t\":\"ready\"}" << false << QStringList() << 0;
        QTest::newRow("channels: only strings count")
            << "{\"t\":\"ready\",\"hasPhone\":true,\"verifyVia\":[\"telegram\",5,\"max\"]}" << true
            << QStringList{"telegram", "max"} << 0;
        QTest::newRow("ice servers not a list") << "{\"t\":\"ready\",\"iceServers\":{\"urls\":[]}}" << false << QStringList() << 0;
        // Of the four entries the number and the string are dropped. The empty object stays, since
        // it is an object, which makes 2.
        QTest::newRow("ice entries that are not objects are skipped")
            << "{\"t\":\"ready\",\"iceServers\":[1,\"x\",{\"urls\":[\"stun:a\"]},{}]}" << false << QStringList() << 2;
    }

    void readyMembers()
    {
        QFETCH(QString, ready);
        QFETCH(bool, hasPhone);
        QFETCH(QStringList, verifyVia);
        QFETCH(int, servers);
        FakeServer server(_tls);
        // Has to be set before the client connects, because it is sent as the answer to "auth".
        server.ready = Json::parse(ready.toStdString());
        auto client = connected(server);
        QCOMPARE(client->serverKnowsPhone(), hasPhone);
        QCOMPARE(client->verifyVia(), verifyVia);
        QCOMPARE(client->iceServers().size(), servers);
    }

    void iceServerEntriesAndTurnRefresh()
    {
        FakeServer server(_tls);
        server.ready = Json::parse("{\"t\":\"ready\",\"iceServers\":[{\"urls\":[\"turn:a\"],\"username\":\"u\",\"credential\":\"p\"},{\"credential\":\"p\"}]}");
        auto client = connected(server);
        const auto servers = client->iceServers();
        QCOMPARE(servers.at(0), (IceServer{{"turn:a"}, QString("u"), QString("p")}));
        // An entry without "urls" or "username" is kept, with an empty list and no user name,
        // instead of being skipped.
        QCOMPARE(servers.at(1), (IceServer{{}, std::nullopt, QString("p")}));
        server.send(Json::parse("{\"t\":\"turn\",\"iceServers\":[{\"urls\":[\"turn:b\"]}]}"));
        // value(0) gives an empty entry when the list is empty, so polling does not depend on the
        // list's length. The size check after it shows that "turn" replaces the two old entries
        // and does not add to them.
        QVERIFY(QTest::qWaitFor([&] { return client->iceServers().value(0).urls == QStringList{"turn:b"}; }, 3000));
        QCOMPARE(client->iceServers().size(), 1);
    }

    void ackDeliveries_data()
    {
        QTest::addColumn<QString>("delivery"); // "-": member missing
        QTest::addColumn<int>("expected");
        QTest::newRow("online") << "online" << int(Delivery::online);
        QTest::newRow("pushed") << "pushed" << int(Delivery::pushed);
        QTest::newRow("other text") << "gone" << int(Delivery::unreachable);
        QTest::newRow("missing") << "-" << int(Delivery::unreachable);
    }

    void ackDeliveries()
    {
        QFETCH(QString, delivery);
        QFETCH(int, expected);
        FakeServer server(_tls);
        auto client = connected(server);
        // The arguments are the ciphertext, the kind, the addressee and the optional epk, an order
        // that differs from that of the frame's members checked below.
        const auto result = launch(client->send("Y3Q", "offer", "dG8", QString("ZXBr")));
        QVERIFY(server.waitFor("envelope"));
        const auto first = server.framesOf("envelope").at(0);
        // Says "online" under a foreign id: a client that took acks in order instead of by id
        // would report online in the rows that expect unreachable.
        Json ack = {{"t", "ack"}, {"id", "unrelated"}, {"delivery", "online"}};
        server.send(ack); // an ack for no pending envelope changes nothing
        ack["id"] = first["id"];
        if (delivery == "-")
            ack.erase("delivery");
        else
            ack["delivery"] = delivery.toStdString();
        server.send(ack);
        QVERIFY(finish(result));
        QCOMPARE(int(*result->value), expected);
        const auto sent = server.framesOf("envelope").at(0);
        // The id differs per envelope, so the whole frame cannot be compared. These 18 characters
        // reach just into the name of the second member and fix that "t" comes first and "id"
        // next.
        QCOMPARE(sent.dump().substr(0, 18), std::string("{\"t\":\"envelope\",\"i"));
        QCOMPARE(sent["id"].get<std::string>().size(), size_t(12));
        QCOMPARE(sent["to"].get<std::string>(), std::string("dG8"));
        QCOMPARE(sent["kind"].get<std::string>(), std::string("offer"));
        QCOMPARE(sent["ct"].get<std::string>(), std::string("Y3Q"));
        QCOMPARE(sent["epk"].get<std::string>(), std::string("ZXBr"));
    }

    void envelopeWithoutAckTimesOut()
    {
        FakeServer server(_tls);
        auto client = connected(server);
        // The 100 ms passed here override the 1000 ms of timings(). Running out of time is a
        // delivery result, not an exception.
        const auto result = await(client->send("Y3Q", "session", "dG8", std::nullopt, milliseconds(100)));
        QVERIFY(result.value == Delivery::timeout);
        // Client and server share one event loop, so the client's timer may end the wait before
        // the server has read the frame; then it is waited for here.
        QVERIFY(!server.framesOf("envelope").empty() || server.waitFor("envelope"));
        // An epk that was not given is left out of the frame altogether, not written as null.
        QVERIFY(!server.framesOf("envelope").at(0).contains("epk"));
    }

    void errorFrameFailsEveryWaitingRequest_data()
    {
        QTest::addColumn<QString>("frame");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("code and message") << "{\"t\":\"error\",\"code\":\"sms-quota\",\"message\":\"Хватит\"}" << "sms-quota" << "Хватит";
        // An error without members gets the code "unknown" and a default text for the user.
        QTest::newRow("bare") << "{\"t\":\"error\"}" << "unknown" << "Ошибка сервера";
    }

    void errorFrameFailsEveryWaitingRequest()
    {
        QFETCH(QString, frame);
        QFETCH(QString, code);
        QFETCH(QString, message);
        FakeServer server(_tls);
        auto client = connected(server);
        const auto lookup = launch(client->lookup({"+79131234567"}));
        const auto delivery = launch(client->send("eA", "session", "dG8"));
        const auto vaultTask = launch(client->vaultGet());
        // The three must have reached the server first, so that they are surely waiting when the
        // error arrives.
        QVERIFY(server.waitFor("lookup") && server.waitFor("envelope") && server.waitFor("vault-get"));
        server.sendText(frame);
        QVERIFY(finish(lookup) && finish(vaultTask));
        QVERIFY(!delivery->finished);
        // The envelope is still answered after the error, which shows that it was kept and not
        // merely late to fail. This has to happen within its 1000 ms.
        server.send(Json{{"t", "ack"}, {"id", server.framesOf("envelope").at(0)["id"]}, {"delivery", "online"}});
        QVERIFY(finish(delivery));
        const auto& vault = *vaultTask;
        QCOMPARE(vault.error->code, code);
        QCOMPARE(vault.error->message, message);
        QCOMPARE(lookup->error->code, code);
        QCOMPARE(lookup->error->message, message);
        QCOMPARE(QString::fromUtf8(vault.error->what()), code + ": " + message);
        QVERIFY(delivery->value == Delivery::online); // envelopes are not touched by errors
    }

    // Replies carry no id, so only one request of a kind can be waiting for them, and the newest
    // one takes the place. The displaced request is not failed at once; its own 400 ms run out.
    void aLaterRequestDisplacesAnEarlierOne()
    {
        FakeServer server(_tls);
        auto client = connected(server);
        const auto first = launch(client->vaultGet());
        const auto second = launch(client->vaultGet());
        QVERIFY(server.waitFor("vault-get", 2));
        server.send(Json{{"t", "vault"}, {"version", 7}, {"blob", "Yg"}});
        QVERIFY(finish(second));
        QVERIFY(second->ok());
        QCOMPARE(second->value->version, qint64(7));
        QVERIFY(!first->finished); // its reply went to the second request
        QVERIFY(finish(first));
        QCOMPARE(first->error->code, QString("timeout"));
        QCOMPARE(first->error->message, QString("Сервер не ответил"));
    }

    void vaultPutConflictAndPhoneReplies()
    {
        FakeServer server(_tls);
        auto client = connected(server);
        QSignalSpy bindings(client.get(), &SignalingClient::phoneBound);

        const auto putTask = launch(client->vaultPut(3, "bWluZQ"));
        QVERIFY(server.waitFor("vault-put"));
        // A conflict is a normal result, not an exception: the caller gets the server's version
        // and blob to work with.
        server.send(Json{{"t", "vault-conflict"}, {"version", 4}, {"blob", "c2VydmVy"}});
        QVERIFY(finish(putTask));
        const auto& put = *putTask;
        QVERIFY(put.value->conflict);
        QCOMPARE(put.value->version, qint64(4));
        QCOMPARE(put.value->blob, QString("c2VydmVy"));
        // Compares text, so the order of the members counts too; Json keeps them as they were
        // inserted.
        QCOMPARE(server.framesOf("vault-put").at(0).dump(), std::string("{\"t\":\"vault-put\",\"version\":3,\"blob\":\"bWluZQ\"}"));

        const auto pendingTask = launch(client->requestPhoneCode("+79131234567"));
        QVERIFY(server.waitFor("phone-request"));
        server.send(Json{{"t", "phone-pending"}});
        QVERIFY(finish(pendingTask));
        const auto& pending = *pendingTask;
        // Pending ends the request successfully but with an empty value: no phone is bound yet,
        // and phoneBound stays silent.
        QVERIFY(pending.ok() && !*pending.value);
        QCOMPARE(bindings.count(), 0);

        const auto boundTask = launch(client->requestPhoneCode("+79131234567"));
        QVERIFY(server.waitFor("phone-request", 2));
        // The same kind of request can also end with a binding straight away. It then returns the
        // phone and emits phoneBound as well, with "code" standing in for the absent "via".
        server.send(Json{{"t", "phone-bound"}, {"phone", "+79131234567"}}); // no "via"
        QVERIFY(finish(boundTask));
        const auto& bound = *boundTask;
        QCOMPARE(*bound.value, QString("+79131234567"));
        QCOMPARE(bindings.count(), 1);
        QCOMPARE(bindings.at(0).at(0).value<PhoneBinding>().via, QString("code"));
        QVERIFY(client->serverKnowsPhone());

        // Confirmation through a messenger arrives on its own.
        server.send(Json{{"t", "phone-bound"}, {"phone", "+79131234568"}, {"via", "telegram"}});
        // No request is waiting at this point, so the signal is the only way the binding reaches
        // the application.
        QVERIFY(bindings.wait(3000));
        QCOMPARE(bindings.at(1).at(0).value<PhoneBinding>().via, QString("telegram"));
        server.send(Json{{"t", "phone-bound"}}); // without a phone: nothing published
        // That nothing happens cannot be waited for, so the test gives the frame 100 ms to do harm
        // before it counts.
        QTest::qWait(100);
        QCOMPARE(bindings.count(), 2);
    }

    void malformedFramesAreIgnored()
    {
        FakeServer server(_tls);
        auto client = connected(server);
        QSignalSpy envelopes(client.get(), &SignalingClient::envelopeReceived);
        server.sendText("not json");
        server.sendText("[1,2,3]");
        server.sendText("{\"t\":\"teleport\"}");
        server.sendText("{\"t\":\"envelope\",\"from\":\"YQ\",\"kind\":\"offer\"}");
        server.sendText("{\"t\":\"envelope\",\"from\":5,\"kind\":\"offer\",\"ct\":\"eA\"}");
        server.sendText("{\"t\":\"presence\",\"online\":true}");
        // The one frame that must get through: an epk of the wrong type is treated as absent.
        // Frames of one connection arrive in order, so when this one is reported the bad ones
        // before it have been handled too.
        server.sendText("{\"t\":\"envelope\",\"from\":\"YQ\",\"kind\":\"session\",\"ct\":\"eA\",\"epk\":7}");
        QVERIFY(envelopes.wait(3000));
        QCOMPARE(envelopes.count(), 1);
        const auto envelope = envelopes.at(0).at(0).value<IncomingEnvelope>();
        QCOMPARE(envelope.from, QString("YQ"));
        QVERIFY(!envelope.epk);
        QVERIFY(!envelope.isOffer());
        QCOMPARE(client->state(), SignalingState::online);
        QVERIFY(client->onlineContacts().isEmpty());
    }

    void lookupReplyOfTheWrongShapeFailsTheLookup()
    {
        FakeServer server(_tls);
        auto client = connected(server);
        const auto result = launch(client->lookup({"+79131234567"}));
        QVERIFY(server.waitFor("lookup"));
        server.send(Json::parse("{\"t\":\"lookup-result\",\"found\":[{\"phone\":\"+79131234567\",\"idBox\":\"Yg\"}]}"));
        QVERIFY(finish(result));
        QVERIFY(!result->ok());
        // The failure comes from reading the reply and is not a SignalingError, so launch() stores
        // it in otherError. A caller that catches only SignalingError would not see it.
        QVERIFY(!result->error);
        QVERIFY(!result->otherError.empty());

        const auto none = launch(client->lookup({"+79131234567"}));
        QVERIFY(server.waitFor("lookup", 2));
        // A reply with no "found" at all means nobody was found; only an entry of the wrong shape
        // is a failure.
        server.send(Json::parse("{\"t\":\"lookup-result\"}"));
        QVERIFY(finish(none));
        QVERIFY(none->ok() && none->value->isEmpty());
    }

    void latencyIsMeasuredOnlyForAnOutstandingPing()
    {
        FakeServer server(_tls);
        auto client = connected(server);
        QSignalSpy changes(client.get(), &SignalingClient::latencyChanged);
        server.send(Json{{"t", "pong"}});
        QTest::qWait(100);
        QCOMPARE(changes.count(), 0);
        // Marks a ping as outstanding. The pong before it had nothing to be measured against, and
        // the one after the answer finds the mark gone, so there is one change in total.
        client->measureLatency();
        QVERIFY(server.waitFor("ping"));
        server.send(Json{{"t", "pong"}});
        QVERIFY(changes.wait(3000));
        QVERIFY(client->latency().has_value());
        server.send(Json{{"t", "pong"}}); // answered already
        QTest::qWait(100);
        QCOMPARE(changes.count(), 1);
    }

    void presenceTracking()
    {
        FakeServer server(_tls);
        SignalingClient client(_identity, server.origin(), timings());
        // The keys are remembered while offline and sent once after login, which is why exactly
        // one "watch" is expected.
        client.watchPresence({"YQ", "Yg"}); // offline: nothing is sent yet
        client.connect();
        QVERIFY(QTest::qWaitFor([&] { return client.state() == SignalingState::online; }, 5000));
        QVERIFY(server.waitFor("watch"));
        QCOMPARE(server.framesOf("watch").size(), size_t(1));
        QCOMPARE(server.framesOf("watch").at(0).dump(), std::string("{\"t\":\"watch\",\"keys\":[\"YQ\",\"Yg\"]}"));

        QSignalSpy changes(&client, &SignalingClient::presenceChanged);
        // The number is skipped. "Yw" is accepted although it was not asked for: the client takes
        // the server's list as it is.
        server.send(Json::parse("{\"t\":\"presence-list\",\"online\":[\"YQ\",3,\"Yw\"]}"));
        QVERIFY(changes.wait(3000));
        QCOMPARE(client.onlineContacts(), (QSet<QString>{"YQ", "Yw"}));
        server.send(Json::parse("{\"t\":\"presence\",\"key\":\"Yg\",\"online\":true}"));
        // Without "online" the key counts as gone. From {YQ, Yw} the two frames add Yg and remove
        // YQ, which leaves {Yg, Yw} after three changes, the list being the first.
        server.send(Json::parse("{\"t\":\"presence\",\"key\":\"YQ\"}"));
        QVERIFY(QTest::qWaitFor([&] { return changes.count() == 3; }, 3000));
        QCOMPARE(client.onlineContacts(), (QSet<QString>{"Yg", "Yw"}));

        changes.clear();
        client.watchPresence({});
        // Checked without waiting: watching nobody empties the set and emits the signal within the
        // call itself.
        QCOMPARE(changes.count(), 1);
        QVERIFY(client.onlineContacts().isEmpty());
    }

    void losingTheConnectionEndsEverythingWaiting()
    {
        FakeServer server(_tls);
        auto client = connected(server);
        // Presence and latency are filled first, so that the checks after the loss show them being
        // cleared and not just never set.
        server.send(Json::parse("{\"t\":\"presence-list\",\"online\":[\"YQ\"]}"));
        QVERIFY(QTest::qWaitFor([&] { return !client->onlineContacts().isEmpty(); }, 3000));
        client->measureLatency();
        QVERIFY(server.waitFor("ping"));
        server.send(Json{{"t", "pong"}});
        QVERIFY(QTest::qWaitFor([&] { return client->latency().has_value(); }, 3000));

        const auto one = launch(client->send("eA", "session", "dG8"));
        const auto two = launch(client->send("eQ", "session", "dG8"));
        const auto vaultTask = launch(client->vaultGet());
        QVERIFY(server.waitFor("envelope", 2) && server.waitFor("vault-get"));
        server.drop();
        // The two kinds end differently: envelopes return unreachable as a value, while a request
        // throws "offline".
        QVERIFY(finish(one) && finish(two) && finish(vaultTask));
        const auto& vault = *vaultTask;
        QCOMPARE(vault.error->code, QString("offline"));
        QCOMPARE(vault.error->message, QString("Соединение разорвано"));
        QVERIFY(one->value == Delivery::unreachable);
        QVERIFY(two->value == Delivery::unreachable);
        QVERIFY(client->state() != SignalingState::online);
        QVERIFY(!client->latency());
        QVERIFY(client->onlineContacts().isEmpty());
        // One loss counts as one failed attempt. It must be read before the event loop runs on,
        // since the client retries after some 50 ms and a login sets the count back to 0.
        QCOMPARE(client->attempt(), 1);
        // ...and the client comes back by itself.
        QVERIFY(QTest::qWaitFor([&] { return server.connections == 2 && client->state() == SignalingState::online; }, 5000));
        QCOMPARE(client->attempt(), 0);
    }

    void requestWhileConnectingFailsAtOnce()
    {
        FakeServer server(_tls);
        // Without a challenge the client cannot log in, which holds it in the connecting state for
        // the test.
        server.challenge.reset();
        SignalingClient client(_identity, server.origin(), timings());
        client.connect();
        QCOMPARE(client.state(), SignalingState::connecting);
        // Requests are not queued until the login; they fail without a frame being sent. The
        // message differs from the one for a connection that broke while a request was waiting,
        // though the code is the same.
        const auto result = await(client.vaultGet());
        QCOMPARE(result.error->code, QString("offline"));
        QCOMPARE(result.error->message, QString("Нет связи с сервером"));
        QVERIFY(server.framesOf("vault-get").empty());
    }

    void missingReadyDropsTheAttemptAndRetries()
    {
        FakeServer server(_tls);
        server.ready.reset(); // never logs in
        SignalingClient client(_identity, server.origin(), timings());
        client.connect();
        // Each attempt ends after the 300 ms handshake limit and is followed by a back-off that
        // starts at 50 ms and stays near 400 ms at most, so three connections fit well into 8 s.
        QVERIFY(QTest::qWaitFor([&] { return server.connections >= 3; }, 8000));
        QVERIFY(client.attempt() >= 2);
        // The server looks at `ready` at each "auth", so the next attempt succeeds without a new
        // server.
        server.ready = Json{{"t", "ready"}};
        QVERIFY(QTest::qWaitFor([&] { return client.state() == SignalingState::online; }, 8000));
        QCOMPARE(client.attempt(), 0);
    }

    void reconnectNowAbandonsAnAttemptAndRetriesSoon()
    {
        FakeServer server(_tls);
        server.challenge.reset();
        SignalingClient client(_identity, server.origin(), timings());
        client.connect();
        QVERIFY(QTest::qWaitFor([&] { return server.connections == 1; }, 3000));
        // Giving up the attempt counts as a failure: the client is offline with attempt 1 when the
        // call returns, and the second connection comes from the retry timer.
        client.reconnectNow();
        QVERIFY(client.state() == SignalingState::offline);
        QCOMPARE(client.attempt(), 1);
        QVERIFY(QTest::qWaitFor([&] { return server.connections == 2; }, 3000));

        // The second connection is already open and was sent no challenge, so only a third one can
        // log in.
        server.challenge = Json{{"t", "challenge"}, {"nonce", "n"}, {"origin", "o"}};
        client.reconnectNow(); // abandon the silent second attempt
        QVERIFY(QTest::qWaitFor([&] { return client.state() == SignalingState::online; }, 5000));
        const auto connections = server.connections;
        client.reconnectNow(); // online: nothing happens
        // Longer than the first back-off of about 50 ms, so a reconnect set off by mistake would
        // show in the count.
        QTest::qWait(200);
        QCOMPARE(server.connections, connections);
        QCOMPARE(client.state(), SignalingState::online);
    }

    void untrustedCertificateNeverComesOnline()
    {
        QTemporaryDir other;
        // A second directory gets an authority of its own, which is not the one in
        // TARVELO_CA_FILE.
        const auto foreign = server::ensureDevTls(other.filePath(QStringLiteral("tls")));
        FakeServer server(foreign);
        SignalingClient client(_identity, server.origin(), timings());
        client.connect();
        QVERIFY(QTest::qWaitFor([&] { return client.attempt() >= 2; }, 5000));
        QVERIFY(client.state() != SignalingState::online);
        // The client gives up during TLS, so not even its "auth" with the signature reaches a
        // server it does not trust.
        QVERIFY(server.received.empty());
    }

    // An origin that makes no usable address is handled like any failed attempt, within connect()
    // itself: the client goes offline and the attempt is counted.
    void unusableOriginSchedulesARetry()
    {
        SignalingClient client(_identity, QStringLiteral("bad host/with path"), timings());
        client.connect();
        QCOMPARE(client.state(), SignalingState::offline);
        QCOMPARE(client.attempt(), 1);
    }
};

// Provides a main() with a QCoreApplication, whose event loop the sockets and timers need, but no
// GUI. The .moc include belongs at the end because the Q_OBJECT class is defined in this source
// file.
QTEST_GUILESS_MAIN(ClientFakeTest)
#include "test_client_fake.moc"
