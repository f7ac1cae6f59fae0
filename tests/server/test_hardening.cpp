// tarvelo-server under attack and load: connections that never finish their handshake, a
// peer that reads nothing, connections that never log in, too many devices and watch
// changes, and what the server leaves on disk and in its log. Every connection stays on
// loopback; source addresses 127.0.0.2 and up stand for other machines.
#include "raw_client.h"
#include "support.h"

#include "dev_tls.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSemaphore>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

using namespace tarvelo;
using namespace testing;

namespace {

// A login that a working server answers at once; a wedged one never does.
constexpr int loginBoundMs = 3000;

// A plain TCP connection from a given loopback source address.
std::unique_ptr<QTcpSocket> tcpFrom(const QString& source, quint16 port)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->bind(QHostAddress(source));
    socket->connectToHost(QHostAddress::LocalHost, port);
    return socket;
}

bool waitConnected(const std::vector<std::unique_ptr<QTcpSocket>>& sockets)
{
    return QTest::qWaitFor([&] {
        return std::all_of(sockets.begin(), sockets.end(),
                           [](const auto& s) { return s->state() == QAbstractSocket::ConnectedState; });
    }, 5000);
}

// Ends the connection with a reset instead of a FIN.
void reset(QTcpSocket& socket)
{
    const linger hard{1, 0};
    ::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    socket.abort();
}

// Permission bits of a file.
int mode(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

// A logged-in client whose thread can be stopped, so that it reads nothing at all.
class StalledClient {
public:
    StalledClient(const QString& url, const Identity& identity)
    {
        _anchor.moveToThread(&_thread);
        _thread.start();
        QMetaObject::invokeMethod(
            &_anchor,
            [this, url, identity] {
                _client = loginRaw(url, identity);
                _ready.release();
            },
            Qt::QueuedConnection);
    }
    ~StalledClient()
    {
        _block.release();
        QMetaObject::invokeMethod(&_anchor, [this] { _client.reset(); }, Qt::BlockingQueuedConnection);
        _thread.quit();
        _thread.wait();
    }
    bool waitReady() { return _ready.tryAcquire(1, 10000); }
    // From now on its thread waits and reads nothing.
    void stall()
    {
        QMetaObject::invokeMethod(&_anchor, [this] { _block.acquire(); }, Qt::QueuedConnection);
    }

private:
    QThread _thread;
    QObject _anchor;
    std::unique_ptr<RawClient> _client;
    QSemaphore _ready;
    QSemaphore _block;
};

} // namespace

class HardeningTest : public QObject {
    Q_OBJECT

    QTemporaryDir _tlsDir;
    decltype(server::ensureDevTls(QString())) _tls;

    std::unique_ptr<ServerProcess> startServer(QJsonObject config = {})
    {
        if (!config.contains("auth-window-seconds"))
            config.insert("auth-window-seconds", 30);
        auto server = std::make_unique<ServerProcess>(_tls.certificate, _tls.key, config);
        if (!server->start())
            qWarning() << "the server did not start" << server->log();
        return server;
    }

    static QString wsUrl(const ServerProcess& server) { return QStringLiteral("wss://%1/ws").arg(server.origin()); }

    // Logs in a new identity and checks that it is ready within the bound.
    static bool logsInPromptly(const ServerProcess& server)
    {
        QElapsedTimer timer;
        timer.start();
        RawClient client(wsUrl(server));
        const auto challenge = client.next(loginBoundMs);
        if (typeOf(challenge) != "challenge")
            return false;
        const auto identity = Identity::fromSeed(Identity::newSeed());
        client.send(authFrame(identity, textOf(challenge, "nonce"), textOf(challenge, "origin"),
                              QDateTime::currentMSecsSinceEpoch()));
        const auto ready = client.next(int(std::max<qint64>(1, loginBoundMs - timer.elapsed())));
        return typeOf(ready) == "ready";
    }

private slots:
    void initTestCase()
    {
        _tls = server::ensureDevTls(_tlsDir.filePath(QStringLiteral("tls")));
        qputenv("TARVELO_CA_FILE", _tls.caCertificate.toUtf8());
    }

