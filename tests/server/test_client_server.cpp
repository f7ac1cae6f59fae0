// SignalingClient against a real tarvelo-server process over TLS on loopback.
#include "raw_client.h"
#include "support.h"

#include "core/crypto/identity.h"
#include "dev_tls.h"

#include <QElapsedTimer>
#include <QMessageAuthenticationCode>
#include <QSignalSpy>

#include <memory>

using namespace tarvelo;
using namespace testing;

// Drives signalling clients through a live server process and checks what each side reports:
// login, presence, envelopes, vault, phone binding, limits, timeouts and reconnects. Qt Test runs
// initTestCase first, then the slots in declaration order, then cleanupTestCase, and the slots
// between share the one server started at the beginning. Fresh identities from newIdentity keep
// state left by one slot from disturbing the next. Slots that need other limits, or that restart
// the server, start their own through startServer and pass it to online. Requests are awaited one
// at a time, while pushed signals are caught by spies created before the action that triggers
// them.
class ClientServerTest : public QObject {
    Q_OBJECT

    QTemporaryDir _tlsDir;
    // Filled by initTestCase and read by startServer, so no server can be started before that.
    // Members are destroyed in reverse order, so the shared server object goes before the
    // directory holding its certificate and key.
    server::DevTlsFiles _tls;
    std::unique_ptr<ServerProcess> _server;

    // Blocks until the client is online or 10 seconds have passed, and returns the client in
    // either case. A failure is only logged, because QVERIFY issues a plain return and does not
    // fit a function that returns a value; the caller's own checks then fail. A null server means
    // the shared one.
    std::unique_ptr<SignalingClient> online(const Identity& identity, SignalingTimings timings = fastTimings(),
                                            ServerProcess* server = nullptr)
    {
        auto client = std::make_unique<SignalingClient>(identity, (server ? server : _server.get())->origin(), timings);
        client->connect();
        if (!QTest::qWaitFor([&] { return client->state() == SignalingState::online; }, 10000))
            qWarning() << "client did not come online" << (server ? server : _server.get())->logSize() << (server ? server : _server.get())->log();
        return client;
    }

    // Returns the object even when the start failed, so callers must notice that through their own
    // checks, as initTestCase does with the port. The config is merely passed on; an empty one
    // leaves the server at its defaults.
    std::unique_ptr<ServerProcess> startServer(QJsonObject config = {})
    {
        auto server = std::make_unique<ServerProcess>(_tls.certificate, _tls.key, std::move(config));
        if (!server->start())
            qWarning() << "server did not start:" << server->log();
        return server;
    }

private slots:
    void initTestCase()
    {
        _tls = server::ensureDevTls(_tlsDir.filePath(QStringLiteral("tls")));
        // Set before any client exists, so the development CA is already in the environment when
        // the first TLS connection is made.
        qputenv("TARVELO_CA_FILE", _tls.caCertificate.toUtf8());
        // Later slots depend on these values: the login test recomputes the TURN password from the
        // secret and waits out the 2 second lifetime, and the binding test needs the 30 second
        // resend pause to have its second request refused.
        _server = startServer({{"turn-secret", "test-turn-secret"},
                               {"turn-urls", QJsonArray{"turn:127.0.0.1:3478?transport=udp"}},
                               {"stun-urls", QJsonArray{"stun:127.0.0.1:3478"}},
                               {"turn-ttl-seconds", 2},
                               {"code-resend-seconds", 30}});
        QVERIFY(_server->port() != 0);
    }

