// Several tarvelo-server processes as one service: one PostgreSQL database and one Redis bus
// (servers of this test's own), a client on each node. What one node stores the others decide
// by, envelopes and presence cross between nodes, and a node killed with SIGKILL leaves
// nothing behind once its leases run out. The nodes share the code key, as every node of one
// service must.
#include "postgres_process.h"
#include "raw_client.h"
#include "redis_process.h"
#include "support.h"

#include "dev_tls.h"

#include <memory>
#include <algorithm>
#include <map>
#include <set>
#include <vector>

using namespace tarvelo;
using namespace tarvelo::server;
using namespace testing;

class NodesTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    PostgresProcess _postgres;
    RedisProcess _redis;
    DevTlsFiles _tls;
    QJsonObject _config;
    std::vector<std::unique_ptr<ServerProcess>> _nodes;

    QString url(int node) const { return QStringLiteral("wss://localhost:%1/ws").arg(_nodes[size_t(node)]->port()); }

    // A node of the service; the first two run for the whole test.
    ServerProcess& startNode()
    {
        _nodes.push_back(std::make_unique<ServerProcess>(_tls.certificate, _tls.key, _config));
        if (!_nodes.back()->start())
            qWarning() << "a node did not start:" << _nodes.back()->log();
        return *_nodes.back();
    }

