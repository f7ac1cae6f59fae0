#pragma once
// A PostgreSQL 15 server of a test's own: a new cluster (initdb) in a temporary directory, a
// Unix socket in that directory and no TCP listener at all. PostgreSQL refuses to run as root,
// so under root it runs as "nobody" (setpriv). It is stopped by the destructor, and it dies with
// the test process if that ends any other way (parent-death signal).

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <libpq-fe.h>

#include <csignal>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace testing {

class PostgresProcess {
public:
    ~PostgresProcess() { stop(); }

    // Creates the cluster and starts the server; false (and why) when it does not come up.
    bool start(QString* why)
    {
        const auto bin = qEnvironmentVariable("TARVELO_PG_BIN", QStringLiteral("/usr/lib/postgresql/15/bin"));
        if (!_dir.isValid()) {
            *why = QStringLiteral("no temporary directory");
            return false;
        }
        if (::geteuid() == 0) {
            const auto* nobody = ::getpwnam("nobody");
            if (!nobody || ::chown(_dir.path().toLocal8Bit().constData(), nobody->pw_uid, nobody->pw_gid) != 0) {
                *why = QStringLiteral("cannot hand the directory to nobody");
                return false;
            }
            _asUser = {QStringLiteral("--reuid=%1").arg(nobody->pw_uid), QStringLiteral("--regid=%1").arg(nobody->pw_gid),
                       QStringLiteral("--clear-groups"), QStringLiteral("--pdeathsig"), QStringLiteral("SIGQUIT")};
        }
        QProcess initdb;
        _run(initdb, bin + QStringLiteral("/initdb"),
             {QStringLiteral("-D"), dataDir(), QStringLiteral("-U"), QStringLiteral("tarvelo"), QStringLiteral("-A"),
              QStringLiteral("trust"), QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--locale=C"),
              QStringLiteral("--no-sync")});
        if (!initdb.waitForFinished(120000) || initdb.exitCode() != 0) {
            *why = QStringLiteral("initdb failed: ") + QString::fromLocal8Bit(initdb.readAll());
            return false;
        }
        _server.setStandardOutputFile(_dir.filePath(QStringLiteral("postgres.log")));
        _run(_server, bin + QStringLiteral("/postgres"),
             {QStringLiteral("-D"), dataDir(), QStringLiteral("-k"), _dir.path(), QStringLiteral("-c"),
              QStringLiteral("listen_addresses="), QStringLiteral("-c"), QStringLiteral("fsync=off"),
              QStringLiteral("-c"), QStringLiteral("max_connections=200")});
        if (!_server.waitForStarted(10000)) {
            *why = QStringLiteral("postgres did not start");
            return false;
        }
        const auto info = conninfo(QStringLiteral("postgres")).toUtf8();
        if (!QTest::qWaitFor([&] { return PQping(info.constData()) == PQPING_OK; }, 30000)) {
            QFile log(_dir.filePath(QStringLiteral("postgres.log")));
            log.open(QIODevice::ReadOnly);
            *why = QStringLiteral("postgres did not answer: ") + QString::fromLocal8Bit(log.readAll());
            return false;
        }
        return true;
    }

    // A fresh database on this server; its URL for the store.
    QString createDatabase(const QString& name)
    {
        auto* connection = PQconnectdb(conninfo(QStringLiteral("postgres")).toUtf8().constData());
        const auto sql = QStringLiteral("CREATE DATABASE \"%1\"").arg(name).toUtf8(); // a test's own fixed name
        PQclear(PQexec(connection, sql.constData()));
        PQfinish(connection);
        return url(name);
    }

    // Runs one statement on a database of this server (test set-up only); false on error.
    bool exec(const QString& database, const QString& sql)
    {
        auto* connection = PQconnectdb(conninfo(database).toUtf8().constData());
        auto* result = PQexec(connection, sql.toUtf8().constData());
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
        PQclear(result);
        PQfinish(connection);
        return ok;
    }

    QString url(const QString& database) const
    {
        return QStringLiteral("postgresql:///%1?host=%2&user=tarvelo").arg(database, _dir.path());
    }

    void stop()
    {
        if (_server.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(_server.processId()), SIGINT); // fast shutdown
        if (!_server.waitForFinished(15000)) {
            _server.kill();
            _server.waitForFinished(5000);
        }
    }

private:
    QString dataDir() const { return _dir.filePath(QStringLiteral("data")); }
    QString conninfo(const QString& database) const
    {
        return QStringLiteral("host=%1 user=tarvelo dbname=%2").arg(_dir.path(), database);
    }

    void _run(QProcess& process, const QString& program, const QStringList& arguments)
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        if (_asUser.isEmpty()) {
            process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGQUIT); });
            process.start(program, arguments);
        } else {
            process.start(QStringLiteral("setpriv"), _asUser + QStringList{QStringLiteral("--"), program} + arguments);
        }
    }

    QTemporaryDir _dir;
    QStringList _asUser;
    QProcess _server;
};

} // namespace testing
