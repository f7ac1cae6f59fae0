// The server's store, the same table of cases on both implementations: SQLite (the embedded
// default) and PostgreSQL (a real server of this test's own, started and stopped here). Writes
// that race are started together, so that on PostgreSQL they really are under way at once on
// different connections.
#include "postgres_process.h"
#include "run_task.h"
#include "support.h"

#include "postgres_storage.h"
#include "sqlite_storage.h"

#include <QDateTime>

#include <memory>
#include <vector>

using namespace tarvelo::server;
using namespace testing;

namespace {

// The same letter always gives the same 43-character text, so a test can write a value and name it
// again when it reads it back.
QString key(char c)
{
    return QString(43, QLatin1Char(c));
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Runs every task together and returns their values in order.
template <typename T, typename V = std::conditional_t<std::is_void_v<T>, Done, T>>
std::vector<V> together(std::vector<QCoro::Task<T>> tasks)
{
    // All tasks are launched before any is waited for; waiting inside the first loop would run
    // them one after another and there would be no race. For tasks without a value V is Done, so
    // that they too can be counted in the result.
    std::vector<std::shared_ptr<Outcome<V>>> outcomes;
    for (auto& task : tasks)
        outcomes.push_back(launch(std::move(task)));
    std::vector<V> values;
    for (const auto& outcome : outcomes) {
        // A task that fails or takes longer than 20 seconds is logged and left out. The result is
        // then shorter than the input, which is why callers compare its size before they look at
        // the values.
        if (!finish(outcome, 20000) || !outcome->ok())
            qWarning() << "a store task failed:" << outcome->otherError.c_str();
        if (outcome->ok())
            values.push_back(*outcome->value);
    }
    return values;
}

} // namespace

class StorageTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Declared before the stores, so the database process outlives the connections to it.
    PostgresProcess _postgres;
    std::unique_ptr<SqliteStorage> _sqlite;
    std::unique_ptr<PostgresStorage> _pg;
    // Raised before each test on each backend. Its last three digits end the addresses: in round
    // 7, 1007 gives 007 after 40 equal letters, 43 characters in all.
    int _round = 0;

    // Picks the store by the current global data row, so a test body is written once and never
    // names its backend.
    Storage& store()
    {
        QFETCH_GLOBAL(QString, backend);
        if (backend == QLatin1String("postgres"))
            return *_pg;
        return *_sqlite;
    }
    // Addresses of their own for each test and backend, so that cases do not meet.
    QString address(char c) { return key(c).left(40) + QString::number(1000 + _round).right(3); }

private slots:
    // Runs once for both backends, so both stores are open before the first case. A PostgreSQL
    // that can't be started ends the run with its reason as the message.
    void initTestCase()
    {
        QString why;
        QVERIFY2(_postgres.start(&why), qPrintable(why));
        _sqlite = std::make_unique<SqliteStorage>(_dir.filePath(QStringLiteral("tarvelo.db")));
        _pg = std::make_unique<PostgresStorage>(_postgres.createDatabase(QStringLiteral("store")));
    }

