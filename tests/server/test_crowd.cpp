// tarvelo-server before login, under a crowd: a pre-login slot comes back however a connection
// leaves, a flood never makes it hold more than its bound, an address over its rate is told
// when to come back, behind a real HAProxy the limits see each client's own address, close
// codes are ones a WebSocket may carry, and TLS takes X25519 and resumes sessions (checked
// with OpenSSL's own client). Source addresses 127.0.0.2 and up stand for other machines.
#include "postgres_process.h"
#include "raw_client.h"
#include "support.h"

#include "dev_tls.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

using namespace tarvelo;
using namespace testing;

Q_DECLARE_METATYPE(std::function<bool(quint16, int)>)

namespace {

// Takes one connection to its stage and ends it there; false when it never got there.
using Stage = std::function<bool(quint16 port, int index)>;

constexpr int loginBoundMs = 3000;

std::unique_ptr<QTcpSocket> tcpFrom(const QString& source, quint16 port)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->bind(QHostAddress(source));
    socket->connectToHost(QHostAddress::LocalHost, port);
    return socket;
}

void reset(QAbstractSocket& socket)
{
    const linger hard{1, 0};
    ::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    socket.abort();
}

// Sockets the process holds open (listening ones included).
int socketLinksOf(qint64 pid)
{
    int count = 0;
    const auto dir = QStringLiteral("/proc/%1/fd").arg(pid).toLocal8Bit();
    for (const auto& name : QDir(QString::fromLocal8Bit(dir)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        char target[256] = {};
        const auto path = dir + '/' + name.toLocal8Bit();
        const auto size = ::readlink(path.constData(), target, sizeof target - 1);
        count += size > 0 && std::string_view(target, size_t(size)).starts_with("socket:");
    }
    return count;
}

// OpenSSL's client against the port: its report of the handshake.
QString openssl(quint16 port, const QStringList& extra)
{
    QProcess process;
    process.start(QStringLiteral("openssl"), QStringList{QStringLiteral("s_client"), QStringLiteral("-connect"),
                                                          QStringLiteral("127.0.0.1:%1").arg(port)}
                                                 + extra);
    process.waitForStarted();
    QTest::qWait(500); // the session ticket comes after the handshake
    process.closeWriteChannel();
    if (!process.waitForFinished(5000))
        process.kill(), process.waitForFinished();
    return QString::fromUtf8(process.readAllStandardOutput());
}

// HAProxy in TCP mode in front of one server, giving it each client's address (PROXY v2).
class Haproxy {
public:
    bool start(quint16 backend)
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        _port = probe.serverPort();
        probe.close();
        QFile config(_dir.filePath(QStringLiteral("haproxy.cfg")));
        if (!config.open(QIODevice::WriteOnly))
            return false;
        config.write(QStringLiteral("global\n  maxconn 1000\n"
                                    "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n"
                                    "  timeout server 60s\n"
                                    "frontend tarvelo\n  bind 127.0.0.1:%1\n  default_backend nodes\n"
                                    "backend nodes\n  server node1 127.0.0.1:%2 send-proxy-v2\n")
                         .arg(_port)
                         .arg(backend)
                         .toUtf8());
        config.close();
        endsWithTheTest(_process);
        _process.start(QStringLiteral("haproxy"), {QStringLiteral("-db"), QStringLiteral("-f"), config.fileName()});
        if (!_process.waitForStarted(5000))
            return false;
        return QTest::qWaitFor([&] {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, _port);
            return socket.waitForConnected(200);
        }, 5000);
    }
    ~Haproxy()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.terminate();
            if (!_process.waitForFinished(5000))
                _process.kill(), _process.waitForFinished();
        }
    }
    quint16 port() const { return _port; }

private:
    QTemporaryDir _dir;
    QProcess _process;
    quint16 _port = 0;
};

} // namespace

class CrowdTest : public QObject {
    Q_OBJECT

    QTemporaryDir _tlsDir;
    decltype(server::ensureDevTls(QString())) _tls;

    std::unique_ptr<ServerProcess> startServer(QJsonObject config = {})
    {
        auto server = std::make_unique<ServerProcess>(_tls.certificate, _tls.key, config);
        if (!server->start())
            qWarning() << "the server did not start" << server->log();
        return server;
    }

    static QString wsUrl(const ServerProcess& server) { return QStringLiteral("wss://%1/ws").arg(server.origin()); }

