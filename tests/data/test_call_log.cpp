/*
 * Tests the stored list of calls through its file: a test writes or blocks the JSON file, drives a
 * CallLog with await, then checks the entries in memory, the bytes on disk and the changed signal.
 * Reopening the log is the usual proof that a change was persisted, since a second CallLog has to
 * read it from the file. The tests share one temporary directory, which init empties first, so
 * they can run in any order. Expected id lists run newest first, as a new record goes to the
 * front.
 */
#include "core/codec.h"
#include "data/call_log.h"
#include "data/contacts.h"
#include "await.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvelo;
using namespace std::chrono_literals;

namespace {

// A fixed moment, so that times can be compared exactly. fromIso returns an optional, and the
// dereference relies on this literal being readable.
const LocalDateTime t0 = *LocalDateTime::fromIso("2024-05-01T12:00:00.000000Z");

// Address and name are derived from the id, so a record can be recognised by any of the three: "b"
// gives "peer-b" and "Имя b", the name the merge rows expect to survive.
CallLogEntry entry(const QString& id, CallOutcome outcome = CallOutcome::answered, LocalDateTime startedAt = t0)
{
    CallLogEntry e;
    e.callId = id;
    e.peerAddress = QStringLiteral("peer-") + id;
    e.peerName = QStringLiteral("Имя ") + id;
    e.incoming = true;
    e.startedAt = startedAt;
    e.outcome = outcome;
    return e;
}

// A file that cannot be opened reads as empty bytes, which lets reads() expect an empty result
// where there must be no damaged copy.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces the file directly, bypassing any open CallLog, so it also plays the part of another
// process changing the log. Closing happens when the QFile goes out of scope, before the caller
// goes on.
void writeAll(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// Builds the bare JSON array that the log reads, keeping the given order; the first entry
// therefore stands for the newest call.
QByteArray fileOf(const QList<CallLogEntry>& entries)
{
    Json array = Json::array();
    for (const auto& e : entries)
        array.push_back(e.toJson());
    return QByteArray::fromStdString(array.dump());
}

// Keeps the order of the entries, so comparing with an expected list checks position as well as
// presence.
QStringList ids(const QList<CallLogEntry>& entries)
{
    QStringList out;
    for (const auto& e : entries)
        out << e.callId;
    return out;
}

} // namespace

// Qt Test runs the private slots as tests and calls init before each of them, including before
// each data row. A slot ending in _data supplies the rows for the slot of the same name without
// the suffix.
class CallLogTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Path of the log file inside _dir, set by init; openLog passes the directory and leaves the
    // file name to CallLog.
    QString _path;