    // Rows added here are global: Qt Test runs every test function of the class once for each of
    // them.
    void initTestCase_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
        QTest::newRow("postgres") << QStringLiteral("postgres");
    }

    void init() { ++_round; }

    // The store closes its connections before the database process is stopped.
    void cleanupTestCase()
    {
        _pg.reset();
        _postgres.stop();
    }

    void nonceIsUsableOnceUntilItExpires()
    {
        auto& s = store();
        // One time is taken for the whole test, so that the expiry times and the purge are
        // measured against the same moment.
        const auto now = nowMs();
        const auto fresh = QStringLiteral("fresh-%1").arg(_round);
        const auto old = QStringLiteral("old-%1").arg(_round);
        QVERIFY(run(s.consumeNonce(fresh, now + 60000)));
        QVERIFY(!run(s.consumeNonce(fresh, now + 60000)));
        // Already expired and still accepted: consuming only asks whether the nonce was seen.
        // Expiry decides when purge may forget it, so after the purge the old nonce is accepted
        // again and the fresh one is still refused.
        QVERIFY(run(s.consumeNonce(old, now - 1)));
        run(s.purge(now));
        QVERIFY(!run(s.consumeNonce(fresh, now + 60000)));
        QVERIFY(run(s.consumeNonce(old, now + 60000))); // its record went with the purge
    }

    void raceForOneNonceHasOneWinner()
    {
        auto& s = store();
        const auto nonce = QStringLiteral("raced-%1").arg(_round);
        std::vector<QCoro::Task<bool>> tasks;
        // Eight attempts with one nonce are started together. The size is checked first, so a task
        // that failed can't pass for one that merely lost.
        for (int i = 0; i < 8; ++i)
            tasks.push_back(s.consumeNonce(nonce, nowMs() + 60000));
        const auto won = together(std::move(tasks));
        QCOMPARE(won.size(), size_t(8));
        QCOMPARE(std::count(won.begin(), won.end(), true), 1);
    }

    void vaultWritesFollowTheVersion()
    {
        auto& s = store();
        const auto a = address('v');
        // A row gives the version the writer expects, the blob it offers, whether the write is
        // accepted and what is stored afterwards. The rows run in order on one address, so each
        // depends on those before it.
        struct Step {
            qint64 expected;
            const char* blob;
            bool stored;
            qint64 versionAfter;
            const char* blobAfter;
        };
        const Step steps[] = {
            {3, "never", false, 0, nullptr}, // nothing stored is version 0
            {0, "first", true, 1, "first"},
            {0, "again", false, 1, "first"},
            {1, "second", true, 2, "second"},
            {1, "stale", false, 2, "second"},
            {7, "ahead", false, 2, "second"},
        };
        // A write is accepted only if the expected version equals the stored one, and it then adds
        // one. With version 1 stored, expecting 0 is refused and expecting 1 gives 2; after that 1
        // is too old and 7 too new.
        for (const auto& step : steps) {
            const auto blob = QString::fromLatin1(step.blob);
            const auto write = run(s.putVault(a, step.expected, blob));
            QCOMPARE(write.stored, step.stored);
            // The result describes the stored state even when the write was refused, so the loser
            // learns the current version and blob without a second read.
            QCOMPARE(write.current.version, step.versionAfter);
            QCOMPARE(write.current.blob.has_value(), step.blobAfter != nullptr);
            if (step.blobAfter)
                QCOMPARE(*write.current.blob, QString::fromLatin1(step.blobAfter));
            const auto read = run(s.vault(a));
            QCOMPARE(read.version, step.versionAfter);
        }
    }

    void raceForOneVaultVersionHasOneWinner()
    {
        auto& s = store();
        const auto a = address('r');
        // The second round builds on the first: the winner on base 0 leaves version 1, which is
        // the base of the next race.
        for (const qint64 base : {qint64(0), qint64(1)}) {
            // putVault takes the blob by reference, so the strings are built first, in a vector
            // that no longer grows and that outlives the tasks.
            std::vector<QString> blobs;
            for (int i = 0; i < 8; ++i)
                blobs.push_back(QStringLiteral("blob-%1-%2").arg(base).arg(i));
            std::vector<QCoro::Task<VaultWrite>> tasks;
            for (const auto& blob : blobs)
                tasks.push_back(s.putVault(a, base, blob));
            const auto writes = together(std::move(tasks));
            QCOMPARE(writes.size(), size_t(8));
            QCOMPARE(std::count_if(writes.begin(), writes.end(), [](const VaultWrite& w) { return w.stored; }), 1);
            const auto stored = run(s.vault(a));
            // Eight writers raise the version by one, not by eight, and the losers report that
            // same version.
            QCOMPARE(stored.version, base + 1);
            for (const auto& write : writes)
                QCOMPARE(write.current.version, base + 1);
        }
    }

    void identityKeepsItsLastBoxAddress()
    {
        auto& s = store();
        const auto a = address('i');
        // An identity that was never remembered has no address at all. After that the second call
        // must replace the first value and not add to it.
        QVERIFY(!run(s.boxAddressOf(a)));
        run(s.rememberIdentity(a, key('1')));
        run(s.rememberIdentity(a, key('2')));
        QCOMPARE(run(s.boxAddressOf(a)), std::optional<QString>(key('2')));
    }

    void numberBelongsToOneIdentityAndOneNumberToEach()
    {
        auto& s = store();
        const auto a = address('a');
        const auto b = address('b');
        // The round is part of both numbers, so a binding left by one backend's run can't be met
        // in another.
        const auto p1 = QStringLiteral("+7913%1").arg(1000000 + _round);
        const auto p2 = QStringLiteral("+7914%1").arg(1000000 + _round);
        // Traced: p1 goes to a; p2 to a frees p1; p2 to b leaves a without a number; unbinding b
        // frees p2. Each step is read from both sides, by identity and by number, as the two must
        // never disagree.
        run(s.bindPhone(p1, a));
        QCOMPARE(run(s.phoneOf(a)), std::optional<QString>(p1));
        QCOMPARE(run(s.ownerOfPhone(p1)), std::optional<QString>(a));
        run(s.bindPhone(p2, a)); // a new number replaces the identity's old one
        QVERIFY(!run(s.ownerOfPhone(p1)));
        run(s.bindPhone(p2, b)); // the number moves to its new owner
        QVERIFY(!run(s.phoneOf(a)));
        QCOMPARE(run(s.ownerOfPhone(p2)), std::optional<QString>(b));
        run(s.unbindPhone(b));
        QVERIFY(!run(s.phoneOf(b)));
        QVERIFY(!run(s.ownerOfPhone(p2)));
    }

    void pendingCodeKeepsItsBytesAndExpires()
    {
        auto& s = store();
        const auto a = address('c');
        const auto phone = QStringLiteral("+79130000001");
        // The length is given explicitly because the first byte is zero, and a constructor that
        // looks for the end of the text would produce an empty array. Zero bytes and bytes above
        // 0x7f would be cut or changed by a store that treats them as text.
        const QByteArray salt("\x00\xff\x10 salt\x00", 10);
        const QByteArray hash(32, '\x80');
        const auto now = nowMs();
        run(s.putPendingCode(a, phone, PendingCode{salt, hash, now + 60000, 5}));
        auto code = run(s.pendingCode(a, phone));
        QVERIFY(code);
        QCOMPARE(code->salt, salt);
        QCOMPARE(code->hash, hash);
        QCOMPARE(code->expiresAtMs, now + 60000);
        QCOMPARE(code->attemptsLeft, 5);
        // Writing again for the same address and number replaces the record, here with one attempt
        // fewer.
        run(s.putPendingCode(a, phone, PendingCode{salt, hash, now + 60000, 4}));
        QCOMPARE(run(s.pendingCode(a, phone))->attemptsLeft, 4);
        QVERIFY(!run(s.pendingCode(a, QStringLiteral("+79130000002"))));
        // Expired a millisecond before the purge, so the purge removes it. The next record is
        // still valid and disappears only because it is dropped by name.
        run(s.putPendingCode(a, phone, PendingCode{salt, hash, now - 1, 4}));
        run(s.purge(now));
        QVERIFY(!run(s.pendingCode(a, phone)));
        run(s.putPendingCode(a, phone, PendingCode{salt, hash, now + 60000, 5}));
        run(s.dropPendingCode(a, phone));
        QVERIFY(!run(s.pendingCode(a, phone)));
    }

    void codeCountersCountPerKeyAndDay()
    {
        auto& s = store();
        const auto k = QStringLiteral("phone:+7913%1").arg(_round);
        const auto now = nowMs();
        // Whole days since the epoch in UTC, as a day has 86400000 ms. For example, 1700000000000
        // gives day 19675.
        const auto today = now / 86400000;
        QCOMPARE(run(s.codesSent(k, today)), 0);
        QVERIFY(!run(s.lastCodeSentAtMs(k)));
        run(s.countCodeSent(k, today - 5, now - 5 * 86400000));
        // The three calls carry the times now, now + 1 and now + 2 and may finish in any order.
        // The last sending time must still be the latest of them, not the one written last.
        std::vector<QCoro::Task<>> counts;
        for (int i = 0; i < 3; ++i)
            counts.push_back(s.countCodeSent(k, today, now + i));
        QCOMPARE(together(std::move(counts)).size(), size_t(3)); // at once: none may be lost
        QCOMPARE(run(s.codesSent(k, today)), 3);
        QCOMPARE(run(s.codesSent(k, today - 5)), 1);
        QCOMPARE(run(s.lastCodeSentAtMs(k)), std::optional<qint64>(now + 2));
        // The purge drops the count from five days ago and keeps today's, so old days don't pile
        // up while the daily count stays intact.
        run(s.purge(now));
        QCOMPARE(run(s.codesSent(k, today - 5)), 0);
        QCOMPARE(run(s.codesSent(k, today)), 3);
    }

    void pushTokenBelongsToItsLastDevice()
    {
        auto& s = store();
        const auto a = address('p');
        const auto b = address('q');
        const auto t1 = QStringLiteral("token-1-%1").arg(_round);
        const auto t2 = QStringLiteral("token-2-%1").arg(_round);
        const auto t3 = QStringLiteral("token-3-%1").arg(_round);
        run(s.putPushToken(a, {QStringLiteral("android"), t1}, std::nullopt));
        run(s.putPushToken(a, {QStringLiteral("android"), t3}, std::nullopt)); // another device
        // The last argument names the token being replaced. The identity had t1 and t3; t2 takes
        // the place of t1 and t3 is untouched, which leaves t2 and t3.
        run(s.putPushToken(a, {QStringLiteral("android"), t2}, t1));           // the first device's new token
        auto targets = run(s.pushTargets(a));
        QStringList tokens;
        for (const auto& target : targets)
            tokens << target.token;
        // Sorted because the test doesn't rely on the order in which the store lists the targets.
        tokens.sort();
        QCOMPARE(tokens, (QStringList{t2, t3}));
        // Registering t3 for b takes it away from a, which keeps only t2. Otherwise one device
        // would get the notifications of both identities.
        run(s.putPushToken(b, {QStringLiteral("android"), t3}, std::nullopt)); // the device changed hands
        QCOMPARE(run(s.pushTargets(a)).size(), 1);
        QCOMPARE(run(s.pushTargets(b)).at(0).token, t3);
    }
};