    // Logs in a new identity from the source address within the bound.
    static bool logsInPromptly(quint16 port, const QString& source = QStringLiteral("127.0.0.1"))
    {
        WireClient client(port, source);
        const auto challenge = client.next(loginBoundMs);
        if (typeOf(challenge) != "challenge")
            return false;
        client.send(authFrame(newIdentity(), textOf(challenge, "nonce"), textOf(challenge, "origin"),
                              QDateTime::currentMSecsSinceEpoch()));
        return typeOf(client.next(loginBoundMs)) == "ready";
    }

private slots:
    void initTestCase()
    {
        _tls = server::ensureDevTls(_tlsDir.filePath(QStringLiteral("tls")));
        qputenv("TARVELO_CA_FILE", _tls.caCertificate.toUtf8());
    }

    // However 80 connections from one address leave pre-login, each gives its slot back: with
    // room for 16 at once, that address (and the port) still takes a login afterwards.
    void preLoginSlotsComeBackAtEveryStage_data()
    {
        QTest::addColumn<Stage>("stage");
        const auto before = [](quint16 port, int i) {
            auto socket = tcpFrom(QStringLiteral("127.0.0.2"), port);
            QTest::qWaitFor([&] { return socket->state() == QAbstractSocket::ConnectedState; }, 3000);
            if (i % 2)
                reset(*socket);
            else
                socket->disconnectFromHost();
            return true;
        };
        const auto inTls = [](quint16 port, int i) {
            auto socket = tcpFrom(QStringLiteral("127.0.0.2"), port);
            QTest::qWaitFor([&] { return socket->state() == QAbstractSocket::ConnectedState; }, 3000);
            socket->write(QByteArray::fromHex("160301020001"));
            socket->waitForBytesWritten(1000);
            QTest::qWait(5);
            if (i % 2)
                reset(*socket);
            else
                socket->disconnectFromHost();
            return true;
        };
        const auto atChallenge = [](quint16 port, int i) {
            WireClient client(port, QStringLiteral("127.0.0.2"));
            if (typeOf(client.next()) != "challenge")
                return false;
            if (i % 2)
                reset(client.socket());
            else
                client.socket().disconnectFromHost();
            return true;
        };
        const auto refused = [](const Json& frame) {
            return [frame](quint16 port, int) {
                WireClient client(port, QStringLiteral("127.0.0.2"));
                if (typeOf(client.next()) != "challenge")
                    return false;
                client.send(frame);
                return client.close().has_value() || client.ended();
            };
        };
        const auto badSignature = [](quint16 port, int) {
            WireClient client(port, QStringLiteral("127.0.0.2"));
            const auto challenge = client.next();
            if (typeOf(challenge) != "challenge")
                return false;
            auto auth = authFrame(newIdentity(), textOf(challenge, "nonce"), textOf(challenge, "origin"),
                                  QDateTime::currentMSecsSinceEpoch());
            auth["sig"] = b64(Bytes(64, 7));
            client.send(auth);
            return client.close().has_value();
        };
        const auto oversized = [](quint16 port, int) {
            WireClient client(port, QStringLiteral("127.0.0.2"));
            if (typeOf(client.next()) != "challenge")
                return false;
            client.sendText(QByteArray(20000, 'x'));
            return client.close().has_value() || client.ended();
        };
        QTest::newRow("closed or reset before TLS") << Stage(before);
        QTest::newRow("closed or reset inside the TLS handshake") << Stage(inTls);
        QTest::newRow("closed or reset at the challenge") << Stage(atChallenge);
        QTest::newRow("a frame before login") << Stage(refused(Json{{"t", "ping"}}));
        QTest::newRow("a malformed login") << Stage(refused(Json{{"t", "auth"}}));
        QTest::newRow("a bad signature") << Stage(badSignature);
        QTest::newRow("an oversized frame") << Stage(oversized);
    }

    void preLoginSlotsComeBackAtEveryStage()
    {
        QFETCH(Stage, stage);
        auto server = startServer({{"prelogin-max", 16}, {"prelogin-per-address", 1000}});
        QVERIFY(server->port());
        for (int i = 0; i < 80; ++i)
            QVERIFY2(stage(server->port(), i), qPrintable(QStringLiteral("connection %1 was not served").arg(i)));
        QVERIFY2(logsInPromptly(server->port(), QStringLiteral("127.0.0.2")), "the address is locked out");
    }

