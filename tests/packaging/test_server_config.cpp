// The server package's settings: the installed /etc/tarvelo/server.json and the commented
// example (its "//" lines removed, as its header tells the operator) are accepted by the
// server's own reader, so a key renamed in the server cannot leave the package behind; so is
// the example of one node among several, which fits the template unit of a node.
#include "config.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvelo::server;

namespace {

QString packaged(const char* name) { return QStringLiteral(TARVELO_PACKAGING_DIR "/server/") + QLatin1String(name); }

QByteArray read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What the example's header says to run: grep -v '^\s*//'.
QByteArray withoutNotes(const QByteArray& text)
{
    QByteArray out;
    static const QRegularExpression note(QStringLiteral("^\\s*//"));
    for (const QByteArray& line : text.split('\n'))
        if (!note.match(QString::fromUtf8(line)).hasMatch())
            out += line + '\n';
    return out;
}

} // namespace

class PackagedServerConfigTest : public QObject {
    Q_OBJECT

private slots:
    void acceptedAsShipped_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("/etc/tarvelo/server.json") << read(packaged("server.json"));
        QTest::newRow("examples/server.jsonc") << withoutNotes(read(packaged("server.jsonc")));
    }

    void acceptedAsShipped()
    {
        QFETCH(QByteArray, text);
        QVERIFY(!text.isEmpty());
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("server.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();

        ServerConfig config;
        try {
            config = ServerConfig::fromFile(file.fileName());
            config.applyDefaults();
            config.validate();
        } catch (const ConfigError& error) {
            QFAIL(error.what());
        }
        // What the systemd unit provides: the state directory and the credentials it loads.
        QCOMPARE(config.dataDir, QStringLiteral("/var/lib/tarvelo"));
        QCOMPARE(config.tlsCert, QStringLiteral("/run/credentials/tarvelo-server.service/tls-cert"));
        QCOMPARE(config.tlsKey, QStringLiteral("/run/credentials/tarvelo-server.service/tls-key"));
        QVERIFY(!config.dev);
        QCOMPARE(config.smsSender, QStringLiteral("none"));
    }

    // The example of one node among several names what the template unit gives instance "1":
    // its state directory and the credentials under that instance's name.
    void nodeExampleFitsTheTemplateUnit()
    {
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("node.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(read(packaged("node.json")));
        file.close();
        ServerConfig config;
        try {
            config = ServerConfig::fromFile(file.fileName());
            config.applyDefaults();
            config.validate();
        } catch (const ConfigError& error) {
            QFAIL(error.what());
        }
        QVERIFY(config.storageIsPostgres());
        QVERIFY(!config.bus.isEmpty());
        QCOMPARE(config.dataDir, QStringLiteral("/var/lib/tarvelo/1"));
        const QString credentials = QStringLiteral("/run/credentials/tarvelo-server@1.service/");
        QCOMPARE(config.tlsCert, credentials + QStringLiteral("tls-cert"));
        QCOMPARE(config.tlsKey, credentials + QStringLiteral("tls-key"));
        QCOMPARE(config.codeKeyFile, credentials + QStringLiteral("code-key"));
        // One version document for every node, outside their own directories.
        QVERIFY(!config.versionFile.startsWith(config.dataDir));

        const QByteArray unit = read(packaged("tarvelo-server@.service"));
        for (const char* line : {"LoadCredential=tls-cert:", "LoadCredential=tls-key:", "LoadCredential=code-key:",
                                 "StateDirectory=tarvelo/%i\n", "--config /etc/tarvelo/node-%i.json"})
            QVERIFY2(unit.contains(line), line);
    }

    void unitLoadsTheCredentialsTheSettingsName()
    {
        const QByteArray unit = read(packaged("tarvelo-server.service"));
        QVERIFY(unit.contains("LoadCredential=tls-cert:"));
        QVERIFY(unit.contains("LoadCredential=tls-key:"));
        QVERIFY(unit.contains("StateDirectory=tarvelo\n"));
        QVERIFY(unit.contains("--config /etc/tarvelo/server.json"));
    }
};

QTEST_GUILESS_MAIN(PackagedServerConfigTest)
#include "test_server_config.moc"