    // Connections that end before their TLS handshake, by FIN or reset, and connections held
    // open with nothing or half a ClientHello, never stop the port from taking a login.
    void keepsAcceptingAfterAbortedAndHalfOpenHandshakes()
    {
        auto server = startServer();
        QVERIFY(server->port());
        std::vector<std::unique_ptr<QTcpSocket>> halfOpen;
        for (int i = 0; i < 100; ++i)
            halfOpen.push_back(tcpFrom(QStringLiteral("127.0.0.%1").arg(2 + i % 4), server->port()));
        waitConnected(halfOpen); // a wedged port leaves some in the kernel's queue
        for (size_t i = 0; i < halfOpen.size(); i += 2)
            halfOpen[i]->write(QByteArray::fromHex("160301020001")); // the first bytes of a ClientHello
        for (int round = 0; round < 3; ++round) {
            std::vector<std::unique_ptr<QTcpSocket>> aborted;
            for (int i = 0; i < 60; ++i)
                aborted.push_back(tcpFrom(QStringLiteral("127.0.1.%1").arg(1 + i % 8), server->port()));
            waitConnected(aborted);
            for (size_t i = 0; i < aborted.size(); ++i) {
                if (i % 2)
                    reset(*aborted[i]);
                else
                    aborted[i]->disconnectFromHost();
            }
            QTest::qWait(100);
        }
        QVERIFY2(logsInPromptly(*server), "no login while half-open handshakes are held");
        halfOpen.clear();
        QTest::qWait(200);
        QVERIFY2(logsInPromptly(*server), "no login after the half-open handshakes closed");
    }

    // A logged-in peer that reads nothing is dropped once its queue passes the bound; what is
    // meant for it is then answered as for an absent device, and others keep being served.
    void peerThatReadsNothingIsDroppedWhileOthersAreServed()
    {
        auto server = startServer();
        const auto url = wsUrl(*server);
        const auto stalledIdentity = Identity::fromSeed(Identity::newSeed());
        StalledClient stalled(url, stalledIdentity);
        QVERIFY(stalled.waitReady());
        stalled.stall();
        auto other = loginRaw(url, Identity::fromSeed(Identity::newSeed()));

        std::vector<std::unique_ptr<RawClient>> senders;
        for (int i = 0; i < 20; ++i)
            senders.push_back(loginRaw(url, Identity::fromSeed(Identity::newSeed())));
        const std::string ct(200 * 1024, 'x');
        int unreachable = 0;
        for (int burst = 0; burst < 10 && unreachable == 0; ++burst) {
            for (auto& sender : senders)
                sender->send(Json{{"t", "envelope"}, {"id", "e" + std::to_string(burst)}, {"to", stalledIdentity.address()},
                                  {"kind", "session"}, {"ct", ct}});
            for (auto& sender : senders) {
                const auto ack = sender->nextOf("ack", 10000);
                QVERIFY(!ack.is_null());
                unreachable += textOf(ack, "delivery") == "unreachable";
            }
            // The others are served meanwhile: a ping comes back.
            QElapsedTimer timer;
            timer.start();
            other->send(Json{{"t", "ping"}});
            QCOMPARE(typeOf(other->nextOf("pong", 10000)), std::string("pong"));
            QVERIFY2(timer.elapsed() < loginBoundMs, qPrintable(QString::number(timer.elapsed())));
        }
        QVERIFY2(unreachable > 0, "40 MB queued for a peer that reads nothing");
        QVERIFY(QTest::qWaitFor([&] { return server->logSize() && server->log().contains("send queue is full"); }, 2000));
        // The last envelope is answered as for a device that is not there.
        senders.front()->send(Json{{"t", "envelope"}, {"id", "last"}, {"to", stalledIdentity.address()},
                                   {"kind", "session"}, {"ct", "eA"}});
        QCOMPARE(textOf(senders.front()->nextOf("ack"), "delivery"), std::string("unreachable"));
    }