    std::unique_ptr<CallLog> openLog() { return await(CallLog::open(_dir.path())); }

private slots:
    void init()
    {
        QVERIFY(_dir.isValid());
        _path = _dir.filePath(QStringLiteral("call_log.json"));
        QDir dir(_dir.path());
        // Hidden files are listed too, so nothing a previous test left can affect the next one.
        for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden))
            dir.remove(name);
        // Directories need their own pass, because a test may put one in the way of the temporary
        // file and fail before removing it. Without NoDotAndDotDot the list would include "." and
        // "..", and the recursive removal would reach the directory itself and its parent.
        for (const QString& name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            QDir(dir.filePath(name)).removeRecursively();
    }

    void recordJson()
    {
        CallLogEntry plain = entry(QStringLiteral("a"), CallOutcome::cancelled);
        plain.incoming = false;
        // Comparing the text pins the key order and shows which fields are left out at their
        // defaults: video, durationMs and seen are absent, while incoming is written even when
        // false.
        QCOMPARE(QString::fromStdString(plain.toJson().dump()),
                 QStringLiteral("{\"callId\":\"a\",\"peerAddress\":\"peer-a\",\"peerName\":\"Имя a\",\"incoming\":false,"
                                "\"startedAt\":\"%1\",\"outcome\":\"cancelled\"}")
                     .arg(QString::fromStdString(t0.toIso())));
        // The 7 µs offset shows that startedAt keeps microseconds, unlike the duration, which is
        // stored in milliseconds.
        CallLogEntry full = entry(QStringLiteral("b"), CallOutcome::noAnswer, t0 + 7us);
        full.video = true;
        full.duration = 61'234'999us;
        full.seen = true;
        const Json written = full.toJson();
        QCOMPARE(written["durationMs"].get<int>(), 61234); // whole milliseconds, rounded down
        QCOMPARE(written["outcome"].get<std::string>(), std::string("noAnswer"));
        QVERIFY(written["startedAt"].get<std::string>().ends_with(".000007"));
        std::vector<std::string> keys;
        for (const auto& [k, v] : written.items())
            keys.push_back(k);
        // The optional fields follow the fixed ones, and the order is part of the format being
        // checked.
        QCOMPARE(keys, (std::vector<std::string>{"callId", "peerAddress", "peerName", "incoming", "startedAt",
                                                 "outcome", "video", "durationMs", "seen"}));
        CallLogEntry back = *CallLogEntry::fromJson(written);
        QCOMPARE(back.duration, 61'234ms);
        // The file keeps 61,234 ms of the original 61,234,999 µs. Putting the lost 999 µs back
        // lets the next comparison cover all the other fields at once.
        back.duration = full.duration;
        QCOMPARE(back, full);
    }

    void reads_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("expectedIds");
        QTest::addColumn<bool>("damaged"); // a copy is kept aside and reported
        const QByteArray when = "\"startedAt\":\"2024-05-01T12:00:00.000Z\"";
        QTest::newRow("minimal record") << "[{\"callId\":\"a\"," + when + "}]" << QStringList{"a"} << false;
        // A null is treated like an absent field, so it neither drops the record nor counts as
        // damage.
        QTest::newRow("nulls read as defaults")
            << "[{\"callId\":\"a\",\"peerAddress\":null,\"incoming\":null,\"durationMs\":null," + when + "}]"
            << QStringList{"a"} << false;
        // Between the good records "a" and "z" stand a numeric id, no id, no start time, an
        // unreadable time, wrongly typed incoming, durationMs and outcome values, and three
        // elements that are not objects. A wrong type costs the whole record, whereas an unknown
        // outcome name does not, as readsDefaults shows.
        QTest::newRow("unreadable records skipped")
            << "[{\"callId\":\"a\"," + when + "},{\"callId\":1," + when + "},{" + when + "},{\"callId\":\"c\"},"
               "{\"callId\":\"d\",\"startedAt\":\"later\"},{\"callId\":\"e\",\"incoming\":\"yes\"," + when + "},"
               "{\"callId\":\"f\",\"durationMs\":1.5," + when + "},{\"callId\":\"g\",\"outcome\":3," + when + "},"
               "7,\"x\",null,{\"callId\":\"z\"," + when + "}]"
            << QStringList{"a", "z"} << true;
        // From here on nothing in the file can be used: the log opens empty instead of failing,
        // and the content counts as damaged.
        QTest::newRow("an object") << QByteArray("{\"callId\":\"a\"}") << QStringList{} << true;
        QTest::newRow("malformed") << QByteArray("[{\"callId\":") << QStringList{} << true;
        QTest::newRow("empty file") << QByteArray("") << QStringList{} << true;
    }

    void reads()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, expectedIds);
        QFETCH(bool, damaged);
        writeAll(_path, content);
        auto log = openLog();
        QCOMPARE(ids(log->entries()), expectedIds);
        QCOMPARE(log->keptDamagedCopy().has_value(), damaged);
        // The next write keeps the readable records; the damaged file stays beside it.
        await(log->record(entry(QStringLiteral("new"))));
        // Read through a second CallLog, so this checks the file: the new call comes first and the
        // readable records keep their order behind it.
        QCOMPARE(ids(openLog()->entries()), QStringList{"new"} + expectedIds);
        QCOMPARE(readAll(_path + QStringLiteral(".damaged")), damaged ? content : QByteArray());
    }

    // A call whose record could not be written at its end reaches the file with the next write.
    void unwrittenRecordIsWrittenLater()
    {
        auto log = openLog();
        // A directory under the name of the writer's temporary file, which contains the process
        // id, makes the write fail while the log file itself stays untouched.
        const QString blocked = _dir.filePath(QStringLiteral("call_log.json.%1.tmp").arg(QCoreApplication::applicationPid()));
        QVERIFY(QDir().mkdir(blocked));
        QSignalSpy changed(log.get(), &CallLog::changed);
        QVERIFY_THROWS_EXCEPTION(std::exception, await(log->record(entry(QStringLiteral("lost?")))));
        QCOMPARE(changed.size(), 0);
        QVERIFY(log->entries().isEmpty()); // not shown before it is on disk
        QVERIFY(QDir().rmdir(blocked));
        await(log->record(entry(QStringLiteral("next"))));
        // "lost?" comes second because it was recorded first. The log held on to it after the
        // failure and wrote it together with "next".
        QCOMPARE(ids(openLog()->entries()), (QStringList{"next", "lost?"}));
        QCOMPARE(ids(log->entries()), (QStringList{"next", "lost?"}));
    }

    void readsDefaults()
    {
        // The outcome is a string but not a known name, so the record is kept and reads as failed.
        writeAll(_path, "[{\"callId\":\"a\",\"startedAt\":\"2024-05-01T12:00:00.000Z\",\"outcome\":\"exploded\"}]");
        const CallLogEntry e = openLog()->entries().value(0);
        QCOMPARE(e.outcome, CallOutcome::failed);
        QCOMPARE(e.startedAt, t0);
        QVERIFY(!e.incoming && !e.video && !e.seen && e.peerAddress.isEmpty() && e.peerName.isEmpty());
        QCOMPARE(e.duration, 0us);
    }

    void fullLogDropsTheOldest()
    {
        QList<CallLogEntry> entries;
        for (int i = 0; i < 300; ++i)
            entries << entry(QString::number(i));
        // Id "0" is at the front and so the newest; "299" is the oldest.
        writeAll(_path, fileOf(entries));
        auto log = openLog();
        QCOMPARE(log->entries().size(), 300);
        await(log->record(entry(QStringLiteral("new"))));
        QCOMPARE(log->entries().size(), 300);
        QCOMPARE(log->entries().first().callId, QStringLiteral("new"));
        // With "new" in front there would be 301 entries, one over the limit of 300, so "299" is
        // dropped and "298" becomes the last.
        QCOMPARE(log->entries().last().callId, QStringLiteral("298"));
        QCOMPARE(ids(openLog()->entries()), ids(log->entries()));
        // A merge into a full log replaces in place and cuts nothing.
        await(log->record(entry(QStringLiteral("150"), CallOutcome::busy)));
        QCOMPARE(log->entries().size(), 300);
        // "new" took index 0 and pushed "150" from index 150 to 151, where the merge left it.
        QCOMPARE(log->entries()[151].outcome, CallOutcome::busy);
    }

    void recordMergesInPlace_data()
    {
        QTest::addColumn<QString>("newId");
        QTest::addColumn<QString>("replacing"); // empty: none
        QTest::addColumn<QString>("newName");
        QTest::addColumn<QString>("expectedName");
        QTest::newRow("same call id") << "b" << "" << "Новое" << "Новое";
        QTest::newRow("same call id, empty name keeps the old") << "b" << "" << "" << "Имя b";
        // The call was first noted under the id "b" and is now known as "call-1". The new record
        // has no name, so the one from the placeholder is kept.
        QTest::newRow("placeholder replaced by ticket") << "call-1" << "b" << "" << "Имя b";
        QTest::newRow("placeholder replaced, named") << "call-1" << "b" << "Боб" << "Боб";
    }

    void recordMergesInPlace()
    {
        QFETCH(QString, newId);
        QFETCH(QString, replacing);
        QFETCH(QString, newName);
        QFETCH(QString, expectedName);
        writeAll(_path, fileOf({entry("a"), entry("b", CallOutcome::missed, t0 + 5us), entry("c")}));
        auto log = openLog();
        // Starts an hour later than the stored record, so that keeping the earlier time can be
        // told from overwriting it.
        CallLogEntry real = entry(newId, CallOutcome::answered, t0 + 1h);
        real.peerName = newName;
        real.duration = 3s;
        // The second argument names the record to take over when the id has changed; without it,
        // the match is made by the call id alone.
        await(log->record(real, replacing.isEmpty() ? std::nullopt : std::optional<QString>(replacing)));
        QCOMPARE(ids(log->entries()), (QStringList{"a", newId, "c"}));
        const CallLogEntry merged = log->entries()[1];
        QCOMPARE(merged.startedAt, t0 + 5us); // the moment it first rang
        QCOMPARE(merged.peerName, expectedName);
        QCOMPARE(merged.outcome, CallOutcome::answered);
        QCOMPARE(merged.duration, 3s);
    }

    void recordReadsTheFileAfresh()
    {
        auto log = openLog();
        QSignalSpy changed(log.get(), &CallLog::changed);
        // The open log has not seen this entry, so a record call that wrote out its own memory
        // would erase it.
        writeAll(_path, fileOf({entry("from-handler", CallOutcome::missed)})); // written behind our back
        await(log->record(entry("mine")));
        QCOMPARE(ids(log->entries()), (QStringList{"mine", "from-handler"}));
        QCOMPARE(ids(openLog()->entries()), (QStringList{"mine", "from-handler"}));
        QCOMPARE(changed.size(), 1);
        // The missed call from the file counts at once, without a reload.
        QCOMPARE(log->unseenMissed(), 1);
        QVERIFY(!QFile::exists(_path + QStringLiteral(".tmp")));
    }

    void reloadFollowsTheFile()
    {
        auto log = openLog();
        QSignalSpy changed(log.get(), &CallLog::changed);
        writeAll(_path, fileOf({entry("x", CallOutcome::missed), entry("y", CallOutcome::missed)}));
        // The log does not follow the file by itself; the count changes only after reload.
        QCOMPARE(log->unseenMissed(), 0);
        await(log->reload());
        QCOMPARE(log->unseenMissed(), 2);
        QCOMPARE(changed.size(), 1);
    }

    void markMissedSeen()
    {
        // A missed call that was already seen must not be counted: four entries, three of them
        // missed, give two unseen.
        CallLogEntry seenMissed = entry("s", CallOutcome::missed);
        seenMissed.seen = true;
        writeAll(_path, fileOf({entry("m1", CallOutcome::missed), entry("a"), seenMissed, entry("m2", CallOutcome::missed)}));
        auto log = openLog();
        QCOMPARE(log->unseenMissed(), 2);
        QSignalSpy changed(log.get(), &CallLog::changed);
        await(log->markMissedSeen());
        QCOMPARE(log->unseenMissed(), 0);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(openLog()->unseenMissed(), 0);
        QCOMPARE(ids(log->entries()), (QStringList{"m1", "a", "s", "m2"}));
        // Only missed calls are marked; the answered "a" keeps its flag unset.
        QVERIFY(log->entries()[0].seen && !log->entries()[1].seen);
    }

    void markMissedSeenWithoutUnseenWritesNothing()
    {
        // The blanks after the brackets and commas would be lost in a rewrite, so identical bytes
        // afterwards prove that nothing was written.
        const QByteArray content = "[ {\"callId\":\"a\", \"startedAt\":\"2024-05-01T12:00:00.000\", \"outcome\":\"missed\", \"seen\":true} ]";
        writeAll(_path, content);
        auto log = openLog();
        QSignalSpy changed(log.get(), &CallLog::changed);
        await(log->markMissedSeen());
        QCOMPARE(readAll(_path), content);
        QCOMPARE(changed.size(), 0);
    }

    void clearLeavesAnEmptyArray()
    {
        writeAll(_path, fileOf({entry("a"), entry("b")}));
        auto log = openLog();
        QSignalSpy changed(log.get(), &CallLog::changed);
        await(log->clear());
        QVERIFY(log->entries().isEmpty());
        // Clearing writes an empty array and does not delete the file. An empty file would count
        // as damaged at the next opening.
        QCOMPARE(readAll(_path), QByteArray("[]"));
        QCOMPARE(changed.size(), 1);
    }

    void writeFailureReachesTheCaller()
    {
        // Opening succeeds although the directory does not exist; the failure shows at the first
        // write, which does not create the directory.
        auto log = await(CallLog::open(_dir.filePath(QStringLiteral("missing-directory"))));
        QVERIFY_THROWS_EXCEPTION(std::exception, await(log->record(entry("a"))));
    }

    void noteIncomingOnDisk()
    {
        Contact known;
        known.address = QString::fromStdString(b64(Bytes(32, 1)));
        known.boxAddress = QString::fromStdString(b64(Bytes(32, 2)));
        // The blanks around the name are there to check that the placeholder gets it trimmed.
        known.name = QStringLiteral(" Аня ");
        known.addedAt = known.updatedAt = t0;
        auto book = await(ContactBook::open(_dir.path()));
        await(book->upsert(known));

        const LocalDateTime before = LocalDateTime::now();
        // Works on the directory alone, with no CallLog open, and finds the caller's name in
        // contacts.json, so the contact has to be on disk before this call.
        await(CallLog::noteIncomingOnDisk(_dir.path(), QStringLiteral("ticket-1"), known.address));
        await(CallLog::noteIncomingOnDisk(_dir.path(), QStringLiteral("ticket-2"), QString()));
        await(CallLog::noteIncomingOnDisk(_dir.path(), QStringLiteral("ticket-1"), known.address));
        const QList<CallLogEntry> entries = openLog()->entries();
        // The repeated "ticket-1" adds no second entry and does not move the first one, so
        // "ticket-2" stays in front.
        QCOMPARE(ids(entries), (QStringList{"ticket-2", "ticket-1"}));
        const CallLogEntry placeholder = entries[1];
        QCOMPARE(placeholder.peerName, QStringLiteral("Аня"));
        QCOMPARE(placeholder.peerAddress, known.address);
        QVERIFY(placeholder.incoming && !placeholder.video && !placeholder.seen);
        QCOMPARE(placeholder.outcome, CallOutcome::missed);
        QVERIFY(placeholder.startedAt >= before);
        QCOMPARE(entries[0].peerName, QString());
        QCOMPARE(entries[0].peerAddress, QString());

        // Errors are swallowed.
        await(CallLog::noteIncomingOnDisk(_dir.filePath(QStringLiteral("missing-directory")), QStringLiteral("t"), QString()));
    }

    void outcomeNames()
    {
        // Relies on failed being the last enumerator and on the values running from 0 without
        // gaps; an outcome added after it would not be covered.
        for (int i = 0; i <= int(CallOutcome::failed); ++i)
            QCOMPARE(callOutcomeFromName(callOutcomeName(CallOutcome(i))), std::optional<CallOutcome>(CallOutcome(i)));
        QCOMPARE(callOutcomeName(CallOutcome::noAnswer), QStringLiteral("noAnswer"));
        // Names are matched with their case, and an unknown one gives no value. The fallback to
        // failed belongs to reading a record.
        QCOMPARE(callOutcomeFromName(QStringLiteral("Missed")), std::nullopt);
    }
};

// Supplies a main with a QCoreApplication, so the tests run without a display. The moc file has to
// be included below because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(CallLogTest)
#include "test_call_log.moc"