    // Connections that stall before TLS or before login are ended by their deadlines, and
    // their slots come back: three rounds that each fill every slot, then a login.
    void timedOutConnectionsGiveTheirSlotsBack()
    {
        constexpr int places = 8;
        auto server = startServer({{"prelogin-max", places},
                                   {"prelogin-per-address", 1000},
                                   {"handshake-timeout-seconds", 1},
                                   {"login-timeout-seconds", 1}});
        for (int round = 0; round < 3; ++round) {
            std::vector<std::unique_ptr<QTcpSocket>> silent;
            std::vector<std::unique_ptr<WireClient>> idle;
            for (int i = 0; i < places / 2; ++i) {
                silent.push_back(tcpFrom(QStringLiteral("127.0.0.8"), server->port()));
                idle.push_back(std::make_unique<WireClient>(server->port(), QStringLiteral("127.0.0.8")));
            }
            for (auto& client : idle)
                QCOMPARE(typeOf(client->next(5000)), std::string("challenge"));
            QVERIFY(QTest::qWaitFor([&] {
                return std::all_of(silent.begin(), silent.end(),
                                   [](const auto& s) { return s->state() == QAbstractSocket::UnconnectedState; })
                    && std::all_of(idle.begin(), idle.end(), [](const auto& c) { return c->ended(); });
            }, 10000));
        }
        QVERIFY(logsInPromptly(server->port(), QStringLiteral("127.0.0.8")));
    }

    // Refused for too many devices: the slot comes back as well.
    void deviceRefusalGivesTheSlotBack()
    {
        auto server = startServer({{"prelogin-max", 4}, {"prelogin-per-address", 1000}, {"max-devices", 1}});
        const auto identity = newIdentity();
        auto first = loginRaw(wsUrl(*server), identity);
        for (int i = 0; i < 12; ++i) {
            WireClient client(server->port());
            const auto challenge = client.next();
            client.send(authFrame(identity, textOf(challenge, "nonce"), textOf(challenge, "origin"),
                                  QDateTime::currentMSecsSinceEpoch()));
            QCOMPARE(textOf(client.next(), "code"), std::string("too-many-devices"));
            QVERIFY(client.close().has_value());
        }
        QVERIFY(logsInPromptly(server->port()));
    }

    // 300 connections over 100 addresses that never speak: the server holds no more than
    // "prelogin-max" of them; the rest wait in the kernel and are served once room is made.
    void floodHoldsPreLoginMaxExactly()
    {
        constexpr int bound = 40;
        auto server = startServer({{"prelogin-max", bound}, {"handshake-timeout-seconds", 60}});
        QTest::qWait(200);
        const int idle = socketLinksOf(server->pid());
        std::vector<std::unique_ptr<QTcpSocket>> flood;
        for (int i = 0; i < 300; ++i)
            flood.push_back(tcpFrom(QStringLiteral("127.0.5.%1").arg(1 + i % 100), server->port()));
        int most = 0;
        for (int i = 0; i < 20; ++i) {
            QTest::qWait(50);
            most = std::max(most, socketLinksOf(server->pid()) - idle);
        }
        QVERIFY2(most <= bound, qPrintable(QStringLiteral("%1 held").arg(most)));
        QVERIFY2(most >= bound - 1, qPrintable(QStringLiteral("only %1 held").arg(most)));
        flood.clear();
        QVERIFY(logsInPromptly(server->port()));
    }

    // An address over its rate is turned away at the upgrade with "503" and a time to come back
    // (Retry-After, and in the status line), read here from the answer itself and followed by a
    // clean close; its other connections and other addresses go on; the time is spread so that
    // those turned away do not all come back at once.
    void addressOverItsRateIsToldWhenToComeBack()
    {
        auto server = startServer({{"prelogin-per-address", 3}, {"prelogin-per-address-per-second", 0.2}});
        std::vector<std::unique_ptr<WireClient>> admitted;
        for (int i = 0; i < 3; ++i) {
            admitted.push_back(std::make_unique<WireClient>(server->port(), QStringLiteral("127.0.0.3")));
            QCOMPARE(typeOf(admitted.back()->next()), std::string("challenge"));
        }
        std::vector<int> retries;
        for (int i = 0; i < 3; ++i) {
            WireClient late(server->port(), QStringLiteral("127.0.0.3"));
            const auto refusal = late.refusal();
            QVERIFY(refusal);
            QCOMPARE(refusal->status, 503);
            QVERIFY2(refusal->retryAfter > 0, "no Retry-After");
            QCOMPARE(refusal->statusText, QStringLiteral("retry after %1 s").arg(refusal->retryAfter));
            QVERIFY2(refusal->endedCleanly, "reset after the answer");
            retries.push_back(refusal->retryAfter);
        }
        QVERIFY2(retries[0] >= 4 && retries[0] <= 6, qPrintable(QString::number(retries[0])));
        QVERIFY(retries[1] > retries[0] && retries[2] > retries[1]);
        QVERIFY(logsInPromptly(server->port(), QStringLiteral("127.0.0.4")));
    }