    // Before login only "auth" fits; new connections are bounded per source address by a rate
    // (the rest told to come back later) and pre-login ones in total (the rest wait until one ends).
    void preLoginConnectionsAreBounded()
    {
        auto server = startServer(
            {{"prelogin-per-address", 8}, {"prelogin-per-address-per-second", 0.01}, {"prelogin-max", 40}});
        const auto url = wsUrl(*server);
        {
            RawClient big(url);
            QCOMPARE(typeOf(big.next()), std::string("challenge"));
            big.sendText(QString(64 * 1024, QLatin1Char('x')));
            QVERIFY(big.waitClosed());
        }
        {
            auto loggedIn = loginRaw(url, Identity::fromSeed(Identity::newSeed()));
            loggedIn->send(Json{{"t", "watch"}, {"keys", std::vector<std::string>(1000, std::string(43, 'A'))}});
            QCOMPARE(typeOf(loggedIn->next()), std::string("presence-list"));
        }

        // From one address beyond its rate: told when to come back, at the upgrade.
        std::vector<std::unique_ptr<WireClient>> sameSource;
        for (int i = 0; i < 12; ++i)
            sameSource.push_back(std::make_unique<WireClient>(server->port(), QStringLiteral("127.0.2.1")));
        int challenged = 0;
        int turnedAway = 0;
        for (auto& client : sameSource) {
            if (typeOf(client->next()) == "challenge")
                ++challenged;
            else if (const auto refusal = client->refusal(); refusal && refusal->status == 503)
                ++turnedAway;
        }
        QCOMPARE(challenged, 8);
        QCOMPARE(turnedAway, 4);
        QVERIFY(logsInPromptly(*server)); // from another address
        sameSource.clear();

        std::vector<std::unique_ptr<QTcpSocket>> many;
        for (int i = 0; i < 40; ++i)
            many.push_back(tcpFrom(QStringLiteral("127.0.3.%1").arg(1 + i), server->port()));
        QVERIFY(waitConnected(many));
        QTest::qWait(200);
        RawClient waiting(url);
        QVERIFY2(waiting.next(500).is_null(), "a connection beyond the total was served");
        many.clear();
        QCOMPARE(typeOf(waiting.next(loginBoundMs)), std::string("challenge"));
    }

    void deviceLimitAndWatchBudget()
    {
        auto server = startServer({{"max-devices", 3}, {"watch-per-minute", 5}});
        const auto url = wsUrl(*server);
        const auto identity = Identity::fromSeed(Identity::newSeed());
        std::vector<std::unique_ptr<RawClient>> devices;
        for (int i = 0; i < 3; ++i)
            devices.push_back(loginRaw(url, identity));
        RawClient fourth(url);
        const auto challenge = fourth.next();
        fourth.send(authFrame(identity, textOf(challenge, "nonce"), textOf(challenge, "origin"),
                              QDateTime::currentMSecsSinceEpoch()));
        const auto error = fourth.next();
        QCOMPARE(typeOf(error), std::string("error"));
        QCOMPARE(textOf(error, "code"), std::string("too-many-devices"));
        QVERIFY(fourth.waitClosed());
        devices.pop_back();
        QTest::qWait(300);
        auto again = loginRaw(url, identity);
        again->send(Json{{"t", "ping"}});
        QCOMPARE(typeOf(again->next()), std::string("pong"));

        const auto watchKeys = Json{{"t", "watch"}, {"keys", {Identity::fromSeed(Identity::newSeed()).address()}}};
        for (int i = 0; i < 5; ++i) {
            again->send(watchKeys);
            QCOMPARE(typeOf(again->next()), std::string("presence-list"));
        }
        again->send(watchKeys);
        const auto limited = again->next();
        QCOMPARE(textOf(limited, "code"), std::string("rate-limited"));
        again->send(Json{{"t", "ping"}});
        QCOMPARE(typeOf(again->next()), std::string("pong"));
    }

    // Whatever the umask, the data directory and the database are the owner's only; the log
    // names peer addresses only when asked to; a stored code hash is keyed by the server.
    void filesLogsAndCodeHashes_data()
    {
        QTest::addColumn<bool>("logAddresses");
        QTest::newRow("default") << false;
        QTest::newRow("addresses asked for") << true;
    }

    void filesLogsAndCodeHashes()
    {
        QFETCH(bool, logAddresses);
        const auto previous = ::umask(022);
        auto server = startServer({{"log-peer-addresses", logAddresses}});
        ::umask(previous);
        const auto data = server->dataDir() + "/data";
        QCOMPARE(mode(data), 0700);
        const auto identity = Identity::fromSeed(Identity::newSeed());
        auto client = loginRaw(wsUrl(*server), identity);
        const QString phone = "+79131234567";
        const auto from = server->logSize();
        client->send(Json{{"t", "phone-request"}, {"phone", phone.toStdString()}});
        QCOMPARE(typeOf(client->next()), std::string("phone-pending"));
        const auto code = server->codeFor(phone, from);
        QVERIFY(code);
        for (const char* name : {"tarvelo.db", "tarvelo.db-wal", "code-key"}) {
            QVERIFY2(QFileInfo::exists(data + "/" + name), name);
            QCOMPARE(mode(data + "/" + name), 0600);
        }
        QCOMPARE(server->log().contains("from 127.0.0.1"), logAddresses);

        // The old form, SHA-256 of salt and code, must not match what is stored.
        {
            auto db = QSqlDatabase::addDatabase("QSQLITE", "peek");
            db.setDatabaseName(data + "/tarvelo.db");
            QVERIFY(db.open());
            QSqlQuery query(db);
            QVERIFY(query.exec("SELECT salt, hash FROM codes"));
            QVERIFY(query.next());
            const auto salt = query.value(0).toByteArray();
            const auto stored = query.value(1).toByteArray();
            QCryptographicHash sha(QCryptographicHash::Sha256);
            sha.addData(salt);
            sha.addData(QString::fromStdString(identity.address()).toUtf8() + '|' + phone.toUtf8() + '|' + code->toUtf8());
            QVERIFY(stored != sha.result());
            db.close();
        }
        QSqlDatabase::removeDatabase("peek");
        client->send(Json{{"t", "phone-confirm"}, {"phone", phone.toStdString()}, {"code", code->toStdString()}});
        QCOMPARE(textOf(client->nextOf("phone-bound"), "phone"), phone.toStdString());
    }

