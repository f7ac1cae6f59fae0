/*
 * Drives ContactBook, Contact and contactNameOnDisk against a contacts.json in a temporary
 * directory, checking both what an open book reports and which bytes reach the disk. The file is
 * either produced by a book through upsert, remove and merge, or planted raw with writeAll to
 * imitate other layouts, damage and a second process. init() empties the shared directory first,
 * so tests and data rows do not lean on one another. Opening another book on the same directory is
 * the usual proof that a change was stored and not merely held in memory.
 */
#include "core/codec.h"
#include "core/errors.h"
#include "data/contacts.h"
#include "data/durable_file.h"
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

// The same byte 32 times, encoded as text. Numbers from 0 to 255 give distinct keys; the cast
// wraps beyond that, so key(256) would equal key(0).
QString key(int n)
{
    return QString::fromStdString(b64(Bytes(32, std::uint8_t(n))));
}

// Fixed and long past, so a test can tell a time stamped during the run (later than t0) from one
// that was left alone (equal to t0).
const LocalDateTime t0 = *LocalDateTime::fromIso("2024-05-01T12:00:00.000000Z");

// The box key is offset by 100 to keep it apart from the small numbers used as addresses:
// contact(1) has address key(1) and box key(101). addedAt stays t0 even when updatedAt is given.
Contact contact(int n, const QString& name, LocalDateTime updatedAt = t0)
{
    Contact c;
    c.address = key(n);
    c.boxAddress = key(100 + n);
    c.name = name;
    c.addedAt = t0;
    c.updatedAt = updatedAt;
    return c;
}

std::string iso(LocalDateTime time)
{
    return time.toIso();
}

