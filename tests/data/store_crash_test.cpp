// The three stores that several processes write (contacts, call log, settings) under writers
// that run at the same time and writers killed with SIGKILL at random points: every change a
// writer acknowledged is in the file, every file is whole, and no lock blocks the next writer.
#include "await.h"
#include "child_process.h"
#include "data/call_log.h"
#include "data/contacts.h"
#include "data/settings.h"

#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <vector>

using namespace tarvelo;

namespace {

// One store_writer process and what it acknowledged.
struct Writer {
    QString prefix;
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    QStringList acknowledged;

    void start(const QString& directory, const QString& store, int count)
    {
        endsWithTheTest(*process);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral(STORE_WRITER), {directory, store, prefix, QString::number(count)});
    }
    void collect()
    {
        for (const QByteArray& line : process->readAllStandardOutput().split('\n')) {
            if (line.startsWith("ok "))
                acknowledged << QString::fromUtf8(line.mid(3));
        }
    }
    // The index of the last acknowledged change, -1 for none.
    int lastIndex() const { return acknowledged.isEmpty() ? -1 : acknowledged.last().section(QLatin1Char('-'), -1).toInt(); }
};

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Everything the store holds, as the IDs the writers use: contact names, call IDs, or the
// settings' display name and phone.
QSet<QString> storedIds(const QString& directory, const QString& store)
{
    QSet<QString> ids;
    if (store == QStringLiteral("contacts")) {
        for (const Contact& contact : await(ContactBook::open(directory))->all())
            ids.insert(contact.name);
    } else if (store == QStringLiteral("calllog")) {
        for (const CallLogEntry& entry : await(CallLog::open(directory))->entries())
            ids.insert(entry.callId);
    } else {
        const auto settings = AppSettings::open(directory);
        ids.insert(settings->displayName());
        ids.insert(settings->phone().value_or(QString()));
    }
    return ids;
}

QString fileOf(const QString& store)
{
    return store == QStringLiteral("contacts") ? QStringLiteral("contacts.json")
        : store == QStringLiteral("calllog")   ? QStringLiteral("call_log.json")
                                               : QStringLiteral("settings.json");
}

// The file is whole JSON of its store, and nothing of it was kept aside as damaged.
void verifyWhole(const QString& directory, const QString& store)
{
    const QString path = QDir(directory).filePath(fileOf(store == QStringLiteral("name") || store == QStringLiteral("phone")
                                                             ? QStringLiteral("settings")
                                                             : store));
    const QByteArray content = readAll(path);
    QVERIFY2(Json::accept(content.begin(), content.end()), content.left(200).constData());
    QVERIFY2(QDir(directory).entryList({QStringLiteral("*.damaged*")}, QDir::Files).isEmpty(), "a file was found damaged");
}

// Every acknowledged record is there. For the settings, each field holds its writer's last
// acknowledged value or the one it was writing when it stopped (never an older one), and the
// phone, which only one writer sets, is never lost to the display-name writers.
void verifyAcknowledged(const QString& directory, const QString& kind, const std::vector<Writer>& writers)
{
    if (kind == QStringLiteral("settings")) {
        const auto settings = AppSettings::open(directory);
        for (const Writer& writer : writers) {
            if (writer.acknowledged.isEmpty())
                continue;
            const QString& value = writer.prefix.startsWith(QStringLiteral("phone")) ? settings->phone().value_or(QString())
                                                                                       : settings->displayName();
            if (!value.startsWith(writer.prefix + QLatin1Char('-')))
                continue; // another writer of the same field wrote after it
            const int index = value.section(QLatin1Char('-'), -1).toInt();
            QVERIFY2(index == writer.lastIndex() || index == writer.lastIndex() + 1,
                     qPrintable(QStringLiteral("%1 holds %2, acknowledged %3").arg(writer.prefix, value, writer.acknowledged.last())));
        }
        const auto phoneWriter = std::find_if(writers.begin(), writers.end(),
                                              [](const Writer& w) { return w.prefix.startsWith(QStringLiteral("phone")); });
        if (phoneWriter != writers.end() && !phoneWriter->acknowledged.isEmpty())
            QVERIFY2(settings->phone(), "the phone was lost");
        return;
    }
    const QSet<QString> ids = storedIds(directory, kind);
    for (const Writer& writer : writers) {
        for (const QString& id : writer.acknowledged)
            QVERIFY2(ids.contains(id), qPrintable(id + QStringLiteral(" was acknowledged and is missing")));
    }
}

// The stores each writer kind changes, and how many changes each makes.
struct Plan {
    QString kind;            // contacts, calllog, settings
    QStringList writerStores; // one entry per writer process
};