    void loginGivesReadyWithTurnCredentials()
    {
        const auto identity = newIdentity();
        auto client = online(identity);
        QCOMPARE(client->state(), SignalingState::online);
        QCOMPARE(client->serverKnowsPhone(), false);
        QVERIFY(client->verifyVia().isEmpty());
        const auto servers = client->iceServers();
        QCOMPARE(servers.size(), 2);
        QCOMPARE(servers[0].urls, QStringList{"stun:127.0.0.1:3478"});
        QVERIFY(!servers[0].username);
        const auto& turn = servers[1];
        QVERIFY(turn.username && turn.credential);
        // The username has the form expiry:address, with the expiry in Unix seconds, so it must
        // split into exactly two parts and the first must still lie in the future.
        const auto parts = turn.username->split(':');
        QCOMPARE(parts.size(), 2);
        QCOMPARE(parts[1], QString::fromStdString(identity.address()));
        QVERIFY(parts[0].toLongLong() > QDateTime::currentSecsSinceEpoch());
        // The password is the Base64 form of an HMAC-SHA1 over the whole username, expiry
        // included. A refreshed expiry therefore always brings a new password as well.
        const auto expected = QMessageAuthenticationCode::hash(turn.username->toUtf8(), "test-turn-secret",
                                                               QCryptographicHash::Sha1).toBase64();
        QCOMPARE(turn.credential->toUtf8(), expected);

        // Credentials are refreshed by a "turn" frame before they expire.
        const auto first = *turn.username;
        // value(1) yields a default entry instead of asserting when the list is shorter, so
        // polling cannot crash on it.
        QVERIFY(QTest::qWaitFor([&] { return client->iceServers().value(1).username != first; }, 10000));

        // Round trip measuring.
        QSignalSpy latency(client.get(), &SignalingClient::latencyChanged);
        client->measureLatency();
        QVERIFY(latency.wait(5000));
        QVERIFY(client->latency().has_value());
    }

    void presenceFollowsLoginsAndLogouts()
    {
        const auto a = newIdentity();
        const auto b = newIdentity();
        auto watcher = online(a);
        QSignalSpy changes(watcher.get(), &SignalingClient::presenceChanged);
        watcher->watchPresence({QString::fromStdString(b.address())});
        QVERIFY(changes.wait(5000)); // the presence-list: nobody online
        QVERIFY(watcher->onlineContacts().isEmpty());

        auto other = online(b);
        QVERIFY(QTest::qWaitFor([&] { return watcher->onlineContacts().contains(QString::fromStdString(b.address())); }, 5000));
        // A second device of b going away keeps b online; the last one going away does not.
        auto second = online(b);
        second.reset();
        // Absence of a change cannot be polled for, since the condition already holds before the
        // server has noticed the logout. The fixed pause gives a wrong "offline" notice time to
        // arrive.
        QTest::qWait(200);
        QVERIFY(watcher->onlineContacts().contains(QString::fromStdString(b.address())));
        other.reset();
        QVERIFY(QTest::qWaitFor([&] { return watcher->onlineContacts().isEmpty(); }, 5000));

        // After a reconnect the watch list is sent again with "ready".
        auto back = online(b);
        QVERIFY(QTest::qWaitFor([&] { return watcher->onlineContacts().size() == 1; }, 5000));
    }

    void envelopesReachEveryDeviceAndReportDelivery()
    {
        const auto a = newIdentity();
        const auto b = newIdentity();
        auto sender = online(a);
        auto phone = online(b);
        // Two logins with the same identity stand for two devices; the server has to deliver to
        // both, not just to the latest.
        auto laptop = online(b);
        QSignalSpy onPhone(phone.get(), &SignalingClient::envelopeReceived);
        QSignalSpy onLaptop(laptop.get(), &SignalingClient::envelopeReceived);
        const auto epk = QString::fromStdString(b64(generateBoxKeyPair().publicKey));

        const auto delivery = await(sender->send("c2VhbGVk", "offer", QString::fromStdString(b.address()), epk));
        QVERIFY(delivery.value == Delivery::online);
        // The envelope may already have arrived while await was running the event loop for the
        // delivery report. wait() only reacts to a further signal, so the count is tested first;
        // otherwise an early arrival would end in a timeout.
        QVERIFY(onPhone.count() == 1 || onPhone.wait(3000));
        QVERIFY(onLaptop.count() == 1 || onLaptop.wait(3000));
        const auto envelope = onLaptop.first().first().value<IncomingEnvelope>();
        QCOMPARE(envelope.from, QString::fromStdString(a.address()));
        QCOMPARE(envelope.kind, QString("offer"));
        QCOMPARE(envelope.cipherText, QString("c2VhbGVk"));
        QCOMPARE(envelope.epk, epk);
        QVERIFY(envelope.isOffer());

        // Sent without an epk, which must reach the receiver as an absent value.
        const auto later = await(sender->send("bW9yZQ", "session", QString::fromStdString(b.address())));
        QVERIFY(later.value == Delivery::online);
        QVERIFY(onPhone.count() == 2 || onPhone.wait(3000));
        QVERIFY(!onPhone.last().first().value<IncomingEnvelope>().epk);

        const auto nobody = newIdentity();
        // This identity has never logged in, so there is no device to deliver to, and the sender
        // is told so rather than left to time out.
        const auto lost = await(sender->send("eA", "offer", QString::fromStdString(nobody.address())));
        QVERIFY(lost.value == Delivery::unreachable);
    }

