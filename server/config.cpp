/*
 * Turns a JSON file into a ServerConfig, fills the gaps and refuses settings that cannot work
 * together. The typed helpers check one value each and name its key in the ConfigError they throw,
 * and fromFile runs each value through them. applyDefaults then derives what is still empty from
 * the data directory, the port and the dev flag, and validate checks the combined result. The
 * order matters: whatever overrides the file has to be set before applyDefaults, and validate
 * relies on the values derived there.
 */
#include "config.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tarvelo::server {

namespace {

// One entry of another type refuses the whole list instead of being dropped. An empty list is
// accepted and counts as not set, so an empty "turn-urls" needs no secret in validate.
QStringList stringList(const QJsonValue& value, const QString& key)
{
    if (!value.isArray())
        throw ConfigError(("\"" + key + "\" must be a list of strings").toStdString());
    QStringList out;
    for (const auto& item : value.toArray()) {
        if (!item.isString())
            throw ConfigError(("\"" + key + "\" must be a list of strings").toStdString());
        out << item.toString();
    }
    return out;
}

// An empty string passes. For settings with a derived default it means the same as leaving the key
// out, because applyDefaults tests for emptiness.
QString string(const QJsonValue& value, const QString& key)
{
    if (!value.isString())
        throw ConfigError(("\"" + key + "\" must be a string").toStdString());
    return value.toString();
}

bool boolean(const QJsonValue& value, const QString& key)
{
    if (!value.isBool())
        throw ConfigError(("\"" + key + "\" must be true or false").toStdString());
    return value.toBool();
}

int integer(const QJsonValue& value, const QString& key, int min, int max)
{
    const double number = value.toDouble(-1);
    // JSON has a single number type, so whole numbers are recognised by a round trip through int:
    // 2.5 becomes 2 and differs, while 20.0 passes as 20. A quoted "20" fails isDouble. Both
    // limits are inclusive.
    if (!value.isDouble() || number != double(int(number)) || number < min || number > max)
        throw ConfigError(("\"" + key + "\" must be a whole number from " + QString::number(min)
                           + " to " + QString::number(max)).toStdString());
    return int(number);
}

double number(const QJsonValue& value, const QString& key, double min, double max)
{
    if (!value.isDouble() || value.toDouble() < min || value.toDouble() > max)
        throw ConfigError(("\"" + key + "\" must be a number from " + QString::number(min) + " to "
                           + QString::number(max)).toStdString());
    return value.toDouble();
}

} // namespace