Plan planFor(const QString& kind, int writers)
{
    Plan plan{kind, {}};
    for (int i = 0; i < writers; ++i) {
        if (kind == QStringLiteral("settings"))
            plan.writerStores << (i == 0 ? QStringLiteral("phone") : QStringLiteral("name"));
        else
            plan.writerStores << kind;
    }
    return plan;
}

} // namespace

class StoreCrashTest : public QObject {
    Q_OBJECT

private slots:
    void stores_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("contacts") << QStringLiteral("contacts");
        QTest::newRow("call log") << QStringLiteral("calllog");
        QTest::newRow("settings") << QStringLiteral("settings");
    }

    // Four processes write one store at the same time (the application, tarvelo-cli, the push
    // handler): nothing any of them acknowledged is lost.
    void concurrentWritersLoseNothing_data() { stores_data(); }
    void concurrentWritersLoseNothing()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const Plan plan = planFor(kind, 4);
        std::vector<Writer> writers(plan.writerStores.size());
        for (size_t i = 0; i < writers.size(); ++i) {
            writers[i].prefix = plan.writerStores[qsizetype(i)] + QString::number(i);
            writers[i].start(dir.path(), plan.writerStores[qsizetype(i)], 25);
        }
        for (Writer& writer : writers) {
            QVERIFY(writer.process->waitForFinished(120'000));
            writer.collect();
            QCOMPARE(writer.process->exitStatus(), QProcess::NormalExit);
            QCOMPARE(writer.process->exitCode(), 0);
            QCOMPARE(writer.acknowledged.size(), 25);
        }
        verifyWhole(dir.path(), kind);
        verifyAcknowledged(dir.path(), kind, writers);
        if (kind != QStringLiteral("settings"))
            QCOMPARE(storedIds(dir.path(), kind).size(), 100);
        QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("*.tmp"), QStringLiteral("*.lock")}, QDir::Files), QStringList());
    }

    // Rounds of two writers at once, one of them killed with SIGKILL at a random moment: what
    // was acknowledged stays, the file stays whole, and a writer started next is not blocked by
    // anything the dead one left (it would time out after 10 s on a lock that is never broken).
    void killedWritersLeaveWholeFiles_data() { stores_data(); }
    void killedWritersLeaveWholeFiles()
    {
        QFETCH(QString, kind);
        constexpr int rounds = 20;
        QTemporaryDir dir;
        std::vector<Writer> everyone;
        for (int round = 0; round < rounds; ++round) {
            const Plan plan = planFor(kind, 2);
            std::vector<Writer> writers(2);
            for (size_t i = 0; i < writers.size(); ++i) {
                writers[i].prefix = plan.writerStores[qsizetype(i)] + QStringLiteral("r%1w%2").arg(round).arg(i);
                writers[i].start(dir.path(), plan.writerStores[qsizetype(i)], 12);
            }
            QVERIFY(writers[0].process->waitForStarted());
            QTest::qWait(int(QRandomGenerator::global()->bounded(10, 150)));
            // Only a running writer is killed: pid 0 would mean the whole process group.
            if (const qint64 pid = writers[0].process->processId(); pid > 0)
                ::kill(pid_t(pid), SIGKILL);
            for (Writer& writer : writers) {
                // False also for a process that had ended already; the state is what counts.
                writer.process->waitForFinished(60'000);
                QCOMPARE(writer.process->state(), QProcess::NotRunning);
                writer.collect();
            }
            QCOMPARE(writers[1].process->exitCode(), 0);
            verifyWhole(dir.path(), kind);
            verifyAcknowledged(dir.path(), kind, writers);

            // The next writer goes through.
            Writer next;
            next.prefix = plan.writerStores[1] + QStringLiteral("r%1next").arg(round);
            next.start(dir.path(), plan.writerStores[1], 1);
            QVERIFY(next.process->waitForFinished(60'000));
            next.collect();
            QCOMPARE(next.process->exitCode(), 0);
            QCOMPARE(next.acknowledged.size(), 1);
            for (Writer& writer : writers)
                everyone.push_back(std::move(writer));
            everyone.push_back(std::move(next));
        }
        // The call log keeps its newest 300 records only, so the whole history is checked for
        // the contacts alone.
        if (kind == QStringLiteral("contacts"))
            verifyAcknowledged(dir.path(), kind, everyone);
        // Temporary files of killed writers are cleared by the next write.
        QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("*.tmp")}, QDir::Files), QStringList());
    }
};

QTEST_GUILESS_MAIN(StoreCrashTest)
#include "store_crash_test.moc"
