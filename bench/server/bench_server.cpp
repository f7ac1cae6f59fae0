// tarvelo-server beside mosquitto (MQTT 3.1.1 over TLS WebSocket, QoS 0), the same load from
// the same generator in several processes, in one run, on loopback:
//  - connections held and the server's memory for each (RSS from /proc), CPU per login;
//  - p50/p99 latency of 256-byte messages between 1000 pairs at 1k, 5k, 10k, 20k and 40k msg/s
//    offered, and at saturation (a window of messages in flight per pair) with its throughput,
//    while every connection stays held (mosquitto gets one WebSocket message per PUBLISH);
//  - idle RSS after three cycles of connecting and leaving;
//  - a restart storm: every client comes back after the server is killed (SIGKILL), with the
//    default pre-login limits when the clients come from many addresses; attempts that fail
//    while the server is down, are told to come back later, or are reset, counted apart.
// Every figure is printed for both and as the ratio tarvelo/mosquitto, with the generators' CPU.
//
// server/nodes: one node against two nodes of one service on this machine (a PostgreSQL and a
// Redis of the bench's own, on Unix sockets): connections held, logins per second and CPU per
// login, the same latency and throughput figures for pairs within a node and pairs across the
// two nodes; and one node on SQLite against one node on PostgreSQL.
//
// Sizes from the environment: TARVELO_BENCH_CONNECTIONS (10000), TARVELO_BENCH_PAIRS (1000),
// TARVELO_BENCH_GENERATORS (8), TARVELO_BENCH_RATE_SECONDS (5), TARVELO_BENCH_STORM (10000);
// run.sh spreads the connections over TARVELO_BENCH_ADDRESSES (50) source addresses.
// The generator is this program run with --generate; it reads commands on standard input.
#include "dev_tls.h"
#include "epoll_dispatcher.h"
#include "load_client.h"
#include "data/signaling_client.h"
#include "postgres_process.h"
#include "redis_process.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace bench;

namespace {

// Unset, not a number, zero and negative all give the fallback: TARVELO_BENCH_PAIRS=0 still means
// 1000 pairs.
int envInt(const char* name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

// Open files: thousands of connections on each side of loopback.
void raiseFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        // A process may raise its soft limit up to the hard one without privileges. Child
        // processes inherit the limit, so the servers started from here get it too. If the call
        // fails, the run goes on with the old limit.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Send stamps and arrival times both come from this clock. The two clients of a pair live in one
// generator process, so the difference needs no clock shared between processes.
qint64 steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// User plus system CPU time of a process, in microseconds.
double cpuUs(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // -1 when the process has no entry in /proc.
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const auto text = stat.readAll();
    // The second field is the program name in parentheses and may itself hold spaces, so counting
    // starts after the last ')'. Index 0 is then the state, field 3 of the line, and indexes 11
    // and 12 are fields 14 and 15, user and system time in clock ticks. At 100 ticks per second
    // one tick is 10000 us.
    const auto fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) * 1e6 / double(sysconf(_SC_CLK_TCK));
}

// Resident memory in KiB, from the line that starts with "VmRSS:": the label is cut off and the
// first word of the rest is the number. Gives -1 when the process is gone or has no such line.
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

// Runs the event loop for `ms`, calling `tick` every millisecond when given (without spinning:
// the generator's CPU is part of what the bench reports).
void wait(int ms, const std::function<void()>& tick = {})
{
    // A nested event loop, so sockets and timers of the clients keep being served while the caller
    // waits. It ends when the single-shot deadline quits it.
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    if (tick) {
        QObject::connect(&ticker, &QTimer::timeout, &loop, tick);
        ticker.start(1);
    }
    deadline.start(ms);
    loop.exec();
}

// ---------------------------------------------------------------------------------------------
// The generator: clients of one protocol, driven by one-line commands, answered by one line.

class Generator : public QObject {
public:
    // Commands arrive through the event loop on the thread that also serves the clients. _open,
    // _waitAll and _traffic run that loop again inside a command, so the driver has to wait for
    // the answer before it sends the next command.
    Generator() : _stdin(STDIN_FILENO, QSocketNotifier::Read)
    {
        QObject::connect(&_stdin, &QSocketNotifier::activated, this, [this] { _read(); });
    }

private:
    void _reply(const QByteArray& line)
    {
        // The last word of every answer is this process's own CPU time in microseconds.
        // Generators::ask takes it off again, so a command's own words keep their positions.
        const auto out = line + ' ' + QByteArray::number(qint64(cpuUs(QCoreApplication::applicationPid()))) + '\n';
        ::write(STDOUT_FILENO, out.constData(), size_t(out.size()));
    }

    void _read()
    {
        char chunk[4096];
        const auto got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // End of input means the driver has closed the pipe or ended, so the generator does not
        // outlive it.
        if (got <= 0) {
            QCoreApplication::exit(0);
            return;
        }
        // One read may bring part of a line or several lines. Complete ones are run in order and
        // the rest stays in _input until more arrives.
        _input.append(chunk, got);
        for (auto end = _input.indexOf('\n'); end >= 0; end = _input.indexOf('\n')) {
            const auto words = _input.left(end).split(' ');
            // Taken out before the command runs: the command may process events, and a nested
            // _read must not find the same line again.
            _input.remove(0, end + 1);
            _command(words);
        }
    }

    void _command(const QList<QByteArray>& words)
    {
        const auto& name = words.value(0);
        if (name == "open") { // open PROTOCOL URL[,URL...] COUNT INFLIGHT RECONNECT [ACROSS]
            _protocol = words.value(1) == "mqtt" ? Protocol::mqtt : Protocol::tarvelo;
            _urls = QString::fromUtf8(words.value(2)).split(QLatin1Char(','));
            _reconnect = words.value(5) == "1";
            _across = words.value(6) == "1";
            _open(words.value(3).toInt(), words.value(4).toInt());
        } else if (name == "alive") {
            _reply("alive " + QByteArray::number(qint64(std::count_if(
                                  _clients.begin(), _clients.end(), [](const auto& c) { return c->isReady && c->connected(); }))));
        } else if (name == "rate") { // rate PAIRS PER_SECOND SECONDS
            _traffic(words.value(1).toInt(), words.value(2).toDouble(), 0, words.value(3).toInt());
        } else if (name == "saturate") { // saturate PAIRS WINDOW SECONDS
            _traffic(words.value(1).toInt(), 0, words.value(2).toInt(), words.value(3).toInt());
        } else if (name == "waitall") { // waitall SECONDS: until every client is back
            _waitAll(words.value(1).toInt());
        } else if (name == "close") {
            _reconnect = false;
            for (auto& client : _clients)
                client->failed = nullptr;
            _clients.clear();
            _reply("closed");
        } else if (name == "zero") { // the failure counts start again
            _downFailures = _refusals = _resets = _otherFailures = 0;
            _reply("zeroed");
        } else if (name == "quit") {
            QCoreApplication::exit(0);
        }
    }

