// Load generator for tarvelo-server on loopback (bounded in count and time):
//  - connections: how many authenticated connections one server process holds, and its
//    memory per connection (RSS from /proc);
//  - relay: envelope throughput and p50/p99 latency between pairs of clients;
//  - echo: the same traffic over a bare WebSocket echo on the same stack, as a baseline.
// Sizes from the environment: TARVELO_BENCH_CONNECTIONS (10000), TARVELO_BENCH_PAIRS (20),
// TARVELO_BENCH_MESSAGES (per pair, 2000), TARVELO_BENCH_WINDOW (16), TARVELO_BENCH_SECONDS
// (limit per phase, 120). Run through bench/server/run.sh, which raises the file limit.
#include "core/codec.h"
#include "core/crypto/identity.h"
#include "core/json.h"
#include "dev_tls.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QThread>
#include <QWebSocket>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <functional>
#include <memory>
#include <vector>

using namespace tarvelo;

namespace {

int envInt(const char* name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

const int connectionsWanted = envInt("TARVELO_BENCH_CONNECTIONS", 10000);
const int pairs = envInt("TARVELO_BENCH_PAIRS", 20);
const int messagesPerPair = envInt("TARVELO_BENCH_MESSAGES", 2000);
const int window = envInt("TARVELO_BENCH_WINDOW", 16);
const int phaseSeconds = envInt("TARVELO_BENCH_SECONDS", 120);

QSslConfiguration clientTls;
QString serverUrl;
QString echoUrl;
qint64 serverPid = 0;
qint64 echoPid = 0;
double relayServerCpuPerMessageUs = 0;

bool spin(const std::function<bool()>& done, qint64 ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

long rssKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const auto& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// User plus system CPU time of a process, in microseconds.
double cpuUs(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const auto text = stat.readAll();
    const auto fields = text.mid(text.lastIndexOf(')') + 2).split(' '); // fields from the 3rd on
    const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
    return ticks * 1e6 / double(sysconf(_SC_CLK_TCK));
}

bool startListening(QProcess& process, const QString& program, const QStringList& arguments, QString* url)
{
    process.setProgram(program);
    process.setArguments(arguments);
    process.start();
    if (!process.waitForStarted(10000))
        return false;
    QByteArray out;
    static const QRegularExpression listening(QStringLiteral("Listening on port (\\d+)"));
    for (int i = 0; i < 200; ++i) {
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput();
        const auto match = listening.match(QString::fromUtf8(out));
        if (match.hasMatch()) {
            *url = QStringLiteral("wss://localhost:%1/ws").arg(match.captured(1));
            return true;
        }
    }
    return false;
}

// A raw protocol client: logs in (when asked) and hands every later frame to onFrame.
class Client {
public:
    Client(const QString& url, bool login) : _identity(Identity::fromSeed(Identity::newSeed())), _login(login)
    {
        _socket.setSslConfiguration(clientTls);
        QObject::connect(&_socket, &QWebSocket::textMessageReceived, [this](const QString& text) { _onText(text); });
        QObject::connect(&_socket, &QWebSocket::connected, [this] {
            if (!_login)
                ready = true;
        });
        QObject::connect(&_socket, &QWebSocket::disconnected, [this] { failed = true; });
        _socket.open(QUrl(url));
    }

    void send(const std::string& text) { _socket.sendTextMessage(QString::fromStdString(text)); }
    std::string address() const { return _identity.address(); }
    bool connected() const { return _socket.state() == QAbstractSocket::ConnectedState; }

    bool ready = false;
    bool failed = false;
    std::function<void(const QString&)> onFrame;

private:
    void _onText(const QString& text)
    {
        if (ready) {
            if (onFrame)
                onFrame(text);
            return;
        }
        const auto frame = Json::parse(text.toStdString(), nullptr, false);
        const auto type = frame.value("t", "");
        if (type == "challenge") {
            const auto ts = QDateTime::currentMSecsSinceEpoch();
            const auto signedText = "tarvelo-auth-v1|" + frame.value("nonce", "") + "|" + std::to_string(ts) + "|"
                + frame.value("origin", "");
            send(Json{{"t", "auth"},
                      {"idSign", _identity.address()},
                      {"idBox", _identity.boxAddress()},
                      {"ts", ts},
                      {"sig", b64(_identity.sign(asBytes(signedText)))}}
                     .dump());
        } else if (type == "ready") {
            ready = true;
        }
    }

    Identity _identity;
    bool _login;
    QWebSocket _socket;
};

// Opens `count` clients with at most `inFlight` logins under way; returns those that are ready.
std::vector<std::unique_ptr<Client>> openClients(const QString& url, bool login, int count, int inFlight, qint64 limitMs)
{
    std::vector<std::unique_ptr<Client>> clients;
    clients.reserve(size_t(count));
    QElapsedTimer timer;
    timer.start();
    size_t settled = 0; // clients[0..settled) are ready or failed
    while ((int(clients.size()) < count || settled < clients.size()) && timer.elapsed() < limitMs) {
        while (settled < clients.size() && (clients[settled]->ready || clients[settled]->failed))
            ++settled;
        int pending = 0;
        for (size_t i = settled; i < clients.size(); ++i)
            pending += !(clients[i]->ready || clients[i]->failed);
        while (int(clients.size()) < count && pending < inFlight) {
            clients.push_back(std::make_unique<Client>(url, login));
            ++pending;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    std::erase_if(clients, [](const auto& c) { return !c->ready || c->failed; });
    return clients;
}

struct Traffic {
    std::vector<double> latenciesUs;
    double seconds = 0;
    int delivered = 0;
};

// Sends messagesPerPair frames per pair with `window` in flight. For the relay, `from` sends
// envelopes to `to`; for the echo, `from` and `to` are the same client.
Traffic runTraffic(std::vector<Client*> from, std::vector<Client*> to, bool relay)
{
    Traffic traffic;
    QElapsedTimer clock;
    clock.start();
    const std::string padding(256, 'x');
    const int n = int(from.size());
    std::vector<std::vector<qint64>> sentAt(size_t(n), std::vector<qint64>(size_t(messagesPerPair), 0));
    std::vector<int> next(size_t(n), 0), received(size_t(n), 0);
    traffic.latenciesUs.reserve(size_t(n * messagesPerPair));

    const auto sendOne = [&](int pair) {
        const int seq = next[size_t(pair)]++;
        const auto ct = std::to_string(pair) + "." + std::to_string(seq) + "." + padding;
        sentAt[size_t(pair)][size_t(seq)] = clock.nsecsElapsed();
        from[size_t(pair)]->send(Json{{"t", "envelope"},
                                      {"id", std::to_string(seq)},
                                      {"to", to[size_t(pair)]->address()},
                                      {"kind", "session"},
                                      {"ct", ct}}
                                     .dump());
    };
    for (int pair = 0; pair < n; ++pair) {
        to[size_t(pair)]->onFrame = [&, pair](const QString& text) {
            const auto frame = Json::parse(text.toStdString(), nullptr, false);
            if (frame.value("t", "") != "envelope")
                return; // acks
            const auto ct = frame.value("ct", "");
            const auto dot = ct.find('.');
            const int seq = std::stoi(ct.substr(dot + 1));
            traffic.latenciesUs.push_back(double(clock.nsecsElapsed() - sentAt[size_t(pair)][size_t(seq)]) / 1000.0);
            ++traffic.delivered;
            ++received[size_t(pair)];
            if (next[size_t(pair)] < messagesPerPair)
                sendOne(pair);
        };
        if (relay)
            from[size_t(pair)]->onFrame = nullptr;
    }
    const auto start = clock.nsecsElapsed();
    for (int pair = 0; pair < n; ++pair)
        for (int i = 0; i < window && next[size_t(pair)] < messagesPerPair; ++i)
            sendOne(pair);
    spin([&] { return traffic.delivered >= n * messagesPerPair; }, qint64(phaseSeconds) * 1000);
    traffic.seconds = double(clock.nsecsElapsed() - start) / 1e9;
    for (auto* client : to)
        client->onFrame = nullptr;
    return traffic;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[size_t(std::min<double>(double(values.size() - 1), p * double(values.size())))];
}

Traffic relayResult;

void connections(benchmark::State& state)
{
    for (auto _ : state) {
        const long before = rssKb(serverPid);
        QElapsedTimer timer;
        timer.start();
        auto clients = openClients(serverUrl, true, connectionsWanted, 200, qint64(phaseSeconds) * 1000);
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        spin([] { return false; }, 2000); // settle, then check they are all still held
        const auto held = std::count_if(clients.begin(), clients.end(), [](const auto& c) { return c->connected(); });
        const long after = rssKb(serverPid);
        state.SetIterationTime(seconds);
        state.counters["connections"] = double(held);
        state.counters["wanted"] = connectionsWanted;
        state.counters["logins_per_s"] = double(clients.size()) / seconds;
        state.counters["server_rss_MiB"] = double(after) / 1024.0;
        state.counters["bytes_per_conn"] = held ? double(after - before) * 1024.0 / double(held) : 0;
        clients.clear();
        spin([] { return false; }, 3000); // let the server drop them
    }
}

void relay(benchmark::State& state)
{
    for (auto _ : state) {
        auto senders = openClients(serverUrl, true, pairs, pairs, 30000);
        auto receivers = openClients(serverUrl, true, pairs, pairs, 30000);
        const int n = int(std::min(senders.size(), receivers.size()));
        std::vector<Client*> from, to;
        for (int i = 0; i < n; ++i) {
            from.push_back(senders[size_t(i)].get());
            to.push_back(receivers[size_t(i)].get());
        }
        const double cpuBefore = cpuUs(serverPid);
        relayResult = runTraffic(from, to, true);
        relayServerCpuPerMessageUs = (cpuUs(serverPid) - cpuBefore) / std::max(1, relayResult.delivered);
        state.counters["server_cpu_us_per_msg"] = relayServerCpuPerMessageUs;
        state.SetIterationTime(relayResult.seconds);
        state.counters["pairs"] = n;
        state.counters["delivered"] = relayResult.delivered;
        state.counters["msgs_per_s"] = relayResult.delivered / relayResult.seconds;
        state.counters["p50_us"] = percentile(relayResult.latenciesUs, 0.50);
        state.counters["p99_us"] = percentile(relayResult.latenciesUs, 0.99);
    }
}

void echo(benchmark::State& state)
{
    for (auto _ : state) {
        auto clients = openClients(echoUrl, false, pairs, pairs, 30000);
        std::vector<Client*> both;
        for (auto& client : clients)
            both.push_back(client.get());
        const double cpuBefore = cpuUs(echoPid);
        const auto result = runTraffic(both, both, false);
        const double echoCpu = (cpuUs(echoPid) - cpuBefore) / std::max(1, result.delivered);
        state.counters["server_cpu_us_per_msg"] = echoCpu;
        if (echoCpu > 0)
            state.counters["relay_vs_echo_server_cpu"] = relayServerCpuPerMessageUs / echoCpu;
        state.SetIterationTime(result.seconds);
        const double rate = result.delivered / result.seconds;
        state.counters["pairs"] = double(both.size());
        state.counters["delivered"] = result.delivered;
        state.counters["msgs_per_s"] = rate;
        state.counters["p50_us"] = percentile(result.latenciesUs, 0.50);
        state.counters["p99_us"] = percentile(result.latenciesUs, 0.99);
        if (relayResult.delivered > 0) {
            state.counters["relay_vs_echo_throughput"] = (relayResult.delivered / relayResult.seconds) / rate;
            state.counters["relay_vs_echo_p50"] =
                percentile(relayResult.latenciesUs, 0.5) / std::max(1.0, percentile(result.latenciesUs, 0.5));
            state.counters["relay_vs_echo_p99"] =
                percentile(relayResult.latenciesUs, 0.99) / std::max(1.0, percentile(result.latenciesUs, 0.99));
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    QTemporaryDir dir;
    const auto tls = server::ensureDevTls(dir.filePath(QStringLiteral("tls")));
    clientTls = QSslConfiguration::defaultConfiguration();
    clientTls.setCaCertificates(QSslCertificate::fromPath(tls.caCertificate));

    QFile config(dir.filePath(QStringLiteral("server.json")));
    config.open(QIODevice::WriteOnly);
    config.write(QJsonDocument(QJsonObject{{"tls-cert", tls.certificate},
                                           {"tls-key", tls.key},
                                           {"frames-per-second", 1000000},
                                           {"frame-burst", 1000000},
                                           {"login-timeout-seconds", 600}})
                     .toJson());
    config.close();

    QProcess server, echoServer;
    // The server's log of 10 000 logins would only measure the terminal.
    server.setStandardErrorFile(dir.filePath(QStringLiteral("server.log")));
    if (!startListening(server, QStringLiteral(TARVELO_SERVER_BINARY),
                        {QStringLiteral("--dev"), QStringLiteral("--config"), config.fileName(), QStringLiteral("--data"),
                         dir.filePath(QStringLiteral("data")), QStringLiteral("--listen"), QStringLiteral("127.0.0.1"),
                         QStringLiteral("--port"), QStringLiteral("0")},
                        &serverUrl)
        || !startListening(echoServer, QStringLiteral(TARVELO_ECHO_BINARY), {tls.certificate, tls.key}, &echoUrl)) {
        std::fprintf(stderr, "could not start the servers\n");
        return 1;
    }
    serverPid = server.processId();
    echoPid = echoServer.processId();

    benchmark::RegisterBenchmark("server/connections", connections)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("server/relay", relay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("server/echo_baseline", echo)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    server.terminate();
    echoServer.terminate();
    server.waitForFinished(10000);
    echoServer.waitForFinished(10000);
    return 0;
}