ServerConfig ServerConfig::fromFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ConfigError(("cannot read the configuration file " + path).toStdString());
    QJsonParseError error{};
    const auto document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw ConfigError(("the configuration file " + path + " is not a JSON object: " + error.errorString())
                              .toStdString());
    // A key that is absent leaves the default from the struct in place. No key sets dev, so a file
    // cannot switch on development mode; "dev" in it is refused as unknown.
    ServerConfig config;
    const auto object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const auto& key = it.key();
        const auto value = it.value();
        if (key == "listen") {
            // setAddress reads literal IPv4 or IPv6 addresses and resolves nothing, so a host name
            // is refused here. The key holds one address, not a list.
            QHostAddress address;
            if (!address.setAddress(string(value, key)))
                throw ConfigError("\"listen\" must be an IP address");
            config.listen = {address};
        } else if (key == "port") config.port = quint16(integer(value, key, 1, 65535));
        else if (key == "origin") config.origin = string(value, key);
        else if (key == "data-dir") config.dataDir = string(value, key);
        else if (key == "storage") config.storage = string(value, key);
        else if (key == "presence-lease-seconds") config.presenceLeaseSeconds = integer(value, key, 1, 3600);
        else if (key == "bus") {
            // "none" is stored as an empty string, the form validate reads as no bus.
            config.bus = string(value, key);
            if (config.bus == QLatin1String("none"))
                config.bus.clear();
        }
        else if (key == "tls-cert") config.tlsCert = string(value, key);
        else if (key == "tls-key") config.tlsKey = string(value, key);
        else if (key == "version-file") config.versionFile = string(value, key);
        else if (key == "auth-window-seconds") config.authWindowSeconds = integer(value, key, 5, 3600);
        else if (key == "login-timeout-seconds") config.loginTimeoutSeconds = integer(value, key, 1, 600);
        else if (key == "turn-secret") config.turnSecret = string(value, key);
        else if (key == "turn-urls") config.turnUrls = stringList(value, key);
        else if (key == "stun-urls") config.stunUrls = stringList(value, key);
        else if (key == "turn-ttl-seconds") config.turnTtlSeconds = integer(value, key, 2, 7 * 86400);
        else if (key == "sms-sender") config.smsSender = string(value, key);
        else if (key == "code-ttl-seconds") config.codeTtlSeconds = integer(value, key, 1, 86400);
        else if (key == "code-resend-seconds") config.codeResendSeconds = integer(value, key, 0, 86400);
        else if (key == "code-attempts") config.codeAttempts = integer(value, key, 1, 100);
        else if (key == "codes-per-phone-per-day") config.codesPerPhonePerDay = integer(value, key, 1, 1000);
        else if (key == "codes-per-identity-per-day") config.codesPerIdentityPerDay = integer(value, key, 1, 1000);
        else if (key == "lookup-per-hour") config.lookupPerHour = integer(value, key, 1, 10000000);
        else if (key == "lookup-batch") config.lookupBatch = integer(value, key, 1, 100000);
        else if (key == "frames-per-second") config.framesPerSecond = integer(value, key, 1, 1000000);
        else if (key == "frame-burst") config.frameBurst = integer(value, key, 1, 10000000);
        else if (key == "max-message-bytes") config.maxMessageBytes = integer(value, key, 1024, 64 * 1024 * 1024);
        else if (key == "max-envelope-bytes") config.maxEnvelopeBytes = integer(value, key, 64, 64 * 1024 * 1024);
        else if (key == "max-vault-bytes") config.maxVaultBytes = integer(value, key, 64, 64 * 1024 * 1024);
        else if (key == "max-watch") config.maxWatch = integer(value, key, 1, 1000000);
        else if (key == "watch-per-minute") config.watchPerMinute = integer(value, key, 1, 1000000);
        else if (key == "max-devices") config.maxDevices = integer(value, key, 1, 1000);
        else if (key == "send-queue-bytes") config.sendQueueBytes = integer(value, key, 64 * 1024, 1024 * 1024 * 1024);
        else if (key == "prelogin-max") config.preLoginMax = integer(value, key, 1, 10000000);
        else if (key == "prelogin-per-address") config.preLoginPerAddress = integer(value, key, 1, 10000000);
        else if (key == "prelogin-per-address-per-second")
            config.preLoginPerAddressPerSecond = number(value, key, 0.01, 1000000);
        else if (key == "proxy-protocol") config.proxyProtocol = boolean(value, key);
        else if (key == "handshake-timeout-seconds") config.handshakeTimeoutSeconds = integer(value, key, 1, 600);
        else if (key == "log-peer-addresses") config.logPeerAddresses = boolean(value, key);
        else if (key == "code-key-file") config.codeKeyFile = string(value, key);
        else if (key == "push-wait-seconds") config.pushWaitSeconds = integer(value, key, 0, 3600);
        else
            throw ConfigError(("unknown configuration key \"" + key + "\"").toStdString());
    }
    return config;
}

