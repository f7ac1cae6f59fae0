// The push path of the server with a recording push provider, the server in this process.
#include "support.h"

#include "core/crypto/identity.h"
#include "dev_tls.h"
#include "router.h"
#include "signaling_server.h"
#include "sqlite_storage.h"

#include <QSignalSpy>

using namespace tarvelo;
using namespace tarvelo::server;
using namespace testing;

namespace {

// Stands in for the push service: it reports itself as configured and accepts each message, so the
// server takes its push path, and the tests read back from `sent` the target and payload that
// would have gone out.
class RecordingPush : public PushProvider {
public:
    bool configured() const override { return true; }
    bool push(const PushTarget& target, const Json& data) override
    {
        // Copies both arguments, so a record stays valid after the server's references are gone.
        sent.push_back({target, data});
        return true;
    }
    std::vector<std::pair<PushTarget, Json>> sent;
};

Identity newIdentity()
{
    const auto seed = Identity::newSeed();
    return Identity::fromSeed(seed);
}

} // namespace

// Both tests share one server and one `_push`, and push records outlive the test that caused them.
// The server is declared after the storage, router, code sender and push provider it is built
// with, so it is destroyed before them.
class PushTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    DevTlsFiles _tls;
    std::unique_ptr<SqliteStorage> _storage;
    LocalRouter _router;
    NoCodeSender _codes;
    RecordingPush _push;
    std::unique_ptr<SignalingServer> _server;
    QString _origin;

    // Gives back the client even when five seconds pass without a login; the warning then explains
    // why a later check of the caller fails.
    std::unique_ptr<SignalingClient> online(const Identity& identity)
    {
        auto client = std::make_unique<SignalingClient>(identity, _origin, fastTimings());
        client->connect();
        if (!QTest::qWaitFor([&] { return client->state() == SignalingState::online; }, 5000))
            qWarning() << "client did not come online";
        return client;
    }

private slots:
    void initTestCase()
    {
        _tls = ensureDevTls(_dir.filePath("tls"));
        qputenv("TARVELO_CA_FILE", _tls.caCertificate.toUtf8());
        _storage = std::make_unique<SqliteStorage>(_dir.filePath("tarvelo.db"));
        ServerConfig config;
        config.listen = {QHostAddress::LocalHost};
        // Port 0 lets the system pick a free port. Only listen() knows the real one, so the origin
        // is composed afterwards: port 50123 gives "localhost:50123".
        config.port = 0;
        _server = std::make_unique<SignalingServer>(config, *_storage, _router, _codes, _push);
        const auto port = _server->listen(loadServerTls(_tls.certificate, _tls.key));
        _origin = QStringLiteral("localhost:%1").arg(port);
        _server->setOrigin(_origin);
    }

    void offerToAnAbsentDeviceIsPushedAndWaitsForIt()
    {
        const auto callee = newIdentity();
        const auto caller = newIdentity();
        {
            auto phone = online(callee);
            phone->registerPushToken("android", "fcm-old");
            phone->registerPushToken("android", "fcm-new"); // the device's new token replaces its old one
            QVERIFY(await(phone->vaultGet()).ok()); // the tokens are stored once this answers
        }
        // Leaving the block destroyed the phone's client, but the server notices the drop a little
        // later. An offer sent before that could still count as delivered to a live connection
        // instead of being pushed.
        QTRY_COMPARE(_router.isOnline(QString::fromStdString(callee.address())), false);
        auto calling = online(caller);
        const auto to = QString::fromStdString(callee.address());
        const auto epk = QString::fromStdString(b64(generateBoxKeyPair().publicKey));
        const auto offer = await(calling->send("b2ZmZXI", "offer", to, epk));
        QVERIFY(offer.value == Delivery::pushed);
        // One push for two registrations shows that the old token is no longer addressed.
        QCOMPARE(_push.sent.size(), size_t(1));
        QCOMPARE(_push.sent[0].first.token, QString("fcm-new"));
        QCOMPARE(_push.sent[0].second["caller"].get<std::string>(), caller.address());
        QVERIFY(_push.sent[0].second["ticket"].is_string());

        const auto packet = await(calling->send("cGt0", "session", to));
        QVERIFY(packet.value == Delivery::unreachable); // only offers wake a device

        // Built by hand instead of through online(), because the spy must be attached before
        // connect(): the waiting offer can arrive as soon as the login is done.
        SignalingClient woken(callee, _origin, fastTimings());
        QSignalSpy envelopes(&woken, &SignalingClient::envelopeReceived);
        woken.connect();
        QVERIFY(envelopes.wait(5000));
        const auto envelope = envelopes.at(0).at(0).value<IncomingEnvelope>();
        QVERIFY(envelope.isOffer());
        QCOMPARE(envelope.from, QString::fromStdString(caller.address()));
        QCOMPARE(envelope.cipherText, QString("b2ZmZXI"));
        QCOMPARE(envelope.epk, epk);
    }

    void testPushReachesEveryRegisteredDevice()
    {
        // Drops the offer's push recorded by the earlier test; `at(0)` below would read that one
        // otherwise.
        _push.sent.clear();
        auto client = online(newIdentity());
        client->registerPushToken("android", "fcm-a");
        const auto result = await(client->testPush());
        QVERIFY(result.ok());
        QCOMPARE(result.value->devices, 1);
        QVERIFY(!result.value->error);
        QVERIFY(!result.value->nonce.isEmpty());
        QCOMPARE(_push.sent.at(0).second["type"].get<std::string>(), std::string("probe"));
        // The same nonce in the reply and in the pushed data lets a device match the probe it
        // receives to the request it made.
        QCOMPARE(QString::fromStdString(_push.sent.at(0).second["nonce"].get<std::string>()), result.value->nonce);
    }
};

QTEST_GUILESS_MAIN(PushTest)
#include "test_push.moc"