    // A number asked for but not confirmed, and a push token, are nowhere in the database in
    // the clear (only keyed hashes and sealed tokens); a confirmed number is, as it must be.
    void unconfirmedNumbersAndPushTokensAreNotKeptInTheClear()
    {
        auto server = startServer();
        const auto identity = Identity::fromSeed(Identity::newSeed());
        auto client = loginRaw(wsUrl(*server), identity);
        const QString phone = "+79137654321";
        const QByteArray token = "push-token-5f1e2d3c";
        const auto from = server->logSize();
        client->send(Json{{"t", "phone-request"}, {"phone", phone.toStdString()}});
        QCOMPARE(typeOf(client->next()), std::string("phone-pending"));
        client->send(Json{{"t", "push-token"}, {"platform", "fcm"}, {"token", token.toStdString()}});
        client->send(Json{{"t", "vault-get"}}); // answered once the token is stored
        QCOMPARE(typeOf(client->nextOf("vault")), std::string("vault"));
        const auto data = server->dataDir() + "/data/";
        const auto database = [&] {
            QByteArray all;
            for (const char* name : {"tarvelo.db", "tarvelo.db-wal"}) {
                QFile file(data + name);
                if (file.open(QIODevice::ReadOnly))
                    all += file.readAll();
            }
            return all;
        };
        QVERIFY(!database().contains("79137654321"));
        QVERIFY(!database().contains(token));
        {
            auto db = QSqlDatabase::addDatabase("QSQLITE", "counts");
            db.setDatabaseName(data + "tarvelo.db");
            QVERIFY(db.open());
            QSqlQuery query(db);
            QVERIFY(query.exec("SELECT key FROM code_counts UNION ALL SELECT address FROM codes"));
            int rows = 0;
            for (; query.next(); ++rows)
                QVERIFY(!query.value(0).toString().contains(QString::fromStdString(identity.address())));
            QCOMPARE(rows, 3); // the number's count, the identity's count, the pending code
            db.close();
        }
        QSqlDatabase::removeDatabase("counts");

        const auto code = server->codeFor(phone, from);
        QVERIFY(code);
        client->send(Json{{"t", "phone-confirm"}, {"phone", phone.toStdString()}, {"code", code->toStdString()}});
        QCOMPARE(textOf(client->nextOf("phone-bound"), "phone"), phone.toStdString());
        QVERIFY(QTest::qWaitFor([&] { return database().contains("79137654321"); }, 3000));
    }

    // A development server without --listen takes loopback only: the same port on another
    // loopback address stays free.
    void developmentServerListensOnLoopbackOnly()
    {
        QTemporaryDir dir;
        QProcess process;
        process.start(QStringLiteral(TARVELO_SERVER_BINARY),
                      {"--dev", "--data", dir.filePath("data"), "--port", "0"});
        QVERIFY(process.waitForStarted());
        QByteArray out;
        QVERIFY(QTest::qWaitFor([&] {
            out += process.readAllStandardOutput();
            return out.contains("Listening on port");
        }, 10000));
        const auto port = quint16(QRegularExpression("Listening on port (\\d+)").match(QString::fromUtf8(out)).captured(1).toUInt());
        QTcpServer probe;
        const bool free = probe.listen(QHostAddress("127.0.0.2"), port);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        const bool reachable = socket.waitForConnected(3000);
        process.terminate();
        QVERIFY(process.waitForFinished(10000) || (process.kill(), process.waitForFinished(), false));
        QVERIFY2(free, "the development server listens beyond 127.0.0.1");
        QVERIFY(reachable);
        QVERIFY(process.readAllStandardError().contains("listening on 127.0.0.1"));
    }
};

QTEST_GUILESS_MAIN(HardeningTest)
#include "test_hardening.moc"