// Fills only fields that are still empty, apart from making the data directory absolute. It reads
// dev and port, so both must be final before the call.
void ServerConfig::applyDefaults()
{
    if (dataDir.isEmpty())
        dataDir = QDir::current().filePath(QStringLiteral("tarvelo-data"));
    // Comes before the paths below because they are built on it. Made absolute, "data" under /srv
    // becomes /srv/data, and a later change of working directory does not move the files.
    dataDir = QDir(dataDir).absolutePath();
    if (versionFile.isEmpty())
        versionFile = QDir(dataDir).filePath(QStringLiteral("version.json"));
    // With the default port this gives localhost:8443. Outside development mode the origin stays
    // empty and validate refuses it.
    if (origin.isEmpty() && dev)
        origin = QStringLiteral("localhost:%1").arg(port);
    // The prefix is part of the value: a data directory of /srv/data gives
    // sqlite:/srv/data/tarvelo.db, which sqlitePath cuts back to the file.
    if (storage.isEmpty())
        storage = QStringLiteral("sqlite:") + QDir(dataDir).filePath(QStringLiteral("tarvelo.db"));
    // The code key is a credential: it stays out of the data directory, so that a copy of the
    // database (a backup) does not carry it. systemd hands it over like the TLS key.
    if (codeKeyFile.isEmpty()) {
        // The credentials directory wins in development mode too. With neither it nor dev the path
        // stays empty, which validate reports.
        const auto credentials = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
        if (!credentials.isEmpty())
            codeKeyFile = QDir(credentials).filePath(QStringLiteral("code-key"));
        else if (dev)
            codeKeyFile = QDir(dataDir).filePath(QStringLiteral("code-key"));
    }
    // The development server is for this machine: loopback unless an address is given.
    if (listen.isEmpty())
        listen = dev ? QList<QHostAddress>{QHostAddress::LocalHost, QHostAddress::LocalHostIPv6}
                     : QList<QHostAddress>{QHostAddress::Any};
}

// Throws at the first rule broken, so an operator with several mistakes sees them one at a time.
void ServerConfig::validate() const
{
    if (origin.isEmpty())
        throw ConfigError("\"origin\" is required (the host name and port clients connect to)");
    if (!dev && (tlsCert.isEmpty() || tlsKey.isEmpty()))
        throw ConfigError("\"tls-cert\" and \"tls-key\" are required outside development mode");
    // "sqlite:" has 7 characters, so a longer text is needed for there to be a path after it.
    if (!storageIsPostgres() && !(storage.startsWith(QLatin1String("sqlite:")) && storage.size() > 7))
        throw ConfigError("\"storage\" must be \"sqlite:PATH\" or a PostgreSQL URL (postgres://…)");
    if (!bus.isEmpty() && !bus.startsWith(QLatin1String("redis://")))
        throw ConfigError("\"bus\" must be \"none\" or a Redis URL (redis://…)");
    // Each node with its own SQLite file would see different data behind a common bus.
    if (!bus.isEmpty() && !storageIsPostgres())
        throw ConfigError("nodes that share a bus must share the store: \"storage\" must be a PostgreSQL URL");
    if (smsSender != "none" && smsSender != "log")
        throw ConfigError("\"sms-sender\" must be \"none\" or \"log\"");
    if (smsSender == "log" && !dev)
        throw ConfigError("the \"log\" code sender writes codes to the log and is only allowed with --dev");
    if (!turnUrls.isEmpty() && turnSecret.isEmpty())
        throw ConfigError("\"turn-urls\" need \"turn-secret\" (coturn's static-auth-secret)");
    // Equal sizes are allowed. Lowering "max-message-bytes" alone to 512 KiB is refused, because
    // "max-vault-bytes" still stands at its default of 1 MiB.
    if (maxEnvelopeBytes > maxMessageBytes || maxVaultBytes > maxMessageBytes)
        throw ConfigError("\"max-envelope-bytes\" and \"max-vault-bytes\" must not exceed \"max-message-bytes\"");
    // The defaults meet this exactly: 4 MiB against twice 2 MiB. Raising "max-message-bytes" to 3
    // MiB therefore needs a queue of at least 6 MiB.
    if (sendQueueBytes < qint64(maxMessageBytes) * 2)
        throw ConfigError("\"send-queue-bytes\" must be at least twice \"max-message-bytes\"");
    if (codeKeyFile.isEmpty())
        throw ConfigError("\"code-key-file\" is required outside development mode (a file outside the data directory, "
                          "for example /etc/tarvelo/code-key handed over by systemd's LoadCredential=code-key:…)");
}

// Looks only at the prefix, in lower case; whether the rest is a usable URL is not checked here.
bool ServerConfig::storageIsPostgres() const
{
    return storage.startsWith(QLatin1String("postgres://")) || storage.startsWith(QLatin1String("postgresql://"));
}

// Meaningful only when storageIsPostgres() is false and validate has passed, since it drops the
// first 7 characters without looking at them.
QString ServerConfig::sqlitePath() const
{
    return storage.mid(7);
}

} // namespace tarvelo::server
