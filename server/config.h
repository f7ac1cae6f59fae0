#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <stdexcept>

namespace tarvelo::server {

// A configuration file or option that cannot be used.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Everything the operator sets. Read from a JSON file (keys as in the README); command-line
// options override the file.
struct ServerConfig {
    QList<QHostAddress> listen; // empty: every address, or loopback only in development mode
    quint16 port = 8443;
    QString origin;  // what clients sign; defaults to "localhost:<port>" in development mode
    QString dataDir; // SQLite database, version document, development certificates
    // "sqlite:PATH" (default: the file tarvelo.db in the data directory) or a PostgreSQL URL
    // ("postgres://…" or "postgresql://…") that several nodes share.
    QString storage;
    int presenceLeaseSeconds = 15; // on a bus: a device of a node that died counts this long at most
    QString bus; // empty: this process alone; "redis://host[:port]" or "redis:///socket" joins the other nodes
    QString tlsCert; // PEM certificate chain
    QString tlsKey;  // PEM private key
    QString versionFile; // defaults to <dataDir>/version.json
    bool dev = false;

    int authWindowSeconds = 120; // accepted clock difference of a login
    int loginTimeoutSeconds = 20;

    QString turnSecret; // coturn "static-auth-secret"; no TURN entry without it
    QStringList turnUrls;
    QStringList stunUrls;
    int turnTtlSeconds = 86400;

    QString smsSender = QStringLiteral("none"); // "none" or, in development mode, "log"
    int codeTtlSeconds = 600;
    int codeResendSeconds = 60;
    int codeAttempts = 5;
    int codesPerPhonePerDay = 5;
    int codesPerIdentityPerDay = 10;

    int lookupPerHour = 1000; // phone numbers one identity may look up per hour
    int lookupBatch = 500;    // phone numbers in one "lookup"

    int framesPerSecond = 50; // sustained frames per connection
    int frameBurst = 200;
    int maxMessageBytes = 2 * 1024 * 1024;
    int maxEnvelopeBytes = 256 * 1024; // "ct" of one envelope
    int maxVaultBytes = 1024 * 1024;
    int maxWatch = 5000;
    int watchPerMinute = 30; // "watch" frames per connection and minute (sustained; as many at once)
    int maxDevices = 10;     // connected devices of one identity
    qint64 sendQueueBytes = 4 * 1024 * 1024; // a connection that lets more wait for it is closed
    int preLoginMax = 512;           // connections not logged in yet; beyond it accepting waits
    // New connections from one client address: this many at once, then this many a second;
    // beyond that a client is told when to come back (close 1013 "retry after N s").
    int preLoginPerAddress = 100;
    double preLoginPerAddressPerSecond = 20;
    bool proxyProtocol = false;      // each connection starts with a PROXY v2 header (the balancer's)
    int handshakeTimeoutSeconds = 10; // TLS handshake and WebSocket upgrade
    bool logPeerAddresses = false;   // peer IP addresses in the log of logins and refusals
    // The server's secret: keys the code hashes and the hashed names of unconfirmed numbers, seals
    // push tokens, derives the TLS ticket keys. Defaults to $CREDENTIALS_DIRECTORY/code-key (systemd),
    // and in development mode to <dataDir>/code-key.
    QString codeKeyFile;
    int pushWaitSeconds = 60; // how long an envelope waits for a device woken by push

    // Reads a JSON object from the file; unknown keys are refused so typos do not pass silently.
    static ServerConfig fromFile(const QString& path);
    void applyDefaults();     // derived paths and development defaults
    void validate() const;    // throws ConfigError
    bool storageIsPostgres() const;
    QString sqlitePath() const; // the file after "sqlite:"
};

} // namespace tarvelo::server