// A missing file and an empty one both come back as empty bytes; a test that must tell them apart
// needs QFile::exists as well.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed QVERIFY here records the failure but returns from this helper only, so the calling test
// runs on. The file is closed when the function ends, which puts the content on disk before a book
// opens it.
void writeAll(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// Parsing throws on a missing, empty or broken file, so this is meant for use after a book has
// written.
Json fileJson(const QString& path)
{
    const QByteArray content = readAll(path);
    return Json::parse(content.begin(), content.end());
}

// Keeps the order of the input, which lets the same helper check sorting.
QStringList names(const QList<Contact>& contacts)
{
    QStringList out;
    for (const Contact& c : contacts)
        out << c.name;
    return out;
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data supplies rows for the slot of
// the same name, which then runs once per row, with init() before each run.
class ContactsTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // The file the books read and write. Set in init(); damaged copies appear beside it with a
    // suffix added to this path.
    QString _path;

    // Builds a new book from what is on disk now, independent of books already open on the
    // directory.
    std::unique_ptr<ContactBook> openBook() { return await(ContactBook::open(_dir.path())); }

    // Waits for each upsert before starting the next, so the contacts are on disk on return. A
    // QSignalSpy made afterwards counts only what the test itself does.
    std::unique_ptr<ContactBook> bookWith(std::initializer_list<Contact> contacts)
    {
        auto book = openBook();
        for (const Contact& c : contacts)
            await(book->upsert(c));
        return book;
    }

private slots:
    void init()
    {
        QVERIFY(_dir.isValid());
        _path = _dir.filePath(QStringLiteral("contacts.json"));
        QDir dir(_dir.path());
        // Hidden files are listed too, so nothing that a writer or a damaged copy left behind
        // reaches the next test.
        for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden))
            dir.remove(name);
        // failedWriteChangesNothing leaves a directory in the place of the writer's temporary
        // file. Left there, it would make the writes of later tests fail too.
        for (const QString& name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            QDir(dir.filePath(name)).removeRecursively();
    }

    // What `tarvelo-cli call` finds for a typed name, fingerprint or address.
    void namedFindsByNameFingerprintOrAddress_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("expected"); // addresses
        const QString bobPrint = Contact::fingerprintOf(key(1));
        QTest::newRow("name") << "bob" << QStringList{key(1)};
        QTest::newRow("name, other case, spaces around") << "  BOB " << QStringList{key(1)};
        // Typed in lower case but stored with a capital, so ignoring case has to work for Cyrillic
        // as well as for ASCII.
        QTest::newRow("name of two contacts") << "аня" << QStringList{key(2), key(3)};
        QTest::newRow("whole address") << key(2) << QStringList{key(2)};
        QTest::newRow("whole fingerprint") << bobPrint << QStringList{key(1)};
        // Six characters without blanks reach into the second group of four, so comparing with the
        // spaced form of the fingerprint would miss it.
        QTest::newRow("fingerprint start, lower case, no spaces")
            << QString(bobPrint).remove(QLatin1Char(' ')).left(6).toLower() << QStringList{key(1)};
        QTest::newRow("address start") << key(3).left(5) << QStringList{key(3)};
        // Three characters find nothing although key(3) does begin with them; the row above shows
        // that five are enough.
        QTest::newRow("a start too short to count") << key(3).left(3) << QStringList{};
        QTest::newRow("nothing like it") << "nobody" << QStringList{};
        QTest::newRow("blank") << "   " << QStringList{};
    }

    void namedFindsByNameFingerprintOrAddress()
    {
        QFETCH(QString, typed);
        QFETCH(QStringList, expected);
        auto book = bookWith({contact(1, QStringLiteral("bob")), contact(2, QStringLiteral("Аня")),
                              contact(3, QStringLiteral("Аня"))});
        QStringList found;
        for (const Contact& c : book->named(typed))
            found << c.address;
        // The book returns contacts in its own order, so the addresses are sorted to match the
        // expected lists. key(2) starts with "Ag" and key(3) with "Aw", hence that order in the
        // two-contact row.
        found.sort();
        QCOMPARE(found, expected);
    }

    void firstChangeCreatesTheObjectLayout()
    {
        auto book = openBook();
        QVERIFY(book->all().isEmpty());
        // Opening a book where there is no file gives an empty book and must not create one; the
        // first change does.
        QVERIFY(!QFile::exists(_path));
        await(book->upsert(contact(1, QStringLiteral("Аня"))));
        const Json file = fileJson(_path);
        QVERIFY(file.is_object());
        QCOMPARE(file.size(), size_t(2));
        QCOMPARE(file.begin().key(), std::string("contacts"));
        QCOMPARE(file["contacts"].size(), size_t(1));
        QVERIFY(file["tombstones"].is_object());
        // Hidden files are included, so this also proves that the write left no temporary file
        // behind.
        QCOMPARE(QDir(_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"contacts.json"});
        QCOMPARE(openBook()->byAddress(key(1)), contact(1, QStringLiteral("Аня")));
    }

    void opens_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("expectedNames");
        QTest::addColumn<int>("expectedTombstones");
        QTest::addColumn<bool>("damaged"); // a copy is kept aside and reported
        const QByteArray a = QByteArray::fromStdString(contact(1, "A").toJson().dump());
        const QByteArray b = QByteArray::fromStdString(contact(2, "B").toJson().dump());
        const QByteArray a2 = QByteArray::fromStdString(contact(1, "A2").toJson().dump());
        // Three fraction digits and no zone suffix, unlike t0 with six digits and a Z: both forms
        // must be readable.
        const QByteArray stone = "{\"" + key(9).toLatin1() + "\":\"2024-05-01T12:00:00.000\"}";
        // Three entries of which one has a usable time: "never" does not parse and 5 is not a
        // string. Hence one tombstone and a damaged file in the row that uses it.
        const QByteArray badStones = "{\"" + key(9).toLatin1() + "\":\"2024-05-01T12:00:00.000\",\"x\":\"never\",\"y\":5}";
        QTest::newRow("object layout") << "{\"contacts\":[" + a + "," + b + "],\"tombstones\":" + stone + "}"
                                       << QStringList{"A", "B"} << 1 << false;
        QTest::newRow("unreadable tombstones skipped")
            << "{\"contacts\":[" + a + "],\"tombstones\":" + badStones + "}" << QStringList{"A"} << 1 << true;
        QTest::newRow("bare array") << "[" + a + "," + b + "]" << QStringList{"A", "B"} << 0 << false;
        // Both records have address key(1), so the book ends up with one contact, named A2. A
        // duplicate is not damage, and no copy is kept.
        QTest::newRow("later duplicate wins") << "[" + a + "," + a2 + "]" << QStringList{"A2"} << 0 << false;
        QTest::newRow("non-objects skipped") << "{\"contacts\":[1,\"x\",null," + b + "]}" << QStringList{"B"} << 0 << true;
        // Null counts as an empty list and is not damage, whereas an object in the same place, in
        // the row "contacts not an array", is.
        QTest::newRow("null contacts") << "{\"contacts\":null,\"tombstones\":" + stone + "}" << QStringList{} << 1 << false;
        QTest::newRow("tombstones not an object")
            << "{\"contacts\":[" + a + "],\"tombstones\":[]}" << QStringList{"A"} << 0 << true;
        // One bad record costs that record only, not the book.
        QTest::newRow("record without addedAt")
            << "[" + b + ",{\"address\":\"" + key(3).toLatin1() + "\",\"boxAddress\":\"x\"}]" << QStringList{"B"} << 0 << true;
        QTest::newRow("record with a numeric name") << "[" + b + ",{\"address\":\"a\",\"boxAddress\":\"x\","
                                                    "\"addedAt\":\"2024-05-01T12:00:00.000\",\"name\":5}]"
                                                    << QStringList{"B"} << 0 << true;
        QTest::newRow("contacts not an array") << QByteArray("{\"contacts\":{}}") << QStringList{} << 0 << true;
        QTest::newRow("invalid json") << QByteArray("{\"contacts\":[") << QStringList{} << 0 << true;
        QTest::newRow("a number") << QByteArray("42") << QStringList{} << 0 << true;
        // Zero bytes are not valid JSON, so an existing empty file counts as damaged, and its
        // empty copy is kept.
        QTest::newRow("empty file") << QByteArray("") << QStringList{} << 0 << true;
    }

    void opens()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, expectedNames);
        QFETCH(int, expectedTombstones);
        QFETCH(bool, damaged);
        writeAll(_path, content);
        auto book = openBook();
        QCOMPARE(names(book->all()), expectedNames);
        QCOMPARE(book->tombstones().size(), expectedTombstones);
        QCOMPARE(readAll(_path), content); // opening never writes the file itself
        QCOMPARE(book->keptDamagedCopy().has_value(), damaged);
        // Needed besides the content check below: in the "empty file" row readAll would give the
        // same empty bytes if the copy did not exist.
        QCOMPARE(QFile::exists(_path + QStringLiteral(".damaged")), damaged);
        if (damaged)
            QCOMPARE(readAll(*book->keptDamagedCopy()), content);
    }

    void readsLenientFields()
    {
        // A missing name, a null phone, an unknown member and an updatedAt that does not parse are
        // all tolerated. The record survives, with updatedAt taken from addedAt, here t0.
        writeAll(_path, "[{\"address\":\"" + key(1).toLatin1() + "\",\"boxAddress\":\"" + key(2).toLatin1()
                            + "\",\"addedAt\":\"" + QByteArray::fromStdString(iso(t0)) + "\",\"updatedAt\":\"soon\",\"phone\":null,"
                              "\"extra\":[1]}]");
        const auto c = openBook()->byAddress(key(1));
        QVERIFY(c);
        QCOMPARE(c->name, QString());
        QCOMPARE(c->updatedAt, t0);
        QCOMPARE(c->phone, std::nullopt);
    }

    void bareArrayIsRewrittenAsObject()
    {
        writeAll(_path, "[" + QByteArray::fromStdString(contact(1, "A").toJson().dump()) + "]");
        auto book = openBook();
        // Removing an address the book does not hold is still a change, because it records a
        // tombstone. That forces a write without touching contact A, so the new layout can be
        // checked with the contact intact.
        await(book->remove(key(5)));
        const Json file = fileJson(_path);
        QVERIFY(file.is_object());
        QCOMPARE(file["contacts"].size(), size_t(1));
        QVERIFY(file["tombstones"].contains(key(5).toStdString()));
    }

    // Every damaged file is kept, each under its own name, and reported once.
    void damagedFilesAreKeptAside()
    {
        // Cut off in the middle of the array, so no contact can be recovered from it.
        const QByteArray first = "{\"contacts\":[oops";
        writeAll(_path, first);
        auto book = openBook();
        QCOMPARE(book->keptDamagedCopy(), std::optional<QString>(_path + QStringLiteral(".damaged")));
        QVERIFY(!openBook()->keptDamagedCopy()); // the same damage again: kept already, not reported again
        // This change replaces the broken file with a valid one; the copy under .damaged is by
        // then the only place where the old bytes survive.
        await(book->upsert(contact(1, "A")));
        QCOMPARE(names(openBook()->all()), QStringList{"A"});

        // Partly damaged: B is readable and 7 is not a record. The book keeps B, yet the original
        // bytes still go to a copy, since the next write would drop the 7.
        const QByteArray second = "[" + QByteArray::fromStdString(contact(2, "B").toJson().dump()) + ",7]";
        writeAll(_path, second);
        book = openBook();
        QCOMPARE(names(book->all()), QStringList{"B"});
        QCOMPARE(book->keptDamagedCopy(), std::optional<QString>(_path + QStringLiteral(".damaged.2")));
        QCOMPARE(readAll(_path + QStringLiteral(".damaged")), first);
        QCOMPARE(readAll(_path + QStringLiteral(".damaged.2")), second);

        // Damage that appears while the book is open is kept before the next change writes.
        const QByteArray third = "{\"contacts\":[1]}";
        // Replaces the file behind the open book, which still holds B. The upsert reads the disk
        // again before writing, so the third text is copied aside and its lack of valid contacts
        // is adopted: B is gone and only C remains.
        writeAll(_path, third);
        await(book->upsert(contact(3, "C")));
        QCOMPARE(readAll(_path + QStringLiteral(".damaged.3")), third);
        QCOMPARE(names(openBook()->all()), QStringList{"C"});
    }

    void recordJson()
    {
        const Contact minimal = contact(1, "A");
        // Compares the exact text, so it fixes the order of the members and also that unset
        // optional fields are left out, not written as null.
        QCOMPARE(minimal.toJson().dump(), "{\"address\":\"" + key(1).toStdString() + "\",\"boxAddress\":\""
                                              + key(101).toStdString() + "\",\"name\":\"A\",\"addedAt\":\""
                                              + iso(t0) + "\",\"updatedAt\":\"" + iso(t0) + "\"}");
        Contact full = minimal;
        full.phone = QStringLiteral("+79131234567");
        // The times set from here on differ by single microseconds, so a field written under the
        // wrong name or rounded to milliseconds breaks the round trip below.
        full.verifiedAt = t0 + 1us;
        full.verifiedVia = QStringLiteral("qr");
        full.pendingKey = PendingKeyChange{key(2), key(3), t0 + 2us};
        full.rejectedKey = key(4);
        full.updatedAt = t0 + 3us;
        std::vector<std::string> keys;
        // Kept in a variable because the loop walks over references into it.
        const Json written = full.toJson();
        for (const auto& [k, v] : written.items())
            keys.push_back(k);
        // The members follow a set order, not the alphabet: the optional ones appear in between,
        // and updatedAt comes last.
        QCOMPARE(keys, (std::vector<std::string>{"address", "boxAddress", "name", "phone", "addedAt", "verifiedAt",
                                                 "verifiedVia", "pendingKey", "rejectedKey", "updatedAt"}));
        QCOMPARE(full.toJson()["pendingKey"].dump(),
                 "{\"address\":\"" + key(2).toStdString() + "\",\"boxAddress\":\"" + key(3).toStdString()
                     + "\",\"seenAt\":\"" + iso(t0 + 2us) + "\"}");
        QCOMPARE(Contact::fromJson(full.toJson()), full);
        QCOMPARE(full.pendingKey->fingerprint(), Contact::fingerprintOf(key(2)));
        // 8 × 4 characters plus 7 separating blanks make 39.
        QCOMPARE(full.fingerprint().size(), 39); // eight groups of four
        // contact(1) has key(101) as its box key, so decoding it must give back 32 bytes of value
        // 101.
        QCOMPARE(full.keys().boxPublic, Bytes(32, 101));
    }

    // Each of these makes fromJson throw FormatError. What that costs depends on the caller:
    // opening a file skips a bad record, while merge refuses the whole snapshot.
    void badRecords_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("no address") << QByteArray(R"({"boxAddress":"b","addedAt":"2024-05-01T12:00:00.000"})");
        QTest::newRow("numeric box") << QByteArray(R"({"address":"a","boxAddress":1,"addedAt":"2024-05-01T12:00:00.000"})");
        QTest::newRow("bad addedAt") << QByteArray(R"({"address":"a","boxAddress":"b","addedAt":"yesterday"})");
        QTest::newRow("bad verifiedAt") << QByteArray(R"({"address":"a","boxAddress":"b","addedAt":"2024-05-01T12:00:00.000","verifiedAt":"x"})");
        // pendingKey may be absent, but once present it has to be complete.
        QTest::newRow("pending key without seenAt")
            << QByteArray(R"({"address":"a","boxAddress":"b","addedAt":"2024-05-01T12:00:00.000","pendingKey":{"address":"c","boxAddress":"d"}})");
        QTest::newRow("pending key not an object")
            << QByteArray(R"({"address":"a","boxAddress":"b","addedAt":"2024-05-01T12:00:00.000","pendingKey":"c"})");
        // A wrong type is an error, while a string that is no time, as in readsLenientFields,
        // falls back to addedAt.
        QTest::newRow("numeric updatedAt") << QByteArray(R"({"address":"a","boxAddress":"b","addedAt":"2024-05-01T12:00:00.000","updatedAt":1})");
    }

    void badRecords()
    {
        QFETCH(QByteArray, json);
        QVERIFY_THROWS_EXCEPTION(FormatError, Contact::fromJson(Json::parse(json.toStdString())));
    }

    void ordersByLowerCasedName()
    {
        auto book = bookWith({contact(1, "Борис"), contact(2, "bob"), contact(3, ""), contact(4, "Anna"),
                              contact(5, "alice"), contact(6, "Zoe"), contact(7, "анна")});
        // Lower-casing decides here. By raw code points "Zoe" would come before "alice", and
        // "Борис" before "анна". The empty name sorts first, and Cyrillic follows Latin.
        QCOMPARE(names(book->all()), (QStringList{"", "alice", "Anna", "bob", "Zoe", "анна", "Борис"}));
        QStringList snapshotNames;
        // Held in a variable so that the loop below does not iterate over part of a temporary that
        // is already destroyed.
        const Json snapshot = book->snapshot();
        for (const Json& record : snapshot["contacts"])
            snapshotNames << QString::fromStdString(record["name"].get<std::string>());
        QCOMPARE(snapshotNames, names(book->all()));
    }

    // Listeners hear of a change once it is on disk.
    void changeIsShownOnceWritten()
    {
        auto book = openBook();
        // The starting value contains no key, so the check also fails if the signal does not
        // arrive before upsert has finished.
        QByteArray seenByListener = "unset";
        connect(book.get(), &ContactBook::changed, this, [&] { seenByListener = readAll(_path); });
        await(book->upsert(contact(1, "A")));
        QVERIFY(seenByListener.contains(key(1).toLatin1()));
    }

    // A change that cannot be written fails, and the book keeps what the disk has.
    void failedWriteChangesNothing()
    {
        // The first contact has to be written before the temporary name is blocked below. That
        // name contains the process id, so the directory must be created by the same process that
        // writes.
        auto book = bookWith({contact(1, "A")});
        // The writer's temporary file cannot be created.
        QVERIFY(QDir(_dir.path()).mkdir(QStringLiteral("contacts.json.%1.tmp").arg(QCoreApplication::applicationPid())));
        // Created after the successful setup, so a count of 0 means that neither failed call was
        // announced.
        QSignalSpy changed(book.get(), &ContactBook::changed);
        QVERIFY_THROWS_EXCEPTION(StorageError, await(book->upsert(contact(2, "B"))));
        QVERIFY_THROWS_EXCEPTION(StorageError, await(book->remove(key(1))));
        QCOMPARE(changed.size(), 0);
        QCOMPARE(names(book->all()), QStringList{"A"});
        QVERIFY(book->tombstones().isEmpty());
        // Reading still works while writing is blocked, so a fresh book shows what the disk holds:
        // contact A and no tombstone, the same as in memory.
        QVERIFY(openBook()->snapshot() == book->snapshot());
    }

    // Two books on one file (the application and tarvelo-cli): neither loses the other's change.
    void twoBooksOnOneFileLoseNothing()
    {
        auto first = openBook();
        // Opened while there is no file yet, so this book knows nothing of A when it adds B. Its
        // write has to take in the current file first, or A would be lost.
        auto second = openBook();
        await(first->upsert(contact(1, "A")));
        await(second->upsert(contact(2, "B")));
        // Makes the first book write again. In doing so it picks up B from the disk, which is why
        // its own list then shows both contacts.
        await(first->remove(key(3)));
        QCOMPARE(names(first->all()), (QStringList{"A", "B"}));
        QCOMPARE(names(openBook()->all()), (QStringList{"A", "B"}));
        QCOMPARE(openBook()->tombstones().size(), 1);
    }

    void rapidChangesEndWithTheLastSnapshot()
    {
        auto book = openBook();
        // i % 7 spreads 40 changes over key(0) to key(6), so the same contacts are changed again
        // while earlier writes may still be under way.
        for (int i = 0; i < 40; ++i)
            book->upsert(contact(i % 7, QString::number(i))); // not awaited, on purpose
        // Waiting for the last change alone must be enough: from then on file and memory agree,
        // and no earlier change may overwrite the file with an older state.
        await(book->remove(key(3)));
        QVERIFY(fileJson(_path) == book->snapshot());
    }

    void removeRecordsATombstone()
    {
        auto book = bookWith({contact(1, "A")});
        // Leaves a tombstone even though there is no such contact, so the address counts as
        // removed when snapshots are merged later.
        await(book->remove(key(2))); // not in the book
        await(book->remove(key(1)));
        QVERIFY(!book->byAddress(key(1)));
        const auto stones = book->tombstones();
        QCOMPARE(stones.size(), 2);
        QCOMPARE(stones[0].first, key(2));
        QCOMPARE(openBook()->tombstones().size(), 2);
        // A second removal refreshes the time but keeps the first-recorded order.
        const LocalDateTime first = stones[0].second;
        await(book->remove(key(2)));
        QCOMPARE(book->tombstones()[0].first, key(2));
        // Strictly later, since the second removal stamps its own time. The entry stays in first
        // place, ahead of key(1).
        QVERIFY(book->tombstones()[0].second > first);
    }

    void merge_data()
    {
        QTest::addColumn<int>("incomingShiftUs"); // incoming record's updatedAt - local; 999 = no incoming record
        QTest::addColumn<int>("tombstoneShiftUs"); // incoming tombstone - local updatedAt; 999 = none
        QTest::addColumn<bool>("expectedChanged");
        QTest::addColumn<QString>("expectedName"); // "" = record gone
        // The rows fix how ties are settled: between two records with equal times the local one
        // stays, but a tombstone with the same time as a record removes it.
        QTest::newRow("equal times keep the local record") << 0 << 999 << false << "local";
        QTest::newRow("one microsecond newer wins") << 1 << 999 << true << "incoming";
        QTest::newRow("one microsecond older loses") << -1 << 999 << false << "local";
        QTest::newRow("tombstone at updatedAt removes") << 999 << 0 << true << "";
        QTest::newRow("tombstone after updatedAt removes") << 999 << 1 << true << "";
        // The contact stays, since it was updated after the removal, yet the book has changed: it
        // has taken over a tombstone it did not have.
        QTest::newRow("tombstone one microsecond earlier keeps") << 999 << -1 << true << "local";
        // The incoming record is at t0 + 2 µs and its tombstone at t0 + 1 µs, so the record
        // survives. In the next row both are at t0 + 1 µs and the tie goes to the removal.
        QTest::newRow("newer record outlives its tombstone") << 2 << 1 << true << "incoming";
        QTest::newRow("newer record removed by a later tombstone") << 1 << 1 << true << "";
    }

    void merge()
    {
        QFETCH(int, incomingShiftUs);
        QFETCH(int, tombstoneShiftUs);
        QFETCH(bool, expectedChanged);
        QFETCH(QString, expectedName);
        auto book = bookWith({contact(1, "local"), contact(2, "other")});
        // The added blank keeps the JSON valid but differs from what the book writes, so even a
        // rewrite with equal contents would show up in the comparison below.
        const QByteArray before = readAll(_path) + " "; // any write drops the blank
        writeAll(_path, before);

        Json snapshot = Json::object();
        snapshot["contacts"] = Json::array();
        if (incomingShiftUs != 999) {
            Contact incoming = contact(1, "incoming", t0 + std::chrono::microseconds(incomingShiftUs));
            incoming.pendingKey = PendingKeyChange{key(50), key(51), t0};
            snapshot["contacts"].push_back(incoming.toJson());
        }
        snapshot["contacts"].push_back(contact(2, "other").toJson()); // equal: no change
        snapshot["tombstones"] = Json::object();
        if (tombstoneShiftUs != 999)
            snapshot["tombstones"][key(1).toStdString()] = iso(t0 + std::chrono::microseconds(tombstoneShiftUs));

        QSignalSpy changed(book.get(), &ContactBook::changed);
        QCOMPARE(await(book->merge(snapshot)), expectedChanged);
        // One signal for the whole merge however many entries it changes, and none when nothing
        // changed.
        QCOMPARE(changed.size(), expectedChanged ? 1 : 0);
        QCOMPARE(readAll(_path) != before, expectedChanged);
        const auto record = book->byAddress(key(1));
        // A removed contact gives an empty string here, which compares equal to the "" in the data
        // rows.
        QCOMPARE(record ? record->name : QString(), expectedName);
        if (expectedName == QStringLiteral("incoming"))
            QVERIFY(record->pendingKey); // the newer record wins whole
        QCOMPARE(book->byAddress(key(2))->name, QStringLiteral("other"));
    }

    void mergeKeepsANewerLocalTombstone()
    {
        auto book = openBook();
        await(book->remove(key(1)));
        const LocalDateTime local = book->tombstones()[0].second;
        // Has no "contacts" member at all; merge accepts that as a snapshot without contacts.
        Json snapshot = Json::parse(R"({"tombstones":{}})");
        snapshot["tombstones"][key(1).toStdString()] = iso(local);
        // An unreadable tombstone time is passed over: it neither fails the merge nor counts as a
        // change, unlike a broken contact record, which makes merge throw.
        snapshot["tombstones"][key(2).toStdString()] = "not a time";
        QVERIFY(!await(book->merge(snapshot)));
        // One microsecond older than the local tombstone, so it must not move the removal back in
        // time; one microsecond newer, further down, does replace it.
        snapshot["tombstones"][key(1).toStdString()] = iso(local - 1us);
        QVERIFY(!await(book->merge(snapshot)));
        snapshot["tombstones"][key(1).toStdString()] = iso(local + 1us);
        QVERIFY(await(book->merge(snapshot)));
        // The list has a single entry, so the unreadable tombstone for key(2) was not taken over
        // in any of the three merges.
        QCOMPARE(book->tombstones(), (QList<std::pair<QString, LocalDateTime>>{{key(1), local + 1us}}));
    }

    void oldTombstonesAreForgotten()
    {
        const LocalDateTime now = LocalDateTime::now();
        Json file = Json::parse(R"({"contacts":[],"tombstones":{}})");
        // The two tombstones lie on either side of the age limit: 91 days is forgotten, 89 days is
        // kept. Both are measured from one reading of the clock.
        file["tombstones"][key(1).toStdString()] = iso(now - 91 * 24h);
        file["tombstones"][key(2).toStdString()] = iso(now - 89 * 24h);
        writeAll(_path, QByteArray::fromStdString(file.dump()));
        auto book = openBook();
        QCOMPARE(book->tombstones().size(), 2);
        // Merging an empty snapshot drops the expired tombstone from memory, but that does not
        // count as a change: the result is false and the file keeps both entries.
        QVERIFY(!await(book->merge(Json::object())));
        QCOMPARE(book->tombstones().size(), 1);
        QCOMPARE(book->tombstones()[0].first, key(2));
        QCOMPARE(fileJson(_path)["tombstones"].size(), size_t(2)); // until the next write
        await(book->upsert(contact(3, "C")));
        QCOMPARE(fileJson(_path)["tombstones"].size(), size_t(1));
    }

    void readdedContactSurvivesItsOldTombstone()
    {
        auto elsewhere = bookWith({contact(1, "A")});
        await(elsewhere->remove(key(1)));
        const Json oldSnapshot = elsewhere->snapshot();
        // Dated one second ahead so that it is certainly later than the tombstone from the removal
        // above. With the default t0 the tombstone would win the merge.
        Contact again = contact(1, "A again", LocalDateTime::now() + 1s);
        await(elsewhere->upsert(again));
        QVERIFY(!await(elsewhere->merge(oldSnapshot)));
        QCOMPARE(elsewhere->byAddress(key(1)), again);
    }

    void damagedSnapshotChangesNothing()
    {
        auto book = bookWith({contact(1, "A")});
        const Json before = book->snapshot();
        Json snapshot = Json::parse(R"({"contacts":[{"address":"x"}],"tombstones":{}})");
        snapshot["tombstones"][key(1).toStdString()] = iso(LocalDateTime::now());
        // The valid record goes in front of the broken one, and the tombstone would remove A. If
        // merge applied entries as it read them, B would already be in the book when the error
        // came up.
        snapshot["contacts"].insert(snapshot["contacts"].begin(), contact(2, "B").toJson());
        QSignalSpy changed(book.get(), &ContactBook::changed);
        QVERIFY_THROWS_EXCEPTION(FormatError, await(book->merge(snapshot)));
        QVERIFY(book->snapshot() == before);
        QCOMPARE(changed.size(), 0);
    }

    void markVerified_data()
    {
        QTest::addColumn<QString>("before"); // "" = unverified
        QTest::addColumn<QString>("via");
        QTest::addColumn<QString>("after");
        QTest::addColumn<bool>("refreshed");
        QTest::newRow("code on unverified") << "" << "code" << "code" << true;
        QTest::newRow("qr on code upgrades") << "code" << "qr" << "qr" << true;
        // qr ranks above code. The refused downgrade changes nothing at all: the times stay at t0
        // and no signal is sent.
        QTest::newRow("code never replaces qr") << "qr" << "code" << "qr" << false;
        QTest::newRow("code again refreshes") << "code" << "code" << "code" << true;
        QTest::newRow("qr again refreshes") << "qr" << "qr" << "qr" << true;
    }

    void markVerified()
    {
        QFETCH(QString, before);
        QFETCH(QString, via);
        QFETCH(QString, after);
        QFETCH(bool, refreshed);
        Contact c = contact(1, "A");
        // verifiedAt and verifiedVia are set together; an empty "before" leaves both unset.
        if (!before.isEmpty()) {
            c.verifiedAt = t0;
            c.verifiedVia = before;
        }
        auto book = bookWith({c});
        QSignalSpy changed(book.get(), &ContactBook::changed);
        await(book->markVerified(key(1), via));
        // Must not add a signal: in the refreshed rows the count below would otherwise be 2.
        await(book->markVerified(key(9), via)); // unknown: nothing
        const Contact now = *book->byAddress(key(1));
        QCOMPARE(now.verifiedVia, std::optional<QString>(after));
        // An unset optional compares as less than a time, so this also fails if verifiedAt is
        // missing where a refresh is expected.
        QCOMPARE(now.verifiedAt > t0, refreshed);
        QCOMPARE(now.updatedAt > t0, refreshed);
        QCOMPARE(changed.size(), refreshed ? 1 : 0);
        QCOMPARE(now.name, QStringLiteral("A"));
    }

    void acceptPendingKey_data()
    {
        QTest::addColumn<bool>("newAddress");
        QTest::newRow("another address") << true;
        QTest::newRow("same address, new box key") << false;
    }

    void acceptPendingKey()
    {
        QFETCH(bool, newAddress);
        Contact c = contact(1, "A");
        c.phone = QStringLiteral("+79131234567");
        c.verifiedAt = t0;
        c.verifiedVia = QStringLiteral("qr");
        c.rejectedKey = key(60);
        // contact(1) has key(101) as its box key, so key(70) is a new one in both rows; only the
        // address differs between them.
        c.pendingKey = PendingKeyChange{newAddress ? key(2) : key(1), key(70), t0};
        auto book = bookWith({c});
        QCOMPARE(book->withKeyChanges().size(), 1);
        await(book->acceptPendingKey(key(1)));

        const QString address = newAddress ? key(2) : key(1);
        QCOMPARE(book->all().size(), 1);
        const Contact moved = *book->byAddress(address);
        QCOMPARE(moved.boxAddress, key(70));
        QCOMPARE(moved.name, QStringLiteral("A"));
        QCOMPARE(moved.phone, c.phone);
        QCOMPARE(moved.addedAt, t0);
        // The verification was made for the old key and does not carry over to the new one. The
        // pending and rejected keys are cleared as well.
        QVERIFY(!moved.verifiedAt && !moved.verifiedVia && !moved.pendingKey && !moved.rejectedKey);
        QVERIFY(moved.updatedAt > t0);
        QVERIFY(book->withKeyChanges().isEmpty());
        // Only a changed address leaves a tombstone, for the old one. With the same address a
        // tombstone would be aimed at the contact that was just updated.
        if (newAddress) {
            QVERIFY(!book->byAddress(key(1)));
            QCOMPARE(book->tombstones().size(), 1);
            QCOMPARE(book->tombstones()[0].first, key(1));
        } else {
            QVERIFY(book->tombstones().isEmpty());
        }
        QVERIFY(openBook()->snapshot() == book->snapshot());

        // A snapshot that still holds the record from before the decision (the vault's copy)
        // brings back neither the old keys nor a second contact.
        Json stale = Json::object();
        // c still has updatedAt t0. With a new address the tombstone for key(1) is later and keeps
        // the old record out; with the same address the local record is newer and wins.
        stale["contacts"] = Json::array({c.toJson()});
        stale["tombstones"] = Json::object();
        await(book->merge(stale));
        QCOMPARE(book->all().size(), 1);
        QCOMPARE(book->all()[0].address, address);
        QCOMPARE(book->all()[0].boxAddress, key(70));
    }

    void rejectPendingKey()
    {
        Contact c = contact(1, "A");
        c.verifiedAt = t0;
        c.verifiedVia = QStringLiteral("code");
        c.pendingKey = PendingKeyChange{key(2), key(70), t0};
        auto book = bookWith({c, contact(3, "B")});
        QSignalSpy changed(book.get(), &ContactBook::changed);
        await(book->rejectPendingKey(key(3))); // no pending key: nothing
        // The call for the contact without a pending key sends no signal, so the single one
        // counted at the end belongs to the real rejection.
        QCOMPARE(changed.size(), 0);
        await(book->rejectPendingKey(key(1)));
        const Contact kept = *book->byAddress(key(1));
        QCOMPARE(kept.boxAddress, key(101));
        QCOMPARE(kept.verifiedVia, std::optional<QString>(QStringLiteral("code")));
        QCOMPARE(kept.verifiedAt, std::optional<LocalDateTime>(t0));
        QVERIFY(!kept.pendingKey);
        // Remembers the address of the refused key, key(2), and not its box key key(70). The
        // contact keeps its own keys and its verification.
        QCOMPARE(kept.rejectedKey, std::optional<QString>(key(2)));
        QCOMPARE(changed.size(), 1);
    }

    void copyWithKeepsWhatIsNotGiven()
    {
        Contact c = contact(1, "A");
        c.verifiedAt = t0;
        c.verifiedVia = QStringLiteral("qr");
        const Contact renamed = c.copyWith(QStringLiteral("B"));
        QCOMPARE(renamed.name, QStringLiteral("B"));
        QCOMPARE(renamed.verifiedVia, c.verifiedVia);
        QCOMPARE(renamed.verifiedAt, c.verifiedAt);
        // copyWith stamps the current time even though only the name was given, so the renamed
        // record wins over the old one in a merge.
        QVERIFY(renamed.updatedAt > c.updatedAt);
        // Equality covers updatedAt too: with nothing pending, no new time is stamped.
        QCOMPARE(c.acceptingPendingKey(), c); // nothing pending: unchanged
    }

    void nameOnDisk_data()
    {
        QTest::addColumn<QByteArray>("content"); // empty: no file
        QTest::addColumn<QString>("expected");   // empty: absent
        // The blanks around the name are trimmed on reading, hence the expected "Аня Петрова".
        const QByteArray padded = QByteArray::fromStdString(contact(1, "  Аня Петрова ").toJson().dump());
        const QByteArray blank = QByteArray::fromStdString(contact(1, "   ").toJson().dump());
        const QByteArray other = QByteArray::fromStdString(contact(2, "Боб").toJson().dump());
        const QByteArray second = QByteArray::fromStdString(contact(1, "Second").toJson().dump());
        QTest::newRow("object layout") << "{\"contacts\":[" + other + "," + padded + "]}" << "Аня Петрова";
        QTest::newRow("bare array") << "[" + padded + "]" << "Аня Петрова";
        // The reverse of opening a book, where the later record with the same address wins.
        QTest::newRow("first record wins") << "[" + padded + "," + second + "]" << "Аня Петрова";
        QTest::newRow("blank name") << "[" + blank + "]" << "";
        QTest::newRow("unknown address") << "[" + other + "]" << "";
        // A broken file gives no name and must not throw.
        QTest::newRow("invalid json") << QByteArray("[{") << "";
        QTest::newRow("no file") << QByteArray() << "";
    }

    void nameOnDisk()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        // For the "no file" row nothing is written, and init() has already removed any earlier
        // contacts.json.
        if (!content.isEmpty())
            writeAll(_path, content);
        const auto name = await(contactNameOnDisk(_dir.path(), key(1)));
        QCOMPARE(name.value_or(QString()), expected);
        // Checked separately because value_or hides the difference: a blank name must give no
        // value, not an empty string.
        QCOMPARE(name.has_value(), !expected.isEmpty());
    }
};

// Creates a QCoreApplication without a GUI, which applicationPid and the event loop need. The moc
// include below is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(ContactsTest)
#include "test_contacts.moc"