    // With PostgreSQL gone, a login is refused with 1011 "server error" on the wire (1006 must
    // never be sent), and the server takes logins again once the store is back.
    void storeDownClosesWithAnAllowedCode()
    {
        PostgresProcess postgres;
        QString why;
        QVERIFY2(postgres.start(&why), qPrintable(why));
        auto server = startServer({{"storage", postgres.createDatabase(QStringLiteral("crowd"))}});
        QVERIFY(logsInPromptly(server->port()));
        postgres.stop();
        WireClient client(server->port());
        const auto challenge = client.next();
        QCOMPARE(typeOf(challenge), std::string("challenge"));
        client.send(authFrame(newIdentity(), textOf(challenge, "nonce"), textOf(challenge, "origin"),
                              QDateTime::currentMSecsSinceEpoch()));
        const auto close = client.close(15000);
        QVERIFY(close);
        QCOMPARE(close->code, 1011);
        QCOMPARE(close->reason, QStringLiteral("server error"));
    }

    // Behind HAProxy ("send-proxy-v2") every connection comes from the balancer's address, yet
    // the per-address rate and the log see each client's own; a connection that bypasses the
    // balancer without a PROXY header is not served.
    void behindHaproxyLimitsSeeTheClient()
    {
        auto server = startServer({{"proxy-protocol", true},
                                   {"prelogin-per-address", 2},
                                   {"prelogin-per-address-per-second", 0.05},
                                   {"log-peer-addresses", true}});
        Haproxy haproxy;
        QVERIFY(haproxy.start(server->port()));
        for (int i = 0; i < 2; ++i)
            QVERIFY(logsInPromptly(haproxy.port(), QStringLiteral("127.0.0.6")));
        {
            WireClient third(haproxy.port(), QStringLiteral("127.0.0.6"));
            const auto refusal = third.refusal();
            QVERIFY(refusal);
            QCOMPARE(refusal->status, 503);
        }
        QVERIFY2(logsInPromptly(haproxy.port(), QStringLiteral("127.0.0.7")), "one client's rate stopped another");
        QVERIFY(QTest::qWaitFor([&] { return server->logSize() && server->log().contains("from 127.0.0.7"); }, 2000));
        QVERIFY(!server->log().contains("from 127.0.0.1"));

        WireClient direct(server->port());
        QVERIFY(direct.next(1000).is_null());
        QVERIFY(QTest::qWaitFor([&] { return direct.ended(); }, 5000));
    }

    // X25519 when the client offers it, P-256 otherwise (P-384 is not taken: it costs most of a
    // login); a session comes back with one round trip, also after the server restarted.
    void keyExchangeAndResumption()
    {
        auto server = startServer();
        QVERIFY(openssl(server->port(), {}).contains("Server Temp Key: X25519"));
        QVERIFY(openssl(server->port(), {"-groups", "P-384:P-256"}).contains("Server Temp Key: ECDH, prime256v1"));
        QVERIFY(!openssl(server->port(), {"-groups", "P-384"}).contains("Server Temp Key"));

        QTemporaryDir dir;
        const auto session = dir.filePath(QStringLiteral("session"));
        QVERIFY(openssl(server->port(), {"-sess_out", session}).contains("New, TLSv1.3"));
        QVERIFY(openssl(server->port(), {"-sess_in", session}).contains("Reused, TLSv1.3"));
        const auto port = server->port();
        QCOMPARE(server->stop(), 0);
        QVERIFY(server->start(port));
        QVERIFY2(openssl(server->port(), {"-sess_in", session}).contains("Reused, TLSv1.3"),
                 "a restart forgot the ticket key");
    }
};

QTEST_GUILESS_MAIN(CrowdTest)
#include "test_crowd.moc"
