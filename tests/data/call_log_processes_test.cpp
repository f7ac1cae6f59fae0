#include "data/call_log.h"
#include "await.h"
#include "child_process.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvelo;

namespace {

QCoro::Task<> recordAndFlag(CallLog& log, CallLogEntry entry, bool& done, QString& failure)
{
    try {
        co_await log.record(entry);
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    done = true;
}

} // namespace

class CallLogProcessesTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

    std::unique_ptr<QProcess> startWriter(const QStringList& args)
    {
        auto process = std::make_unique<QProcess>();
        endsWithTheTest(*process);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral(CALL_LOG_WRITER), QStringList{_dir.path()} + args);
        return process;
    }

private slots:
    void init()
    {
        QVERIFY(_dir.isValid());
        QFile::remove(_dir.filePath(QStringLiteral("call_log.json")));
        QFile::remove(_dir.filePath(QStringLiteral("call_log.json.lock")));
    }

    // The application and the push handler write at the same moment: every record of both
    // ends up in the file, and the file is whole JSON at every step.
    void twoWritersLoseNothing()
    {
        constexpr int perWriter = 140; // both together stay under the 300-record cap
        auto app = startWriter({QStringLiteral("record"), QStringLiteral("app"), QString::number(perWriter)});
        auto handler = startWriter({QStringLiteral("note"), QStringLiteral("push"), QString::number(perWriter)});
        QVERIFY(app->waitForStarted() && handler->waitForStarted());

        // Meanwhile this process reads the file over and over: never a torn file.
        const QString path = _dir.filePath(QStringLiteral("call_log.json"));
        int reads = 0;
        const QDeadlineTimer deadline(120'000);
        while (app->state() != QProcess::NotRunning || handler->state() != QProcess::NotRunning) {
            QVERIFY2(!deadline.hasExpired(), "the writers did not finish");
            QFile file(path);
            if (file.open(QIODevice::ReadOnly)) {
                const QByteArray content = file.readAll();
                QVERIFY2(Json::accept(content.begin(), content.end()), content.left(200).constData());
                ++reads;
            }
            app->waitForFinished(1);
            handler->waitForFinished(1);
        }
        QCOMPARE(app->exitStatus(), QProcess::NormalExit);
        QCOMPARE(app->exitCode(), 0);
        QCOMPARE(handler->exitCode(), 0);
        QVERIFY(reads > 0);

        const auto log = await(CallLog::open(_dir.path()));
        QSet<QString> ids;
        for (const CallLogEntry& entry : log->entries())
            ids.insert(entry.callId);
        QCOMPARE(log->entries().size(), 2 * perWriter);
        for (int i = 0; i < perWriter; ++i) {
            QVERIFY2(ids.contains(QStringLiteral("app-%1").arg(i)), qPrintable(QStringLiteral("app-%1 lost").arg(i)));
            QVERIFY2(ids.contains(QStringLiteral("push-%1").arg(i)), qPrintable(QStringLiteral("push-%1 lost").arg(i)));
        }
        QCOMPARE(log->unseenMissed(), perWriter);
    }

    // A writer that died holding the lock does not block the log.
    void lockOfADeadWriterIsBroken()
    {
        auto holder = startWriter({QStringLiteral("hold")});
        QVERIFY(holder->waitForReadyRead(10'000));
        QCOMPARE(holder->readAllStandardOutput().trimmed(), QByteArray("locked"));
        auto log = await(CallLog::open(_dir.path()));

        holder->kill();
        QVERIFY(holder->waitForFinished());
        CallLogEntry entry;
        entry.callId = QStringLiteral("after");
        entry.startedAt = LocalDateTime::now();
        await(log->record(entry));
        QCOMPARE(await(CallLog::open(_dir.path()))->entries().size(), 1);
    }

    // A writer killed between creating the lock file and filling it leaves it empty: the next
    // change breaks it instead of waiting for it (and failing) for QLockFile's 30 s.
    void emptyLockOfACrashIsBroken()
    {
        const QString lockPath = _dir.filePath(QStringLiteral("call_log.json.lock"));
        {
            QFile lock(lockPath);
            QVERIFY(lock.open(QIODevice::WriteOnly));
            const QDateTime past = QDateTime::currentDateTime().addSecs(-5);
            QVERIFY(lock.setFileTime(past, QFileDevice::FileModificationTime));
        }
        auto log = await(CallLog::open(_dir.path()));
        CallLogEntry entry;
        entry.callId = QStringLiteral("after a crash");
        entry.startedAt = LocalDateTime::now();
        await(log->record(entry));
        QCOMPARE(await(CallLog::open(_dir.path()))->entries().size(), 1);
        QVERIFY(!QFile::exists(lockPath));
    }

    // While a live writer holds the lock, a change waits for it instead of writing over it.
    void changeWaitsForALiveWriter()
    {
        auto holder = startWriter({QStringLiteral("hold")});
        QVERIFY(holder->waitForReadyRead(10'000));
        auto log = await(CallLog::open(_dir.path()));
        CallLogEntry entry;
        entry.callId = QStringLiteral("waiting");
        entry.startedAt = LocalDateTime::now();
        bool done = false;
        QString failure;
        auto pending = recordAndFlag(*log, entry, done, failure);
        QTest::qWait(200);
        QCOMPARE(failure, QString());
        QVERIFY(!done);
        QVERIFY(!QFile::exists(_dir.filePath(QStringLiteral("call_log.json"))));
        holder->kill();
        holder->waitForFinished();
        QTRY_VERIFY_WITH_TIMEOUT(done, 10'000);
        QCOMPARE(failure, QString());
        QCOMPARE(log->entries().size(), 1);
    }
};

QTEST_GUILESS_MAIN(CallLogProcessesTest)
#include "call_log_processes_test.moc"
