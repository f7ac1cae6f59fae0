// tarvelo-server: the signaling server.
#include "config.h"
#include "dev_tls.h"
#include "epoll_dispatcher.h"
#include "providers.h"
#include "router.h"
#include "postgres_storage.h"
#include "redis_router.h"
#include "signaling_server.h"
#include "sqlite_storage.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarvelo::server;

namespace {

// The event loop reads end 0 and the signal handler writes to end 1.
int signalPipe[2] = {-1, -1};

// A signal handler may call only async-signal-safe functions. write is one of them, so the handler
// passes on a byte and leaves the real work to the event loop.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

// Settings are put together first, then storage, code sender, router and server are built from
// them in that order, and a failure on the way is reported in one place. Signal handling is set up
// once the server listens, and the event loop runs until a signal asks it to stop.
int main(int argc, char** argv)
{
    // Qt's own event loops hand the kernel every descriptor on every turn; with thousands of
    // connections that cost dominated every login and message.
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tarvelo-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TARVELO_VERSION));
    qSetMessagePattern(QStringLiteral("%{time yyyy-MM-ddThh:mm:ss.zzz} %{if-warning}warning %{endif}"
                                      "%{if-critical}error %{endif}%{message}"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Tarvelo signaling server: WebSocket protocol on wss://ORIGIN/ws and the version document on "
        "https://ORIGIN/version, on one TLS port."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption configOption({QStringLiteral("c"), QStringLiteral("config")},
                                          QStringLiteral("Read settings from this JSON file."), QStringLiteral("file"));
    const QCommandLineOption dataOption({QStringLiteral("d"), QStringLiteral("data")},
                                        QStringLiteral("Data directory (database, version document)."),
                                        QStringLiteral("dir"));
    const QCommandLineOption listenOption(QStringLiteral("listen"),
                                          QStringLiteral("IP address to listen on (default: every address; "
                                                         "loopback only with --dev)."),
                                          QStringLiteral("address"));
    const QCommandLineOption portOption({QStringLiteral("p"), QStringLiteral("port")},
                                        QStringLiteral("TCP port (0 picks a free one)."), QStringLiteral("port"));
    const QCommandLineOption originOption(QStringLiteral("origin"),
                                          QStringLiteral("Origin clients connect to, host[:port]; signed at login."),
                                          QStringLiteral("origin"));
    const QCommandLineOption devOption(
        QStringLiteral("dev"),
        QStringLiteral("Development mode: a local CA and certificate in the data directory, codes written to the log."));
    parser.addOptions({configOption, dataOption, listenOption, portOption, originOption, devOption});
    // For --help, --version or an unknown option this call prints its text and ends the process
    // itself.
    parser.process(app);

    // The server is declared last because it works with the objects above it: on an early return,
    // locals are destroyed in reverse order, so it goes first.
    ServerConfig config;
    std::unique_ptr<Storage> storage;
    std::unique_ptr<CodeSender> codes;
    NoPushProvider push;
    std::unique_ptr<Router> router;
    std::unique_ptr<SignalingServer> server;
    try {
        // The file is read before the options are applied, so a value on the command line wins
        // over the same value in the file.
        if (parser.isSet(configOption))
            config = ServerConfig::fromFile(parser.value(configOption));
        if (parser.isSet(dataOption))
            config.dataDir = parser.value(dataOption);
        if (parser.isSet(listenOption)) {
            QHostAddress address;
            if (!address.setAddress(parser.value(listenOption)))
                throw ConfigError("--listen needs an IP address");
            config.listen = {address};
        }
        if (parser.isSet(portOption)) {
            bool ok = false;
            const auto port = parser.value(portOption).toUInt(&ok);
            // The range check has to come before the narrowing below, where 65536 would turn into
            // 0 and pass for "pick a free port".
            if (!ok || port > 65535)
                throw ConfigError("--port needs a number from 0 to 65535");
            config.port = quint16(port);
        }
        if (parser.isSet(originOption))
            config.origin = parser.value(originOption);
        if (parser.isSet(devOption)) {
            config.dev = true;
            // A sender named in the settings is kept; only "none" is replaced, so that codes can
            // be read from the log.
            if (config.smsSender == QLatin1String("none"))
                config.smsSender = QStringLiteral("log");
        }
        // Runs after the file and the options, so that it works on the values they left.
        config.applyDefaults();
        // Everything the server writes is its own: the database, keys, development certificates.
        ::umask(077);
        // mkpath also succeeds for a directory that already exists. The umask has no effect on
        // that one, hence the explicit permissions.
        if (!QDir().mkpath(config.dataDir)
            || !QFile::setPermissions(config.dataDir,
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
            throw ConfigError(("cannot create the data directory " + config.dataDir).toStdString());

        // Has to happen before validate and loadServerTls, which work with the paths set here. A
        // configured certificate is used even in development mode.
        if (config.dev && config.tlsCert.isEmpty()) {
            const auto files = ensureDevTls(QDir(config.dataDir).filePath(QStringLiteral("dev-tls")));
            config.tlsCert = files.certificate;
            config.tlsKey = files.key;
            std::printf("Development CA certificate: %s\nClients on this machine: export TARVELO_CA_FILE=%s\n",
                        qPrintable(files.caCertificate), qPrintable(files.caCertificate));
            // Output to a pipe or a file is buffered in blocks; the flush lets a waiting script
            // see the lines at once.
            std::fflush(stdout);
        }
        // A port of 0 is chosen by the system; a development origin then follows the real port.
        const bool originFromPort = config.dev && config.port == 0 && !parser.isSet(originOption)
            && config.origin.startsWith(QLatin1String("localhost:"));
        config.validate();
        const auto tls = loadServerTls(config.tlsCert, config.tlsKey);

        if (config.storageIsPostgres())
            storage = std::make_unique<PostgresStorage>(config.storage);
        else
            storage = std::make_unique<SqliteStorage>(config.sqlitePath());
        if (config.smsSender == QLatin1String("log"))
            codes = std::make_unique<LogCodeSender>();
        else
            codes = std::make_unique<NoCodeSender>();
        if (config.bus.isEmpty()) {
            router = std::make_unique<LocalRouter>();
        } else {
            BusTimings timings;
            timings.lease = std::chrono::seconds(config.presenceLeaseSeconds);
            // With a lease of 30 seconds a renewal is due every 10, so one late or lost renewal
            // does not yet let the lease run out.
            timings.renewEvery = timings.lease / 3;
            // A bus that goes away is reconnected by the router; its clients stay.
            router = std::make_unique<RedisRouter>(config.bus, timings);
        }
        server = std::make_unique<SignalingServer>(config, *storage, *router, *codes, push);
        // Returns the port really in use, which differs from config.port when that is 0.
        const auto port = server->listen(tls);
        if (originFromPort) {
            // If the system picked port 40123, the origin becomes localhost:40123.
            config.origin = QStringLiteral("localhost:%1").arg(port);
            server->setOrigin(config.origin);
        }
        std::printf("Listening on port %u\n", unsigned(port));
        std::fflush(stdout);
        QStringList addresses;
        for (const auto& address : server->listeningOn())
            addresses << address.toString();
        qInfo().noquote() << "tarvelo-server" << TARVELO_VERSION << "listening on" << addresses.join(QStringLiteral(", "))
                          << "port" << port << (config.dev ? "(development mode)" : "");
    } catch (const std::exception& error) {
        // Objects built before the failure are released by their smart pointers on return.
        std::fprintf(stderr, "tarvelo-server: %s\n", error.what());
        return 1;
    }

    // The pair must exist before the handlers are installed below, because a signal may arrive
    // right after that.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return 1;
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char byte;
        [[maybe_unused]] auto got = ::read(signalPipe[0], &byte, 1);
        // One byte is enough to stop. With the notifier off, a second signal still writes its byte
        // but does not start another shutdown.
        notifier.setEnabled(false);
        qInfo() << "stopping";
        server->shutdown();
        // Give the close frames a moment to leave, then end the event loop.
        QTimer::singleShot(200, &app, &QCoreApplication::quit);
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // System calls that support it carry on after the handler instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Writing to a connection the peer has closed would otherwise end the process; now the write
    // fails with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    const int status = app.exec();
    // The server goes first because it uses the router and the storage, and all three go while the
    // application object still exists.
    server.reset();
    router.reset();
    storage.reset();
    qInfo() << "stopped";
    return status;
}