    void _open(int count, int inFlight)
    {
        _downFailures = _refusals = _resets = _otherFailures = 0;
        const int start = int(_clients.size());
        for (int i = 0; i < count; ++i) {
            // Several servers: the two clients of a pair on different ones (across), or both on
            // one, the pairs taking turns.
            const int index = start + i;
            const auto& url = _urls[(_across ? index : index / 2) % _urls.size()];
            auto client = LoadClient::make(_protocol, url, tlsConfiguration(), index);
            auto* raw = client.get();
            raw->failed = [this, raw](Failure why) {
                if (why == Failure::other && qEnvironmentVariableIsSet("TARVELO_BENCH_DEBUG"))
                    std::fprintf(stderr, "failed: %s\n", qPrintable(raw->lastError()));
                ++(why == Failure::serverDown ? _downFailures
                       : why == Failure::refused ? _refusals
                       : why == Failure::reset   ? _resets
                                                 : _otherFailures);
                if (_reconnect)
                    _retry(raw, why);
            };
            _clients.push_back(std::move(client));
        }
        QElapsedTimer timer;
        timer.start();
        size_t next = size_t(start);
        while (timer.elapsed() < 180000) {
            int pending = 0;
            for (size_t i = size_t(start); i < next; ++i)
                pending += !_clients[i]->isReady && !(_clients[i]->hasFailed && !_reconnect);
            if (next == _clients.size() && pending == 0)
                break;
            for (; next < _clients.size() && pending < inFlight; ++next, ++pending)
                _clients[next]->open();
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        }
        int ready = 0;
        for (size_t i = size_t(start); i < _clients.size(); ++i)
            ready += _clients[i]->isReady;
        _reply("opened " + QByteArray::number(ready) + ' ' + QByteArray::number(_otherFailures) + ' '
               + QByteArray::number(_refusals) + ' ' + QByteArray::number(_resets));
    }

    // Reconnects as the application's client does: its back-off and jitter, and the time the
    // server asked for when it turned the client away.
    void _retry(LoadClient* client, Failure why)
    {
        const auto [earliest, latest] = tarvelo::SignalingClient::reconnectWindow(
            tarvelo::SignalingTimings{}, client->attempt++, why == Failure::refused, client->retryAfter);
        std::uniform_int_distribution<qint64> delay(earliest.count(), std::max(earliest.count(), latest.count() - 1));
        QTimer::singleShot(std::chrono::milliseconds(delay(_random)), this, [client] { client->open(); });
    }

    void _waitAll(int seconds)
    {
        QElapsedTimer timer;
        timer.start();
        const auto allBack = [this] {
            return std::all_of(_clients.begin(), _clients.end(), [](const auto& c) { return c->isReady; });
        };
        while (!allBack() && timer.elapsed() < seconds * 1000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        const int back = int(std::count_if(_clients.begin(), _clients.end(), [](const auto& c) { return c->isReady; }));
        _reply("back " + QByteArray::number(back) + ' ' + QByteArray::number(timer.elapsed()) + ' '
               + QByteArray::number(_downFailures) + ' ' + QByteArray::number(_refusals) + ' '
               + QByteArray::number(_resets) + ' ' + QByteArray::number(_otherFailures));
    }

    // Pair i is clients 2i -> 2i+1. With a rate, messages go out on a schedule (open loop);
    // with a window, each pair keeps that many in flight (closed loop, saturation).
    void _traffic(int pairs, double perSecond, int window, int seconds)
    {
        pairs = std::min(pairs, int(_clients.size() / 2));
        // The sent time and padding, 276 characters of base64url, as a sealed text would be.
        const std::string padding(255, 'x');
        const auto stamped = [&padding] {
            auto now = std::to_string(steadyNs());
            now.insert(0, 20 - std::min<size_t>(20, now.size()), '0');
            return now + '_' + padding;
        };
        std::vector<qint64> latenciesUs;
        qint64 sent = 0, received = 0;
        bool sending = true;
        const auto sendOne = [&](int pair) {
            _clients[size_t(2 * pair)]->sendTo(*_clients[size_t(2 * pair + 1)], stamped());
            ++sent;
        };
        for (int pair = 0; pair < pairs; ++pair) {
            _clients[size_t(2 * pair + 1)]->received = [&, pair](std::string_view payload) {
                const auto dot = payload.find('_');
                const auto at = std::stoll(std::string(payload.substr(0, dot)));
                latenciesUs.push_back((steadyNs() - at) / 1000);
                ++received;
                if (window > 0 && sending)
                    sendOne(pair);
            };
        }
        QElapsedTimer clock;
        clock.start();
        if (window > 0) {
            for (int pair = 0; pair < pairs; ++pair)
                for (int i = 0; i < window; ++i)
                    sendOne(pair);
            wait(seconds * 1000);
        } else {
            int nextPair = 0;
            wait(seconds * 1000, [&] {
                const auto due = qint64(perSecond * double(clock.nsecsElapsed()) / 1e9);
                for (; sent < due; nextPair = (nextPair + 1) % std::max(1, pairs))
                    sendOne(nextPair);
            });
        }
        sending = false;
        const auto measuredMs = clock.elapsed();
        wait(1500); // the last ones in flight
        for (int pair = 0; pair < pairs; ++pair)
            _clients[size_t(2 * pair + 1)]->received = nullptr;
        QByteArray line = "lat " + QByteArray::number(sent) + ' ' + QByteArray::number(received) + ' '
            + QByteArray::number(measuredMs) + ' ' + QByteArray::number(qint64(latenciesUs.size()));
        for (const auto value : latenciesUs)
            line += ' ' + QByteArray::number(value);
        _reply(line);
    }

public:
    static QSslConfiguration& tlsConfiguration()
    {
        static QSslConfiguration tls = [] {
            auto config = QSslConfiguration::defaultConfiguration();
            config.setCaCertificates(QSslCertificate::fromPath(qEnvironmentVariable("TARVELO_CA_FILE")));
            // The key exchange groups offered, OpenSSL's names joined by ':' (Qt's own list otherwise).
            if (const auto groups = qgetenv("TARVELO_BENCH_GROUPS"); !groups.isEmpty())
                config.setBackendConfigurationOption(QByteArrayLiteral("Groups"), groups);
            return config;
        }();
        return tls;
    }

private:
    QSocketNotifier _stdin;
    QByteArray _input;
    Protocol _protocol = Protocol::tarvelo;
    QStringList _urls;
    bool _across = false;
    bool _reconnect = false;
    std::vector<std::unique_ptr<LoadClient>> _clients;
    int _downFailures = 0;
    int _refusals = 0;
    int _resets = 0;
    int _otherFailures = 0;
    std::mt19937 _random{std::random_device{}()};
};

// ---------------------------------------------------------------------------------------------
// The driver.

struct Reply {
    // Word 0 is the name of the answer, so its first value is word 1. The CPU time that ended the
    // line is not among them.
    QList<QByteArray> words;
    double generatorCpuUs = 0;
};

class Generators {
public:
    // groups: what the generators' clients offer for the key exchange (empty: Qt's default).
    Generators(int count, const QString& caFile, const QString& groups = {})
    {
        for (int i = 0; i < count; ++i) {
            auto process = std::make_unique<QProcess>();
            auto environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("TARVELO_CA_FILE"), caFile);
            if (!groups.isEmpty())
                environment.insert(QStringLiteral("TARVELO_BENCH_GROUPS"), groups);
            process->setProcessEnvironment(environment);
            process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            process->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--generate")});
            process->waitForStarted();
            _processes.push_back(std::move(process));
        }
    }
    ~Generators()
    {
        for (auto& process : _processes) {
            process->write("quit\n");
            if (!process->waitForFinished(5000))
                process->kill();
            process->waitForFinished(2000);
        }
    }
    int size() const { return int(_processes.size()); }