    void vaultRefusesStaleWrites()
    {
        auto client = online(newIdentity());
        auto empty = await(client->vaultGet());
        QVERIFY(empty.ok());
        QCOMPARE(empty.value->version, qint64(0));
        QVERIFY(!empty.value->blob);

        // The first argument is the version the writer believes is stored. An empty vault is at 0,
        // so writing against 0 succeeds and moves it to 1.
        auto first = await(client->vaultPut(0, "Zmlyc3Q"));
        QVERIFY(first.ok());
        QVERIFY(!first.value->conflict);
        QCOMPARE(first.value->version, qint64(1));

        // Still claims version 0 while 1 is stored. The call itself succeeds; the refusal is
        // carried in the value, together with the current version and blob, so the writer can
        // merge and retry.
        auto stale = await(client->vaultPut(0, "c2Vjb25k"));
        QVERIFY(stale.ok());
        QVERIFY(stale.value->conflict);
        QCOMPARE(stale.value->version, qint64(1));
        QCOMPARE(stale.value->blob, QString("Zmlyc3Q"));

        // Read back separately to prove that the refused write left the stored blob and version
        // alone.
        auto stored = await(client->vaultGet());
        QCOMPARE(stored.value->blob, QString("Zmlyc3Q"));
        QCOMPARE(stored.value->version, qint64(1));
    }

    void phoneBindingLookupAndUnbinding()
    {
        const auto owner = newIdentity();
        auto client = online(owner);
        auto otherDevice = online(owner);
        auto searcher = online(newIdentity());
        const QString phone = "+79131234567";

        auto bad = await(client->requestPhoneCode("+7 123"));
        QCOMPARE(bad.error->code, QString("bad-phone"));

        // Taken before the request, so that codeFor starts its search ahead of the line this
        // request will log.
        const auto logStart = _server->logSize();
        auto sent = await(client->requestPhoneCode(phone));
        QVERIFY2(sent.ok(), sent.error ? qPrintable(sent.error->code) : sent.otherError.c_str());
        // The outer optional says the request succeeded, the inner one holds a number that is
        // already bound. Here it is empty: a code was sent and must still be confirmed.
        QVERIFY(!*sent.value);
        const auto code = _server->codeFor(phone, logStart);
        QVERIFY(code);

        auto again = await(client->requestPhoneCode(phone));
        QCOMPARE(again.error->code, QString("sms-too-often"));

        // Chosen so that it can never equal the real code, even if that happens to be 000000.
        const QString wrong = *code == "000000" ? "111111" : "000000";
        auto refused = await(client->confirmPhoneCode(phone, wrong));
        QCOMPARE(refused.error->code, QString("wrong-code"));

        QSignalSpy bound(client.get(), &SignalingClient::phoneBound);
        QSignalSpy boundElsewhere(otherDevice.get(), &SignalingClient::phoneBound);
        auto confirmed = await(client->confirmPhoneCode(phone, *code));
        QVERIFY(confirmed.ok());
        QCOMPARE(*confirmed.value, phone);
        // On the confirming client the signal must have fired by the time the result is in, hence
        // no wait. The other device learns of it through its own connection and may be later.
        QCOMPARE(bound.count(), 1);
        QCOMPARE(bound.first().first().value<PhoneBinding>().via, QString("code"));
        QVERIFY(client->serverKnowsPhone());
        QVERIFY(boundElsewhere.count() == 1 || boundElsewhere.wait(3000));

        // The code is used up.
        auto reused = await(client->confirmPhoneCode(phone, *code));
        QCOMPARE(reused.error->code, QString("code-expired"));

        // Asking again for a number that is already ours answers at once with the binding.
        auto already = await(client->requestPhoneCode("8 913 123-45-67"));
        // The number is typed in national form with spaces and dashes, yet the binding comes back
        // as +79131234567.
        QVERIFY(already.ok());
        QCOMPARE(*already.value, phone);

        // Two numbers are asked for and one is bound; unknown numbers are simply left out of the
        // answer.
        auto found = await(searcher->lookup({phone, "+79990000000"}));
        QVERIFY(found.ok());
        QCOMPARE(found.value->size(), 1);
        QCOMPARE(found.value->first().phone, phone);
        QCOMPARE(found.value->first().address, QString::fromStdString(owner.address()));
        QCOMPARE(found.value->first().boxAddress, QString::fromStdString(owner.boxAddress()));

        auto none = await(searcher->lookup({}));
        QVERIFY(none.ok() && none.value->isEmpty());

        // A new login announces the bound number.
        auto relogin = online(owner);
        QVERIFY(relogin->serverKnowsPhone());

        QVERIFY(await(client->unbindPhone()).ok());
        auto gone = await(searcher->lookup({phone}));
        QVERIFY(gone.ok() && gone.value->isEmpty());
    }