// The schema on PostgreSQL: created once, kept by later starts, and a newer one is refused.
class PostgresSchemaTest : public QObject {
    Q_OBJECT

    PostgresProcess _postgres;

private slots:
    void initTestCase()
    {
        QString why;
        QVERIFY2(_postgres.start(&why), qPrintable(why));
    }

    void laterStartsKeepTheDataAndNewerSchemasAreRefused()
    {
        // The same database is opened several times in this test, each time as a new start of a
        // node would do it.
        const auto url = _postgres.createDatabase(QStringLiteral("schema"));
        {
            // The inner block closes this store before the next ones open, so the value found
            // later was read from the database.
            PostgresStorage first(url);
            run(first.rememberIdentity(key('s'), key('t')));
        }
        {
            // Several nodes starting at once all find one schema.
            std::vector<std::unique_ptr<PostgresStorage>> nodes;
            // All three stay open together, and the last one must find the data the first start
            // wrote. Setting up the schema again may not clear it.
            for (int i = 0; i < 3; ++i)
                nodes.push_back(std::make_unique<PostgresStorage>(url));
            QCOMPARE(run(nodes.back()->boxAddressOf(key('s'))), std::optional<QString>(key('t')));
        }
        // Puts the stored version one above the one this code knows, as a newer server would have
        // left it. The constructor must then throw and not work on tables it doesn't know.
        QVERIFY(_postgres.exec(QStringLiteral("schema"), QStringLiteral("UPDATE schema_version SET version = %1")
                                                               .arg(PostgresStorage::schemaVersion() + 1)));
        QVERIFY_THROWS_EXCEPTION(StoreError, PostgresStorage{url});
    }

    void unreachableDatabaseIsAStoreError()
    {
        // The process is running, but only the address is built and no such database is created,
        // so connecting fails in the constructor and must surface as a StoreError.
        QVERIFY_THROWS_EXCEPTION(StoreError, PostgresStorage{_postgres.url(QStringLiteral("no-such-database"))});
    }
};

// Written by hand because the file has two test classes and the usual Qt Test macro runs one. The
// application object comes first, as the event loop the tests wait on needs it.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The results are combined with OR, so a failure in either class gives a nonzero exit status,
    // even if the other one passes.
    int status = 0;
    {
        // Each class lives in its own block and is destroyed, along with its database process,
        // before the next one starts its own.
        StorageTest storage;
        status |= QTest::qExec(&storage, argc, argv);
    }
    {
        PostgresSchemaTest schema;
        status |= QTest::qExec(&schema, argc, argv);
    }
    return status;
}

#include "test_storage.moc"