    // Sends each generator its command and waits for every answer.
    std::vector<Reply> ask(const std::function<QByteArray(int)>& command, int limitMs = 300000)
    {
        for (int i = 0; i < size(); ++i)
            _processes[size_t(i)]->write(command(i) + '\n');
        // Answers are collected in the order of the processes, so index i means the same generator
        // in every call. busiest depends on this when it subtracts one set of answers from
        // another.
        std::vector<Reply> replies;
        for (auto& process : _processes) {
            QElapsedTimer timer;
            timer.start();
            // The limit applies to each process separately. The default of 300 seconds is longer
            // than the 180 seconds that an "open" may take.
            while (!process->canReadLine() && timer.elapsed() < limitMs && process->state() == QProcess::Running)
                process->waitForReadyRead(100);
            // When no line came, splitting the empty text gives one empty word. It is taken off as
            // the CPU time and reads as 0, which leaves an answer without words that sumWord
            // counts as 0.
            auto words = process->readLine().trimmed().split(' ');
            Reply reply;
            reply.generatorCpuUs = words.isEmpty() ? 0 : words.takeLast().toDouble();
            reply.words = words;
            replies.push_back(reply);
        }
        return replies;
    }

private:
    std::vector<std::unique_ptr<QProcess>> _processes;
};

// Sorts the caller's vector in place, which saves a copy of what may be a long list. Gives 0 for
// an empty one.
double percentile(std::vector<qint64>& values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // The index is p times the size, rounded down: the median of 200 values is index 100. The cap
    // keeps p = 1 inside, where 100 values would otherwise give index 100.
    return double(values[size_t(std::min<double>(double(values.size() - 1), p * double(values.size())))]);
}

quint16 freePort()
{
    QTcpServer probe;
    // Port 0 lets the system choose a free port. The probe closes when the function returns, so
    // the server can then listen on that number.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Tries a plain TCP connection until one succeeds, with a pause of 50 ms between tries. False
// means that nothing accepted within the limit.
bool waitListening(quint16 port, int limitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < limitMs) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(200))
            return true;
        QThread::msleep(50);
    }
    return false;
}

// One server under test, started and stopped by the bench.
struct Target {
    QString name;
    Protocol protocol;
    QString program;
    QStringList arguments;
    quint16 port = 0;
    QString logFile;
    QProcess process;