    void serverErrorsReachTheCaller()
    {
        auto client = online(newIdentity());
        auto link = await(client->requestPhoneLink("telegram"));
        QCOMPARE(link.error->code, QString("channel-unavailable"));
        QVERIFY(!link.error->message.isEmpty());

        // Runs before any token is registered, so zero devices are reached. The request still
        // counts as ok and the reason is given inside the value.
        auto push = await(client->testPush());
        QVERIFY(push.ok());
        QCOMPARE(push.value->devices, 0);
        QVERIFY(push.value->error);
        client->registerPushToken("android", "token-1");
        auto still = await(client->vaultGet()); // the connection survives the fire-and-forget frame
        QVERIFY(still.ok());
    }

    void limitsQuotasAndExpiry()
    {
        // Has its own server, since limits this tight would break the other slots. The resend
        // pause is 0 so that the third code request runs into the daily quota and not into
        // sms-too-often.
        auto strict = startServer({{"codes-per-identity-per-day", 2}, {"code-resend-seconds", 0},
                                   {"code-ttl-seconds", 1}, {"lookup-per-hour", 5}});
        auto client = online(newIdentity(), fastTimings(), strict.get());
        const auto start = strict->logSize();
        QVERIFY(await(client->requestPhoneCode("+79130000001")).ok());
        const auto code = strict->codeFor("+79130000001", start);
        QVERIFY(code);
        // Longer than the one second lifetime of the code, so the correct code is refused for its
        // age alone.
        QTest::qWait(1300);
        auto expired = await(client->confirmPhoneCode("+79130000001", *code));
        QCOMPARE(expired.error->code, QString("code-expired"));

        // The second of two codes allowed per day; the expired one still counts, which makes the
        // next request the first over the quota.
        QVERIFY(await(client->requestPhoneCode("+79130000002")).ok());
        auto quota = await(client->requestPhoneCode("+79130000003"));
        QCOMPARE(quota.error->code, QString("sms-quota"));

        QVERIFY(await(client->lookup({"+79130000001", "+79130000002", "+79130000003"})).ok());
        // The limit counts numbers, not calls: 3 were used before, and 3 more would make 6 against
        // a limit of 5.
        auto limited = await(client->lookup({"+79130000004", "+79130000005", "+79130000006"}));
        QCOMPARE(limited.error->code, QString("rate-limited"));

        // The log of a development server names the code; nothing else shows it.
        strict->stop();
        QVERIFY(!strict->log().contains("Zmlyc3Q"));
    }

    void requestsTimeOutWhileTheServerHangs()
    {
        auto client = online(newIdentity());
        _server->pause();
        auto vault = await(client->vaultGet());
        auto delivery = await(client->send("eA", "session", QString::fromStdString(newIdentity().address()),
                                           std::nullopt, std::chrono::milliseconds(300)));
        // Resumed before any check, because a failing QCOMPARE leaves the function at once and
        // would leave the shared server paused for every later slot.
        _server->resume();
        QCOMPARE(vault.error->code, QString("timeout"));
        // The paused server cannot have sent this text, so it is produced on the client side.
        QCOMPARE(vault.error->message, QString("Сервер не ответил"));
        QVERIFY(delivery.value == Delivery::timeout);
        QVERIFY(await(client->vaultGet()).ok());
    }