private slots:
    void initTestCase()
    {
        QString why;
        QVERIFY2(_postgres.start(&why), qPrintable(why));
        QVERIFY(_redis.start());
        _tls = ensureDevTls(_dir.filePath(QStringLiteral("tls")));
        qputenv("TARVELO_CA_FILE", _tls.caCertificate.toUtf8());
        _config = QJsonObject{{"storage", _postgres.createDatabase(QStringLiteral("nodes"))},
                              {"bus", _redis.url()},
                              {"presence-lease-seconds", 2},
                              {"code-key-file", _dir.filePath(QStringLiteral("code-key"))}};
        for (int i = 0; i < 2; ++i)
            QVERIFY(startNode().port() != 0);
    }

    void cleanupTestCase()
    {
        for (auto& node : _nodes)
            node->stop();
        _redis.stop();
        _postgres.stop();
    }

    void envelopesAndPresenceCrossNodes()
    {
        const auto alice = newIdentity();
        const auto bob = newIdentity();
        auto watcher = loginRaw(url(0), alice);
        watcher->send(Json{{"t", "watch"}, {"keys", {bob.address()}}});
        QCOMPARE(watcher->nextOf("presence-list")["online"].size(), size_t(0));
        auto bobThere = loginRaw(url(1), bob);
        const auto online = watcher->nextOf("presence");
        QCOMPARE(textOf(online, "key"), bob.address());
        QCOMPARE(online["online"].get<bool>(), true);
        auto bobHere = loginRaw(url(0), bob); // a second device, on the other node
        watcher->send(Json{{"t", "envelope"}, {"id", "e1"}, {"to", bob.address()}, {"kind", "session"}, {"ct", "eDE"}});
        const auto ack = watcher->nextOf("ack");
        QCOMPARE(textOf(ack, "delivery"), std::string("online"));
        QCOMPARE(textOf(bobThere->nextOf("envelope"), "from"), alice.address());
        QCOMPARE(textOf(bobHere->nextOf("envelope"), "ct"), std::string("eDE"));
        bobHere.reset();
        bobThere.reset();
        const auto offline = watcher->nextOf("presence", 5000);
        QCOMPARE(offline["online"].get<bool>(), false);
        watcher->send(Json{{"t", "envelope"}, {"id", "e2"}, {"to", bob.address()}, {"kind", "session"}, {"ct", "eDI"}});
        QCOMPARE(textOf(watcher->nextOf("ack"), "delivery"), std::string("unreachable"));
    }

    void vaultConflictIsDecidedOnceAcrossNodes()
    {
        const auto identity = newIdentity();
        for (int round = 0; round < 5; ++round) {
            auto first = loginRaw(url(0), identity);
            auto second = loginRaw(url(1), identity);
            const auto version = round;
            first->send(Json{{"t", "vault-put"}, {"version", version}, {"blob", "b25l"}});
            second->send(Json{{"t", "vault-put"}, {"version", version}, {"blob", "dHdv"}});
            const auto a = first->next();
            const auto b = second->next();
            QCOMPARE(std::set<std::string>({typeOf(a), typeOf(b)}), (std::set<std::string>{"vault", "vault-conflict"}));
            QCOMPARE(a["version"].get<int>(), round + 1);
            QCOMPARE(b["version"].get<int>(), round + 1);
        }
    }

    void phoneCodeSentThroughOneNodeIsConfirmedThroughTheOther()
    {
        const auto identity = newIdentity();
        const auto phone = QStringLiteral("+79135550101");
        auto onFirst = loginRaw(url(0), identity);
        const auto logFrom = _nodes[0]->logSize();
        onFirst->send(Json{{"t", "phone-request"}, {"phone", phone.toStdString()}});
        QCOMPARE(typeOf(onFirst->next()), std::string("phone-pending"));
        const auto code = _nodes[0]->codeFor(phone, logFrom);
        QVERIFY(code);
        auto onSecond = loginRaw(url(1), identity);
        onSecond->send(Json{{"t", "phone-confirm"}, {"phone", phone.toStdString()}, {"code", code->toStdString()}});
        const auto bound = onSecond->next();
        QCOMPARE(typeOf(bound), std::string("phone-bound"));
        auto stranger = loginRaw(url(0), newIdentity());
        stranger->send(Json{{"t", "lookup"}, {"phones", {phone.toStdString()}}});
        const auto found = stranger->next();
        QCOMPARE(typeOf(found), std::string("lookup-result"));
        QCOMPARE(found["found"].size(), size_t(1));
        QCOMPARE(textOf(found["found"][0], "idSign"), identity.address());
    }

    // A node killed in the middle: its clients come back through another node, the watchers
    // hear them leave and arrive, and what was stored before is all there.
    void clientsOfAKilledNodeComeBackElsewhere()
    {
        auto& doomed = startNode();
        const int doomedIndex = int(_nodes.size()) - 1;
        const auto alice = newIdentity();
        const auto bob = newIdentity();
        auto watcher = loginRaw(url(0), alice);
        watcher->send(Json{{"t", "watch"}, {"keys", {bob.address()}}});
        QCOMPARE(typeOf(watcher->next()), std::string("presence-list"));
        auto bobClient = loginRaw(url(doomedIndex), bob);
        QCOMPARE(watcher->nextOf("presence")["online"].get<bool>(), true);
        bobClient->send(Json{{"t", "vault-put"}, {"version", 0}, {"blob", "a2VwdA"}});
        QCOMPARE(typeOf(bobClient->next()), std::string("vault"));
        for (int i = 0; i < 20; ++i)
            watcher->send(Json{{"t", "envelope"}, {"id", std::to_string(i)}, {"to", bob.address()}, {"kind", "session"},
                               {"ct", "e" + std::to_string(i)}});
        ::kill(pid_t(doomed.pid()), SIGKILL);
        doomed.process().waitForFinished(5000);
        // Every envelope has an answer: online while the node lived, unreachable after.
        // None answered "unreachable" reached Bob before his node died.
        std::map<std::string, std::string> answered;
        for (int i = 0; i < 20; ++i) {
            const auto ack = watcher->nextOf("ack", 5000);
            QVERIFY(!ack.is_null());
            answered[textOf(ack, "id")] = textOf(ack, "delivery");
        }
        QCOMPARE(answered.size(), size_t(20));
        for (auto frame = bobClient->next(500); !frame.is_null(); frame = bobClient->next(500))
            if (typeOf(frame) == "envelope")
                QCOMPARE(answered[textOf(frame, "ct").substr(1)], std::string("online"));
        const auto gone = watcher->nextOf("presence", 10000); // once the leases ran out
        QCOMPARE(gone["online"].get<bool>(), false);
        auto back = loginRaw(url(1), bob);
        QCOMPARE(watcher->nextOf("presence")["online"].get<bool>(), true);
        back->send(Json{{"t", "vault-get"}});
        const auto vault = back->next();
        QCOMPARE(vault["version"].get<int>(), 1);
        QCOMPARE(textOf(vault, "blob"), std::string("a2VwdA"));
        watcher->send(Json{{"t", "envelope"}, {"id", "after"}, {"to", bob.address()}, {"kind", "session"}, {"ct", "eB"}});
        QCOMPARE(textOf(watcher->nextOf("ack"), "delivery"), std::string("online"));
        QCOMPARE(textOf(back->nextOf("envelope"), "ct"), std::string("eB"));
    }

    // Redis goes away and a new, empty one starts: the nodes and every client's connection stay.
    // Meanwhile envelopes between clients of one node go on and those for another node are
    // answered "unreachable"; once Redis is back they cross nodes again, nothing sent meanwhile
    // arrives late or twice, and watchers are told nothing, as nothing changed for them.
    void clientsNoticeNothingWhileRedisRestarts()
    {
        const auto alice = newIdentity();
        const auto bob = newIdentity();
        const auto carol = newIdentity();
        auto aliceClient = loginRaw(url(0), alice);
        auto bobClient = loginRaw(url(0), bob);
        auto carolClient = loginRaw(url(1), carol);
        aliceClient->send(Json{{"t", "watch"}, {"keys", {bob.address(), carol.address()}}});
        QCOMPARE(aliceClient->nextOf("presence-list")["online"].size(), size_t(2));
        // Bob's and Carol's arrivals may also come as "presence", just after the list: dropped.
        while (!aliceClient->next(200).is_null()) {
        }
        std::vector<Json> besides; // what Alice got that is not an answer to her envelopes
        const auto send = [&](RawClient& from, const Identity& to, const std::string& id) {
            from.send(Json{{"t", "envelope"}, {"id", id}, {"to", to.address()}, {"kind", "session"}, {"ct", "e" + id}});
            for (auto frame = from.next(); !frame.is_null(); frame = from.next()) {
                if (typeOf(frame) == "ack" && textOf(frame, "id") == id)
                    return textOf(frame, "delivery");
                if (&from == aliceClient.get())
                    besides.push_back(frame);
            }
            return std::string("no answer");
        };
        const auto saidInEveryLog = [&](const char* text, const std::vector<qsizetype>& from) {
            return QTest::qWaitFor([&] {
                for (size_t i = 0; i < 2; ++i) {
                    _nodes[i]->logSize(); // reads what came
                    if (!_nodes[i]->log().mid(from[i]).contains(text))
                        return false;
                }
                return true;
            }, 15000);
        };
        const std::vector<qsizetype> before{_nodes[0]->logSize(), _nodes[1]->logSize()};

        _redis.stop();
        QVERIFY(saidInEveryLog("the bus is unreachable", before));
        QCOMPARE(send(*aliceClient, bob, "1"), std::string("online"));
        QCOMPARE(textOf(bobClient->nextOf("envelope"), "ct"), std::string("e1"));
        QCOMPARE(send(*aliceClient, carol, "2"), std::string("unreachable"));

        QVERIFY(_redis.start());
        QVERIFY(saidInEveryLog("the bus is back", before));
        std::string crossed;
        for (int i = 0; i < 20 && crossed.empty(); ++i) {
            const auto id = "3-" + std::to_string(i);
            if (send(*aliceClient, carol, id) == "online")
                crossed = id;
            else
                QTest::qWait(100);
        }
        QVERIFY(!crossed.empty());
        QCOMPARE(textOf(carolClient->nextOf("envelope"), "ct"), "e" + crossed);
        QCOMPARE(send(*carolClient, alice, "4"), std::string("online"));
        QCOMPARE(textOf(aliceClient->next(), "ct"), std::string("e4")); // and no presence before it
        QVERIFY(carolClient->next(500).is_null()); // nothing else: neither "2" nor a copy
        for (const auto& frame : besides)
            QCOMPARE(typeOf(frame), std::string("envelope"));
        for (auto* client : {aliceClient.get(), bobClient.get(), carolClient.get()})
            QVERIFY(!client->closed());
        for (size_t i = 0; i < 2; ++i)
            QCOMPARE(_nodes[i]->process().state(), QProcess::Running);
    }

    // Redis stops answering (SIGSTOP) while envelopes cross between nodes, at a moment that moves
    // a little each round (every other round the moment the recipient has one, its confirmation
    // perhaps still on the way), and goes on (SIGCONT) the moment the first node takes the bus
    // for lost: the rounds repeat until one node has given the bus up and the other has not. Whatever the moment,
    // every envelope gets one answer, "online" exactly for those the recipient got. Meanwhile,
    // with Redis still stopped, an envelope between two clients of one node is answered and a
    // new client logs in.
    void acknowledgementsHoldWhileRedisHangs()
    {
        const auto alice = newIdentity();
        const auto bob = newIdentity();
        const auto carol = newIdentity();
        auto aliceClient = loginRaw(url(0), alice);
        auto carolClient = loginRaw(url(0), carol);
        auto bobClient = loginRaw(url(1), bob);
        // Bob's node is known to Alice's once an envelope crosses.
        QVERIFY(QTest::qWaitFor([&] {
            aliceClient->send(Json{{"t", "envelope"}, {"id", "probe"}, {"to", bob.address()}, {"kind", "session"}, {"ct", "eP"}});
            return textOf(aliceClient->nextOf("ack"), "delivery") == "online";
        }, 10000));
        while (!bobClient->next(300).is_null()) {
        }
        const auto lostIn = [&](int node, qsizetype from) {
            _nodes[size_t(node)]->logSize();
            return _nodes[size_t(node)]->log().mid(from).contains("the bus is unreachable");
        };
        bool disagreed = false;
        int sent = 0;
        for (int round = 0; round < 10 && (!disagreed || round < 3); ++round) {
            const std::vector<qsizetype> logFrom{_nodes[0]->logSize(), _nodes[1]->logSize()};
            std::vector<std::string> ids;
            std::set<std::string> got; // what Bob received
            const auto sendToBob = [&] {
                const auto id = "r" + std::to_string(sent++);
                aliceClient->send(Json{{"t", "envelope"}, {"id", id}, {"to", bob.address()}, {"kind", "session"}, {"ct", "e" + id}});
                ids.push_back(id);
            };
            // Envelopes before, at and after the stop, some of them on their way through Redis.
            for (int i = 0; i < 5; ++i) {
                sendToBob();
                QTest::qWait(10);
            }
            QTest::qWait(round * 37 % 150);
            sendToBob();
            if (round % 2 == 1) {
                // Stopped the moment Bob has it: his node's confirmation may still be on its way.
                while (!got.contains(ids.back())) {
                    const auto frame = bobClient->next(3000);
                    QVERIFY(!frame.is_null());
                    if (typeOf(frame) == "envelope")
                        got.insert(textOf(frame, "ct").substr(1));
                }
            }
            _redis.pause();
            for (int i = 0; i < 3; ++i) {
                sendToBob();
                QTest::qWait(20);
            }
            // One node's clients between themselves, and a login, with Redis stopped.
            const auto local = "local" + std::to_string(round);
            aliceClient->send(Json{{"t", "envelope"}, {"id", local}, {"to", carol.address()}, {"kind", "session"}, {"ct", "e" + local}});
            std::map<std::string, std::string> acks;
            Json localAck;
            while (localAck.is_null()) {
                const auto frame = aliceClient->next(3000);
                if (frame.is_null())
                    break;
                if (typeOf(frame) == "ack" && textOf(frame, "id") == local)
                    localAck = frame;
                else if (typeOf(frame) == "ack")
                    acks[textOf(frame, "id")] = textOf(frame, "delivery");
            }
            QCOMPARE(textOf(localAck, "delivery"), std::string("online"));
            QCOMPARE(textOf(carolClient->nextOf("envelope"), "ct"), "e" + local);
            QVERIFY(loginRaw(url(0), newIdentity()) != nullptr);
            // Resumed the moment the first node gives the bus up: the other may not have yet.
            QVERIFY(QTest::qWaitFor([&] { return lostIn(0, logFrom[0]) || lostIn(1, logFrom[1]); }, 10000));
            _redis.resume();
            QTest::qWait(200);
            disagreed = lostIn(0, logFrom[0]) != lostIn(1, logFrom[1]);
            // Every envelope has its answer, and Bob got exactly those answered "online".
            const auto unanswered = [&] {
                return std::count_if(ids.begin(), ids.end(), [&](const std::string& id) { return !acks.contains(id); });
            };
            for (auto frame = aliceClient->next(15000); !frame.is_null(); frame = unanswered() > 0 ? aliceClient->next(15000) : Json())
                if (typeOf(frame) == "ack")
                    acks[textOf(frame, "id")] = textOf(frame, "delivery");
            QVERIFY2(unanswered() == 0, "an envelope was not answered");
            for (auto frame = bobClient->next(1500); !frame.is_null(); frame = bobClient->next(1500))
                if (typeOf(frame) == "envelope")
                    got.insert(textOf(frame, "ct").substr(1));
            for (const auto& id : ids) {
                QVERIFY2(acks[id] == "online" || acks[id] == "unreachable", id.c_str());
                QVERIFY2((acks[id] == "online") == got.contains(id), (id + " answered " + acks[id]).c_str());
            }
            qInfo().noquote() << QStringLiteral("round %1: %2 online of %3; the nodes %4 about the bus")
                                     .arg(round)
                                     .arg(std::count_if(acks.begin(), acks.end(), [](const auto& a) { return a.second == "online"; }))
                                     .arg(ids.size())
                                     .arg(disagreed ? QStringLiteral("disagreed") : QStringLiteral("agreed"));
            // Both back on the bus before the next round.
            QVERIFY(QTest::qWaitFor([&] {
                for (int node = 0; node < 2; ++node) {
                    _nodes[size_t(node)]->logSize();
                    const auto log = _nodes[size_t(node)]->log().mid(logFrom[size_t(node)]);
                    if (log.contains("the bus is unreachable") && log.lastIndexOf("the bus is back") < log.lastIndexOf("the bus is unreachable"))
                        return false;
                }
                return true;
            }, 20000));
            const bool again = QTest::qWaitFor([&] {
                aliceClient->send(Json{{"t", "envelope"}, {"id", "again"}, {"to", bob.address()}, {"kind", "session"}, {"ct", "eAgain"}});
                return textOf(aliceClient->nextOf("ack"), "delivery") == "online";
            }, 15000);
            QVERIFY(again);
            while (!bobClient->next(300).is_null()) {
            }
        }
        QVERIFY2(disagreed, "no round had the nodes disagree about the bus");
    }
};

QTEST_GUILESS_MAIN(NodesTest)
#include "test_nodes.moc"