    // The word that the generator's "open" command compares with "mqtt".
    QByteArray protocolWord() const { return protocol == Protocol::mqtt ? "mqtt" : "tarvelo"; }
    QString url() const
    {
        return protocol == Protocol::mqtt ? QStringLiteral("wss://localhost:%1/mqtt").arg(port)
                                          : QStringLiteral("wss://localhost:%1/ws").arg(port);
    }
    bool start()
    {
        // Appending keeps the output from before a restart, as the storm starts the same target
        // twice.
        process.setStandardOutputFile(logFile + ".out", QIODevice::Append);
        process.setStandardErrorFile(logFile, QIODevice::Append);
        process.start(program, arguments);
        // waitForStarted only tells that the program was launched. The server counts as started
        // once its port accepts a connection, for which it has 20 seconds.
        return process.waitForStarted(10000) && waitListening(port, 20000);
    }
    void stop()
    {
        // Calling stop on a server that has already ended does nothing.
        if (process.state() == QProcess::NotRunning)
            return;
        // SIGTERM first, which lets the server shut down in order, and SIGKILL if it is still
        // there after 10 seconds.
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // Valid only while the server runs, and a restart changes it, so callers read it after
    // start().
    qint64 pid() const { return process.processId(); }
};

struct Figures {
    double held = 0, kibEach = 0, cpuPerLoginUs = 0, loginGeneratorCpu = 0, loginsPerSecond = 0;
    double p50[6] = {}, p99[6] = {}, delivered[6] = {}, generatorCpu[6] = {};
    double idleRssMiB = 0, startRssMiB = 0;
};

// The relay phases: messages offered at these rates, then saturation (16 in flight per pair).
constexpr double offeredRates[] = {1000, 5000, 10000, 20000, 40000};
constexpr int rateCount = int(std::size(offeredRates));
constexpr int saturation = rateCount;
const char* const phaseNames[] = {"1k msg/s", "5k msg/s", "10k msg/s", "20k msg/s", "40k msg/s", "saturation"};
const char* const phaseKeys[] = {"1k", "5k", "10k", "20k", "40k", "saturation"};

const int connections = envInt("TARVELO_BENCH_CONNECTIONS", 10000);
const int pairs = envInt("TARVELO_BENCH_PAIRS", 1000);
const int generatorCount = envInt("TARVELO_BENCH_GENERATORS", 8);
const int rateSeconds = envInt("TARVELO_BENCH_RATE_SECONDS", 5);
const int stormClients = envInt("TARVELO_BENCH_STORM", 10000);
constexpr unsigned long idleSettleMs = 15000;

// Busiest generator's CPU over a phase, in per cent of one core.
double busiest(const std::vector<Reply>& before, const std::vector<Reply>& after, double seconds)
{
    // The highest value is kept rather than the mean, since a single generator at its limit
    // already distorts the latencies it measures.
    double most = 0;
    for (size_t i = 0; i < after.size() && i < before.size(); ++i)
        most = std::max(most, (after[i].generatorCpuUs - before[i].generatorCpuUs) / (seconds * 1e4));
    return most;
}

// Opens `count` connections over the generators to the servers (URLs joined by commas).
std::vector<Reply> openAll(Generators& generators, const QByteArray& protocol, const QByteArray& urls, int count,
                           bool reconnect, bool across = false)
{
    // About 400 logins are under way over all generators, which is 50 each with 8 of them, but no
    // generator gets fewer than 8.
    const int inFlight = std::max(8, 400 / generators.size());
    return generators.ask([&](int i) {
        // The remainder goes to the first generators: 10 connections over 8 make two shares of 2
        // and six of 1.
        const int share = count / generators.size() + (i < count % generators.size() ? 1 : 0);
        return "open " + protocol + ' ' + urls + ' ' + QByteArray::number(share) + ' ' + QByteArray::number(inFlight)
            + (reconnect ? " 1" : " 0") + (across ? " 1" : " 0");
    });
}

std::vector<Reply> openAll(Generators& generators, Target& target, int count, bool reconnect)
{
    return openAll(generators, target.protocolWord(), target.url().toUtf8(), count, reconnect);
}

// Adds up one word over all answers. A missing word counts as 0, so a generator that did not
// answer lowers the sum.
int sumWord(const std::vector<Reply>& replies, int index)
{
    int sum = 0;
    for (const auto& reply : replies)
        sum += reply.words.value(index).toInt();
    return sum;
}

void relayPhases(Generators& generators, Figures& f);

Figures measure(Target& target, Generators& generators)
{
    Figures f;
    if (!target.start()) {
        std::fprintf(stderr, "%s did not start (log: %s)\n", qPrintable(target.name), qPrintable(target.logFile));
        return f;
    }
    QThread::msleep(500);
    const auto pid = target.pid();
    // Memory before the first connection. It is subtracted later, so that KiB per connection
    // leaves out what the server needs when empty.
    const long rss0 = rssKb(pid);
    f.startRssMiB = double(rss0) / 1024.0;
    // No clients exist yet; this call is made for the CPU times, which busiest compares with those
    // in the answers to "open".
    const auto idle = generators.ask([](int) { return QByteArray("alive"); });
    const double cpu0 = cpuUs(pid);
    QElapsedTimer timer;
    timer.start();
    const auto opened = openAll(generators, target, connections, false);
    const double loginSeconds = double(timer.elapsed()) / 1000.0;
    const int ready = sumWord(opened, 1);
    // Divided by the logins that succeeded, not by those asked for, with a guard for none at all.
    f.cpuPerLoginUs = ready ? (cpuUs(pid) - cpu0) / ready : 0;
    f.loginsPerSecond = double(ready) / loginSeconds;
    f.loginGeneratorCpu = busiest(idle, opened, loginSeconds);
    QThread::msleep(2000);
    const auto alive = generators.ask([](int) { return QByteArray("alive"); });
    // Counted again after a pause of 2 seconds, so a connection dropped right after its login is
    // not taken as held.
    f.held = sumWord(alive, 1);
    // Growth since the baseline per held connection: 200000 KiB more for 10000 connections would
    // be 20 KiB each.
    f.kibEach = f.held ? double(rssKb(pid) - rss0) / f.held : 0;

    relayPhases(generators, f);
    generators.ask([](int) { return QByteArray("close"); });

    // Two more cycles of connecting and leaving; then idle memory.
    for (int cycle = 1; cycle < 3; ++cycle) {
        QThread::msleep(3000);
        openAll(generators, target, connections, false);
        generators.ask([](int) { return QByteArray("close"); });
    }
    // Ten thousand departures take the server a few seconds; both get the same time to settle.
    QThread::msleep(idleSettleMs);
    // Read before stop(), since the process has no memory to report afterwards.
    f.idleRssMiB = double(rssKb(pid)) / 1024.0;
    target.stop();
    return f;
}

// Latency: pairs among the connections held, at two offered rates and at saturation.
void relayPhases(Generators& generators, Figures& f)
{
    for (int phase = 0; phase <= saturation; ++phase) {
        const int share = std::max(1, pairs / generators.size());
        const auto before = generators.ask([](int) { return QByteArray("alive"); });
        const auto replies = generators.ask([&](int) {
            if (phase < saturation)
                return "rate " + QByteArray::number(share) + ' '
                    + QByteArray::number(offeredRates[phase] / generators.size()) + ' ' + QByteArray::number(rateSeconds);
            return "saturate " + QByteArray::number(share) + " 16 " + QByteArray::number(rateSeconds);
        });
        std::vector<qint64> latencies;
        double measuredMs = 0;
        for (const auto& reply : replies) {
            measuredMs = std::max(measuredMs, reply.words.value(3).toDouble());
            for (qsizetype i = 5; i < reply.words.size(); ++i)
                latencies.push_back(reply.words[i].toLongLong());
        }
        f.delivered[phase] = measuredMs > 0 ? double(sumWord(replies, 2)) / (measuredMs / 1000.0) : 0;
        f.p50[phase] = percentile(latencies, 0.50) / 1000.0;
        f.p99[phase] = percentile(latencies, 0.99) / 1000.0;
        f.generatorCpu[phase] = busiest(before, replies, rateSeconds + 1.5);
    }
}

// How many source addresses the generators' connections are spread over: run.sh puts the
// bench in a network namespace of its own where loopback connections are given one of this
// many addresses in turn (nftables SNAT); 1 without it.
const int sourceAddresses = envInt("TARVELO_BENCH_SOURCE_ADDRESSES", 1);

// A packet counter of the bench's nftables table (run.sh's), -1 without one.
qint64 nftCounter(const QString& name)
{
    if (sourceAddresses < 2)
        return -1;
    QProcess nft;
    nft.start(QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("counter"), QStringLiteral("ip"),
                                      QStringLiteral("tarvelo_bench"), name});
    if (!nft.waitForFinished(5000) || nft.exitCode() != 0)
        return -1;
    const auto match = QRegularExpression(QStringLiteral("packets (\\d+)")).match(QString::fromUtf8(nft.readAll()));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

// A TCP counter of this network namespace (/proc/net/netstat, "TcpExt:" rows).
qint64 tcpExtCounter(const QByteArray& name)
{
    QFile file(QStringLiteral("/proc/net/netstat"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const auto lines = file.readAll().split('\n');
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (!lines[i].startsWith("TcpExt:") || !lines[i + 1].startsWith("TcpExt:"))
            continue;
        const auto names = lines[i].split(' ');
        const auto values = lines[i + 1].split(' ');
        const auto at = names.indexOf(name);
        return at >= 0 ? values.value(at).toLongLong() : -1;
    }
    return -1;
}

struct Storm {
    int clients = 0, back = 0, downFailures = 0, refusals = 0, resets = 0, otherFailures = 0;
    int firstRefusals = 0, firstResets = 0; // while the clients first logged in
    double firstSeconds = 0;
    qint64 serverResets = -1, listenOverflows = -1; // from the kernel, while the server was up
    double seconds = 0;
};

Storm restartStorm(Target& target, Generators& generators)
{
    Storm storm;
    if (!target.start())
        return storm;
    QElapsedTimer first;
    first.start();
    const auto opened = openAll(generators, target, stormClients, true);
    storm.firstSeconds = double(first.elapsed()) / 1000.0;
    storm.clients = sumWord(opened, 1);
    storm.firstRefusals = sumWord(opened, 3);
    storm.firstResets = sumWord(opened, 4);
    QThread::msleep(1000);
    generators.ask([](int) { return QByteArray("zero"); });
    ::kill(pid_t(target.pid()), SIGKILL);
    target.process.waitForFinished(5000);
    QThread::msleep(1000); // every client sees the server gone and starts its back-off
    QElapsedTimer timer;
    timer.start();
    target.start();
    // Resets sent while the server was down (the kernel's answer to a closed port) are not counted.
    const auto resets0 = nftCounter(QStringLiteral("server_resets"));
    const auto overflows0 = tcpExtCounter("ListenOverflows");
    const auto replies = generators.ask([](int) { return QByteArray("waitall 180"); });
    storm.seconds = double(timer.elapsed()) / 1000.0;
    if (resets0 >= 0)
        storm.serverResets = nftCounter(QStringLiteral("server_resets")) - resets0;
    if (overflows0 >= 0)
        storm.listenOverflows = tcpExtCounter("ListenOverflows") - overflows0;
    storm.back = sumWord(replies, 1);
    storm.downFailures = sumWord(replies, 3);
    storm.refusals = sumWord(replies, 4);
    storm.resets = sumWord(replies, 5);
    storm.otherFailures = sumWord(replies, 6);
    generators.ask([](int) { return QByteArray("close"); });
    target.stop();
    return storm;
}

void printStorm(const Storm& storm, bool defaultLimits)
{
    std::printf("restart storm (%s, %d source address%s): %d clients logged in in %.1f s (%d told to come back "
                "later, %d reset); after a SIGKILL and 1 s, the server started again: %d of them back %.1f s "
                "later; failed attempts: %d while the server was down; while it was up %d told to come back later, "
                "%d reset or closed under the client without a word, %d for any other reason; RSTs sent by the "
                "server %lld, listen queue overflows %lld (-1: not measured)\n",
                defaultLimits ? "default pre-login limits" : "per-address limit lifted", sourceAddresses,
                sourceAddresses == 1 ? "" : "es", storm.clients, storm.firstSeconds, storm.firstRefusals,
                storm.firstResets, storm.back, storm.seconds, storm.downFailures, storm.refusals, storm.resets,
                storm.otherFailures, storm.serverResets, storm.listenOverflows);
}

// 0 stands for "no ratio", as when the other server did not start.
double ratio(double a, double b)
{
    return b > 0 ? a / b : 0;
}

// What every tarvelo-server of the benches is given: no frame budget and one loopback address
// that stands for thousands of machines.
QJsonObject benchSettings(const tarvelo::server::DevTlsFiles& tls)
{
    // The login timeout of 600 seconds outlasts the 180 seconds a generator may spend on opening
    // its clients, so a login held up by the load is not cut off by the setting.
    return QJsonObject{{"tls-cert", tls.certificate},
                       {"tls-key", tls.key},
                       {"frames-per-second", 1000000},
                       {"frame-burst", 1000000},
                       {"login-timeout-seconds", 600},
                       {"prelogin-per-address", 10000000}};
}

// A tarvelo-server on a free port with these settings, its files under `dir` named after it.
void makeTarvelo(Target& target, const QString& name, const QTemporaryDir& dir, const QJsonObject& settings)
{
    // The name goes into every path, so several servers can share one directory without mixing
    // configuration, data or logs. The directory has to exist for as long as the target runs.
    QFile config(dir.filePath(name + QStringLiteral(".json")));
    config.open(QIODevice::WriteOnly);
    config.write(QJsonDocument(settings).toJson());
    // Closed before the server starts, so that it reads the complete file.
    config.close();
    target.name = name;
    target.protocol = Protocol::tarvelo;
    target.port = freePort();
    target.program = QStringLiteral(TARVELO_SERVER_BINARY);
    target.arguments = {QStringLiteral("--dev"), QStringLiteral("--config"), config.fileName(), QStringLiteral("--data"),
                        dir.filePath(name + QStringLiteral("-data")), QStringLiteral("--listen"),
                        QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QString::number(target.port)};
    target.logFile = dir.filePath(name + QStringLiteral(".log"));
}

void compare(benchmark::State& state)
{
    for (auto _ : state) {
        QTemporaryDir dir;
        const auto tls = tarvelo::server::ensureDevTls(dir.filePath(QStringLiteral("tls")));
        Target tarveloServer;
        makeTarvelo(tarveloServer, QStringLiteral("tarvelo-server"), dir, benchSettings(tls));

        Target mosquitto;
        mosquitto.name = QStringLiteral("mosquitto");
        mosquitto.protocol = Protocol::mqtt;
        mosquitto.port = freePort();
        QFile mqttConfig(dir.filePath(QStringLiteral("mosquitto.conf")));
        mqttConfig.open(QIODevice::WriteOnly);
        // mosquitto runs as the user that starts it (root stays root instead of becoming
        // "mosquitto", which could not read the key). 2.0.11 does not start with WebSocket listeners alone: a Unix socket beside it.
        mqttConfig.write(QStringLiteral("listener %1 127.0.0.1\nprotocol websockets\nsocket_domain ipv4\n"
                                        "certfile %2\nkeyfile %3\nlistener 0 %4\nallow_anonymous true\n"
                                        "persistence false\nset_tcp_nodelay true\nmax_keepalive 65535\n"
                                        "log_type error\n%5")
                             .arg(mosquitto.port)
                             .arg(tls.certificate, tls.key, dir.filePath(QStringLiteral("mqtt.sock")),
                                  geteuid() == 0 ? QStringLiteral("user root\n") : QString())
                             .toUtf8());
        mqttConfig.close();
        mosquitto.program = QStringLiteral("mosquitto");
        mosquitto.arguments = {QStringLiteral("-c"), mqttConfig.fileName()};
        mosquitto.logFile = dir.filePath(QStringLiteral("mosquitto.log"));

        Generators generators(generatorCount, tls.caCertificate);
        // TARVELO_BENCH_ONLY=storm runs the restart storm alone.
        const bool stormOnly = qEnvironmentVariable("TARVELO_BENCH_ONLY") == QLatin1String("storm");
        const auto ours = stormOnly ? Figures{} : measure(tarveloServer, generators);
        const auto theirs = stormOnly ? Figures{} : measure(mosquitto, generators);
        // The storm with the limits a deployment runs with, when the clients come from many
        // addresses as they would; from one address those limits would stand for one machine.
        const bool defaultLimits = sourceAddresses > 1;
        Target stormServer;
        makeTarvelo(stormServer, QStringLiteral("tarvelo-storm"), dir,
                    defaultLimits ? QJsonObject{{"tls-cert", tls.certificate}, {"tls-key", tls.key}} : benchSettings(tls));
        const auto storm = restartStorm(stormServer, generators);

        const auto row = [&](const char* name, double a, double b, const char* unit) {
            std::printf("%-34s %12.2f %12.2f %8.2f  %s\n", name, a, b, ratio(a, b), unit);
            std::string key = name;
            std::replace(key.begin(), key.end(), ' ', '_');
            state.counters[key] = ratio(a, b);
        };
        std::printf("\n%-34s %12s %12s %8s\n", "", "tarvelo", "mosquitto", "ratio");
        row("connections held", ours.held, theirs.held, "");
        row("KiB per connection", ours.kibEach, theirs.kibEach, "KiB");
        row("CPU per login", ours.cpuPerLoginUs, theirs.cpuPerLoginUs, "us");
        for (int i = 0; i <= saturation; ++i) {
            row((std::string("p50 at ") + phaseNames[i]).c_str(), ours.p50[i], theirs.p50[i], "ms");
            row((std::string("p99 at ") + phaseNames[i]).c_str(), ours.p99[i], theirs.p99[i], "ms");
            row((std::string("delivered at ") + phaseNames[i]).c_str(), ours.delivered[i], theirs.delivered[i], "msg/s");
        }
        row("RSS at start", ours.startRssMiB, theirs.startRssMiB, "MiB");
        row("idle RSS after 3 cycles", ours.idleRssMiB, theirs.idleRssMiB, "MiB");
        std::printf("busiest generator (%d processes), %% of a core (tarvelo / mosquitto): logins %.0f / %.0f",
                    generators.size(), ours.loginGeneratorCpu, theirs.loginGeneratorCpu);
        for (int i = 0; i <= saturation; ++i)
            std::printf("; %s %.0f / %.0f", phaseKeys[i], ours.generatorCpu[i], theirs.generatorCpu[i]);
        std::printf("\n");
        printStorm(storm, defaultLimits);
        std::printf("\n");
        std::fflush(stdout);
        state.counters["storm_seconds"] = storm.seconds;
        state.counters["storm_back"] = storm.back;
        state.counters["storm_refusals"] = storm.refusals;
        state.counters["storm_resets"] = storm.resets;
        state.counters["storm_other_failures"] = storm.otherFailures;
    }
}

// Server processes as one service, already started: the connections spread over them, the
// two clients of a pair on one node or (across) on two. CPU and memory are those of every node.
Figures measureService(const std::vector<Target*>& nodes, Generators& generators, bool across)
{
    // Does for a group of servers what measure does for one, but neither starts nor stops them.
    // The baselines are read anew in each call, because the two nodes keep running between the
    // measurements within and across.
    Figures f;
    QByteArrayList urls;
    std::vector<double> cpu0;
    long rss0 = 0;
    for (auto* node : nodes) {
        urls << node->url().toUtf8();
        cpu0.push_back(cpuUs(node->pid()));
        rss0 += rssKb(node->pid());
    }
    const auto idle = generators.ask([](int) { return QByteArray("alive"); });
    QElapsedTimer timer;
    timer.start();
    // Every generator gets the whole list of URLs and spreads its own clients over them in _open.
    const auto opened = openAll(generators, "tarvelo", urls.join(','), connections, false, across);
    const double loginSeconds = double(timer.elapsed()) / 1000.0;
    const int ready = sumWord(opened, 1);
    double cpu = 0;
    // Growth is taken node by node and then summed, so the cost of a login covers the work of all
    // nodes.
    for (size_t i = 0; i < nodes.size(); ++i)
        cpu += cpuUs(nodes[i]->pid()) - cpu0[i];
    f.cpuPerLoginUs = ready ? cpu / ready : 0;
    f.loginsPerSecond = double(ready) / loginSeconds;
    f.loginGeneratorCpu = busiest(idle, opened, loginSeconds);
    QThread::msleep(2000);
    f.held = sumWord(generators.ask([](int) { return QByteArray("alive"); }), 1);
    long rss = 0;
    for (auto* node : nodes)
        rss += rssKb(node->pid());
    f.kibEach = f.held ? double(rss - rss0) / f.held : 0;
    relayPhases(generators, f);
    generators.ask([](int) { return QByteArray("close"); });
    QThread::msleep(3000); // the departures
    return f;
}

void compareNodes(benchmark::State& state)
{
    for (auto _ : state) {
        QTemporaryDir dir;
        const auto tls = tarvelo::server::ensureDevTls(dir.filePath(QStringLiteral("tls")));
        QString why;
        testing::PostgresProcess postgres;
        testing::RedisProcess redis;
        if (!postgres.start(&why) || !redis.start()) {
            state.SkipWithError(qPrintable(QStringLiteral("PostgreSQL or Redis did not start: ") + why));
            return;
        }
        Generators generators(generatorCount, tls.caCertificate);
        std::vector<Figures> columns;
        const auto run = [&](std::vector<std::unique_ptr<Target>> nodes, bool alsoAcross) {
            std::vector<Target*> started;
            for (auto& node : nodes) {
                if (!node->start()) {
                    std::fprintf(stderr, "%s did not start (log: %s)\n", qPrintable(node->name),
                                 qPrintable(node->logFile));
                    return;
                }
                started.push_back(node.get());
            }
            QThread::msleep(500);
            columns.push_back(measureService(started, generators, false));
            if (alsoAcross)
                columns.push_back(measureService(started, generators, true));
            for (auto* node : started)
                node->stop();
        };
        const auto node = [&](const QString& name, QJsonObject settings) {
            auto target = std::make_unique<Target>();
            makeTarvelo(*target, name, dir, settings);
            return target;
        };
        auto onPostgres = benchSettings(tls);
        onPostgres.insert(QStringLiteral("storage"), postgres.createDatabase(QStringLiteral("one")));
        // Every node of one service shares the database, the bus and the code key.
        auto shared = benchSettings(tls);
        shared.insert(QStringLiteral("storage"), postgres.createDatabase(QStringLiteral("two")));
        shared.insert(QStringLiteral("bus"), redis.url());
        shared.insert(QStringLiteral("code-key-file"), dir.filePath(QStringLiteral("code-key")));
        std::vector<std::unique_ptr<Target>> one, alone, two;
        one.push_back(node(QStringLiteral("sqlite"), benchSettings(tls)));
        alone.push_back(node(QStringLiteral("postgres"), onPostgres));
        two.push_back(node(QStringLiteral("node-a"), shared));
        two.push_back(node(QStringLiteral("node-b"), shared));
        run(std::move(one), false);
        run(std::move(alone), false);
        run(std::move(two), true);
        if (columns.size() != 4) {
            state.SkipWithError("a server did not start");
            return;
        }

        const char* names[4] = {"1 node SQLite", "1 node Postgres", "2 nodes within", "2 nodes across"};
        const char* keys[4] = {"sqlite", "postgres", "within", "across"};
        std::printf("\n%-30s", "");
        for (const auto* name : names)
            std::printf(" %15s", name);
        std::printf("\n");
        const auto row = [&](const char* name, double Figures::*field, const char* unit, const char* key) {
            std::printf("%-30s", name);
            for (size_t i = 0; i < columns.size(); ++i) {
                std::printf(" %15.2f", columns[i].*field);
                state.counters[std::string(key) + "_" + keys[i]] = columns[i].*field;
            }
            std::printf("  %s\n", unit);
        };
        const auto phaseRow = [&](const char* name, double (Figures::*field)[6], int phase, const char* unit,
                                  const std::string& key) {
            std::printf("%-30s", name);
            for (size_t i = 0; i < columns.size(); ++i) {
                std::printf(" %15.2f", (columns[i].*field)[phase]);
                state.counters[key + "_" + keys[i]] = (columns[i].*field)[phase];
            }
            std::printf("  %s\n", unit);
        };
        row("connections held", &Figures::held, "", "held");
        row("logins per second", &Figures::loginsPerSecond, "/s", "logins_per_s");
        row("CPU per login (every node)", &Figures::cpuPerLoginUs, "us", "cpu_per_login_us");
        row("KiB per connection", &Figures::kibEach, "KiB", "kib_each");
        for (int i = 0; i <= saturation; ++i) {
            phaseRow((std::string("p50 at ") + phaseNames[i]).c_str(), &Figures::p50, i, "ms", std::string("p50_") + phaseKeys[i]);
            phaseRow((std::string("p99 at ") + phaseNames[i]).c_str(), &Figures::p99, i, "ms", std::string("p99_") + phaseKeys[i]);
            phaseRow((std::string("delivered at ") + phaseNames[i]).c_str(), &Figures::delivered, i, "msg/s",
                     std::string("delivered_") + phaseKeys[i]);
        }
        std::printf("the hop between nodes adds %.0f us at p50 (1k msg/s), %.0f us at p50 (5k msg/s)\n",
                    (columns[3].p50[0] - columns[2].p50[0]) * 1000, (columns[3].p50[1] - columns[2].p50[1]) * 1000);
        std::printf("busiest generator (%d processes), %% of a core, logins:", generators.size());
        for (const auto& column : columns)
            std::printf(" %.0f", column.loginGeneratorCpu);
        std::printf("; saturation:");
        for (const auto& column : columns)
            std::printf(" %.0f", column.generatorCpu[saturation]);
        std::printf("\n\n");
        std::fflush(stdout);
    }
}

// ---------------------------------------------------------------------------------------------
// server/tls: what TLS costs the server, from its CPU time in /proc over many handshakes: full
// handshakes with the key exchange the client offers (OpenSSL's default list, X25519 first; only
// P-256; only P-384), resumed ones (a TLS 1.3 ticket from an earlier connection), and whole logins
// by Qt's client as the application makes them (its default groups, and only P-256). With
// TARVELO_BENCH_BASELINE_SERVER naming another tarvelo-server binary (one built from an older
// source: `git archive COMMIT | tar -x -C DIR`, then its tarvelo-server target), the same
// figures for it in the same run, the two taking turns. TARVELO_BENCH_HANDSHAKES (1000) and
// TARVELO_BENCH_TLS_LOGINS (2000) a round; CPU time in /proc is counted in ticks of 10 ms.

struct HandshakeCost {
    double usEach = 0;
    int done = 0, reused = 0, tried = 0;
};

// `count` runs of OpenSSL's client against the port, `parallel` at a time, each ended as soon as
// its handshake is; the server's CPU per handshake that succeeded.
HandshakeCost handshakes(Target& target, const QString& caFile, const QStringList& extra, int count)
{
    constexpr int parallel = 6;
    HandshakeCost cost;
    const double cpu0 = cpuUs(target.pid());
    for (int started = 0; started < count;) {
        std::vector<std::unique_ptr<QProcess>> batch;
        for (int i = 0; i < parallel && started < count; ++i, ++started) {
            auto process = std::make_unique<QProcess>();
            process->start(QStringLiteral("openssl"),
                           QStringList{QStringLiteral("s_client"), QStringLiteral("-connect"),
                                       QStringLiteral("127.0.0.1:%1").arg(target.port), QStringLiteral("-servername"),
                                       QStringLiteral("localhost"), QStringLiteral("-CAfile"), caFile}
                               + extra);
            process->closeWriteChannel();
            batch.push_back(std::move(process));
        }
        for (auto& process : batch) {
            if (!process->waitForFinished(10000))
                process->kill(), process->waitForFinished(2000);
            const auto out = process->readAllStandardOutput();
            ++cost.tried;
            if (process->exitCode() == 0 && (out.contains("New,") || out.contains("Reused,"))) {
                ++cost.done;
                cost.reused += out.contains("Reused,");
            }
        }
    }
    cost.usEach = cost.done ? (cpuUs(target.pid()) - cpu0) / cost.done : 0;
    return cost;
}

// The server's CPU per login of `count` clients of Qt's, offering these groups.
double loginCost(Target& target, const QString& caFile, const QString& groups, int count)
{
    Generators generators(2, caFile, groups);
    generators.ask([](int) { return QByteArray("alive"); });
    const double cpu0 = cpuUs(target.pid());
    const int ready = sumWord(openAll(generators, target, count, false), 1);
    const double used = cpuUs(target.pid()) - cpu0;
    generators.ask([](int) { return QByteArray("close"); });
    QThread::msleep(500);
    return ready == count ? used / ready : -1;
}

void tlsCost(benchmark::State& state)
{
    for (auto _ : state) {
        QTemporaryDir dir;
        const auto tls = tarvelo::server::ensureDevTls(dir.filePath(QStringLiteral("tls")));
        std::vector<std::unique_ptr<Target>> targets;
        const auto add = [&](const QString& name, const QString& program) {
            auto target = std::make_unique<Target>();
            makeTarvelo(*target, name, dir, benchSettings(tls));
            target->program = program;
            targets.push_back(std::move(target));
        };
        add(QStringLiteral("tarvelo-server"), QStringLiteral(TARVELO_SERVER_BINARY));
        if (const auto baseline = qEnvironmentVariable("TARVELO_BENCH_BASELINE_SERVER"); !baseline.isEmpty())
            add(QStringLiteral("baseline"), baseline);
        const int count = envInt("TARVELO_BENCH_HANDSHAKES", 1000);
        const int logins = envInt("TARVELO_BENCH_TLS_LOGINS", 2000);
        constexpr int rounds = 3;
        const QString session = dir.filePath(QStringLiteral("session"));
        struct Row {
            const char* name;
            std::function<double(Target&)> measure;
        };
        const auto full = [&](QStringList groups) {
            return [&, groups](Target& target) {
                const auto cost = handshakes(target, tls.caCertificate, groups, count);
                return cost.done == cost.tried ? cost.usEach : -1; // -1: the server refused the group
            };
        };
        const std::vector<Row> rows = {
            {"full handshake, X25519 offered first", full({})},
            {"full handshake, only P-256 offered", full({QStringLiteral("-groups"), QStringLiteral("P-256")})},
            {"full handshake, only P-384 offered", full({QStringLiteral("-groups"), QStringLiteral("P-384")})},
            {"resumed handshake (TLS 1.3 ticket)",
             [&](Target& target) {
                 QProcess first;
                 first.start(QStringLiteral("openssl"),
                             {QStringLiteral("s_client"), QStringLiteral("-connect"),
                              QStringLiteral("127.0.0.1:%1").arg(target.port), QStringLiteral("-servername"),
                              QStringLiteral("localhost"), QStringLiteral("-CAfile"), tls.caCertificate,
                              QStringLiteral("-sess_out"), session});
                 first.waitForStarted();
                 QThread::msleep(500); // the ticket comes after the handshake
                 first.closeWriteChannel();
                 first.waitForFinished(5000);
                 const auto cost = handshakes(target, tls.caCertificate, {QStringLiteral("-sess_in"), session}, count);
                 return cost.reused == cost.tried ? cost.usEach : -1; // -1: not every one was resumed
             }},
            {"login, Qt's client (its default groups)", [&](Target& target) { return loginCost(target, tls.caCertificate, {}, logins); }},
            {"login, Qt's client offering only P-256",
             [&](Target& target) { return loginCost(target, tls.caCertificate, QStringLiteral("P-256"), logins); }},
        };
        // figures[row][target]: one per round.
        std::vector<std::vector<std::vector<double>>> figures(rows.size(), std::vector<std::vector<double>>(targets.size()));
        for (int round = 0; round < rounds; ++round) {
            for (size_t t = 0; t < targets.size(); ++t) {
                auto& target = *targets[t];
                if (!target.start()) {
                    state.SkipWithError(qPrintable(target.name + QStringLiteral(" did not start")));
                    return;
                }
                QThread::msleep(300);
                for (size_t r = 0; r < rows.size(); ++r)
                    figures[r][t].push_back(rows[r].measure(target));
                target.stop();
            }
        }
        std::printf("\nserver CPU, us (median of %d rounds, min-max; -1: refused or not resumed)\n%-42s", rounds, "");
        for (const auto& target : targets)
            std::printf(" %24s", qPrintable(target->name));
        std::printf("\n");
        for (size_t r = 0; r < rows.size(); ++r) {
            std::printf("%-42s", rows[r].name);
            for (size_t t = 0; t < targets.size(); ++t) {
                auto values = figures[r][t];
                std::sort(values.begin(), values.end());
                std::printf(" %10.0f (%5.0f-%5.0f)", values[values.size() / 2], values.front(), values.back());
                std::string key = rows[r].name;
                std::replace_if(key.begin(), key.end(), [](char c) { return !std::isalnum(uchar(c)); }, '_');
                state.counters[key + "_" + targets[t]->name.toStdString()] = values[values.size() / 2];
            }
            std::printf("\n");
        }
        std::printf("(%d handshakes and %d logins a round)\n\n", count, logins);
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv)
{
    raiseFileLimit();
    // The generator holds thousands of connections too: the server's event dispatcher.
    QCoreApplication::setEventDispatcher(new tarvelo::server::EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    if (argc > 1 && QByteArray(argv[1]) == "--generate") {
        Generator generator;
        return app.exec();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("server/vs_mosquitto", compare)->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("server/nodes", compareNodes)->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("server/tls", tlsCost)->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