    void reconnectsWithBackoffAfterServerRestart()
    {
        auto restartable = startServer();
        // Kept for the restart: the clients were given the origin at construction and will keep
        // trying this port.
        const auto port = restartable->port();
        auto client = online(newIdentity(), fastTimings(), restartable.get());
        auto peer = online(newIdentity(), fastTimings(), restartable.get());
        QSignalSpy states(client.get(), &SignalingClient::stateChanged);

        auto waiting = await(client->vaultGet()); // warm: the request path works
        QVERIFY(waiting.ok());
        QCOMPARE(restartable->stop(), 0); // SIGTERM: a clean exit
        QVERIFY(QTest::qWaitFor([&] { return client->state() != SignalingState::online; }, 5000));
        QVERIFY(QTest::qWaitFor([&] { return client->attempt() >= 3; }, 10000));
        // Fails with "offline" while there is no connection, distinct from the "timeout" of a
        // connected but silent server.
        auto offline = await(client->vaultGet());
        QCOMPARE(offline.error->code, QString("offline"));

        QVERIFY(restartable->start(port));
        QVERIFY(QTest::qWaitFor([&] { return client->state() == SignalingState::online; }, 10000));
        // A successful login resets the counter, so the next outage starts again from the shortest
        // delay.
        QCOMPARE(client->attempt(), 0);
        QVERIFY(QTest::qWaitFor([&] { return peer->state() == SignalingState::online; }, 10000));
        QVERIFY(await(client->vaultGet()).ok());
    }

    // A client over its address's rate is refused at the upgrade ("503", the time to come back
    // on the wire), stays away for that time although its own back-off is 50 ms, then logs in
    // on its next attempt: the refusal read from both ends.
    void turnedAwayClientComesBackWhenAsked()
    {
        // Two connections are admitted at once, after which one more is allowed every 2 seconds.
        auto busy = startServer({{"prelogin-per-address", 2}, {"prelogin-per-address-per-second", 0.5}});
        // Holding the connections here keeps them open, with only the challenge read and no login
        // made, while the next ones are tried.
        std::vector<std::unique_ptr<WireClient>> admitted;
        for (int i = 0; i < 2; ++i) {
            admitted.push_back(std::make_unique<WireClient>(busy->port()));
            QCOMPARE(typeOf(admitted.back()->next()), std::string("challenge"));
        }
        const auto onTheWire = WireClient(busy->port()).refusal();
        QVERIFY(onTheWire);
        QCOMPARE(onTheWire->status, 503);
        QVERIFY(onTheWire->retryAfter >= 1);

        // Built directly instead of through online, because the state handler must be attached
        // before connect to record the first transition.
        SignalingClient client(newIdentity(), QStringLiteral("127.0.0.1:%1").arg(busy->port()), fastTimings());
        QElapsedTimer clock;
        std::vector<std::pair<SignalingState, qint64>> states;
        QObject::connect(&client, &SignalingClient::stateChanged, [&](SignalingState state) {
            states.emplace_back(state, clock.elapsed());
        });
        clock.start();
        client.connect();
        QVERIFY(QTest::qWaitFor([&] { return client.state() == SignalingState::online; }, 20000));
        // connecting, offline (refused), connecting again no sooner than asked, online.
        QCOMPARE(int(states.size()), 4);
        QCOMPARE(states[1].first, SignalingState::offline);
        QCOMPARE(states[2].first, SignalingState::connecting);
        // Measured from the refusal to the next attempt. With a retryAfter of 1 the client has to
        // stay away for at least 2000 ms, far beyond its own 50 ms back-off, so only obeying the
        // server can satisfy this.
        const auto away = states[2].second - states[1].second;
        // The client was asked for at least one refill more than the connection before it.
        QVERIFY2(away >= (onTheWire->retryAfter + 1) * 1000, qPrintable(QString::number(away)));
        QCOMPARE(client.attempt(), 0);
        QVERIFY(await(client.vaultGet()).ok());
    }

    void cleanupTestCase()
    {
        // An exit code of 0 shows that the shared server shut down in an orderly way after serving
        // all the slots.
        QCOMPARE(_server->stop(), 0);
    }
};

// Runs on a QCoreApplication, which supplies the event loop the waits need without a display. The
// moc include has to follow because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(ClientServerTest)
#include "test_client_server.moc"
