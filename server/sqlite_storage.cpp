/*
 * Keeps the server's lasting state in SQLite tables over one connection that each object opens and
 * owns. Every statement passes through run(), which prepares, binds and executes it and turns a
 * failure into StoreError. Operations whose steps must hold together put them inside a
 * Transaction, which undoes them unless commit() is reached. The constructor restricts the file,
 * opens it, sets the journal mode and creates the tables, in that order, before any operation can
 * run. Expiry times are only stored and returned here; purge() is the one place that acts on them.
 */
#include "sqlite_storage.h"

#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

namespace tarvelo::server {

namespace {

// Runs one statement with bound values (never text pasted into SQL); throws StoreError.
QSqlQuery run(QSqlDatabase& db, const QString& sql, const QVariantList& values = {})
{
    QSqlQuery query(db);
    if (!query.prepare(sql))
        throw StoreError(("store: " + query.lastError().text()).toStdString());
    // Values bind by position, so the list must follow the order of the question marks in the SQL.
    for (const auto& value : values)
        query.addBindValue(value);
    if (!query.exec())
        throw StoreError(("store: " + query.lastError().text()).toStdString());
    // The query comes back executed but standing before its first row, so readers must call next()
    // before value().
    return query;
}

// Scope guard for a transaction: an exception thrown by run() between begin and commit() leaves
// through the destructor, which rolls back the statements already done.
class Transaction {
public:
    explicit Transaction(QSqlDatabase& db) : _db(db)
    {
        // Throwing here means the destructor never runs, so no rollback is sent for a transaction
        // that did not begin.
        if (!_db.transaction())
            throw StoreError("store: cannot begin a transaction");
    }
    void commit()
    {
        if (!_db.commit())
            throw StoreError("store: cannot commit");
        // Set only after a successful commit. When the commit fails, the destructor still rolls
        // back and the connection is not left inside an open transaction.
        _done = true;
    }
    ~Transaction()
    {
        if (!_done)
            _db.rollback();
    }

private:
    QSqlDatabase& _db;
    bool _done = false;
};

// The database and its journal files are the owner's only, whatever the umask: SQLite
// gives the journal files the mode of the database file.
void restrictToOwner(const QString& path)
{
    constexpr auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    QFile file(path);
    // A missing file is created empty with the narrow mode before SQLite opens it, so it never
    // exists with wider permissions. SQLite accepts an empty file as a new database.
    if (!file.exists() && !file.open(QIODevice::WriteOnly | QIODevice::NewOnly, ownerOnly))
        throw StoreError(("cannot create the database " + path + ": " + file.errorString()).toStdString());
    file.close();
    // Also covers files left by an earlier run; the two journal files may be absent, which is
    // fine.
    for (const auto& name : {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm")})
        if (QFile::exists(name) && !QFile::setPermissions(name, ownerOnly))
            throw StoreError(("cannot restrict the permissions of " + name).toStdString());
}

} // namespace

// Qt keeps connections in a process-wide registry by name, and adding a name again replaces the
// earlier connection. A random suffix lets several stores live side by side.
SqliteStorage::SqliteStorage(const QString& path)
    : _connection(QStringLiteral("tarvelo-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    // SQLite's in-memory database has no file, so there is nothing to create or restrict.
    if (path != QLatin1String(":memory:"))
        restrictToOwner(path);
    _db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _connection);
    _db.setDatabaseName(path);
    // Waits up to 5000 ms for another connection's lock before a statement fails. Connect options
    // take effect only when set before open().
    _db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!_db.open())
        throw StoreError(("cannot open the database " + path + ": " + _db.lastError().text()).toStdString());
    run(_db, QStringLiteral("PRAGMA journal_mode=WAL"));
    // With the WAL journal this level can lose the latest commits on a power failure but does not
    // corrupt the database.
    run(_db, QStringLiteral("PRAGMA synchronous=NORMAL"));
    // Runs at every start. Existing tables stay as they are, so editing a column here does not
    // change a database that already has the table. In phones, the primary key and UNIQUE together
    // allow one number per identity and one identity per number.
    const char* schema[] = {
        "CREATE TABLE IF NOT EXISTS identities (address TEXT PRIMARY KEY, box TEXT NOT NULL, seen_ms INTEGER NOT NULL)",
        "CREATE TABLE IF NOT EXISTS nonces (nonce TEXT PRIMARY KEY, expires_ms INTEGER NOT NULL)",
        "CREATE TABLE IF NOT EXISTS vaults (address TEXT PRIMARY KEY, version INTEGER NOT NULL, blob TEXT NOT NULL)",
        "CREATE TABLE IF NOT EXISTS phones (phone TEXT PRIMARY KEY, address TEXT NOT NULL UNIQUE)",
        "CREATE TABLE IF NOT EXISTS codes (address TEXT NOT NULL, phone TEXT NOT NULL, salt BLOB NOT NULL,"
        " hash BLOB NOT NULL, expires_ms INTEGER NOT NULL, attempts_left INTEGER NOT NULL,"
        " PRIMARY KEY (address, phone))",
        "CREATE TABLE IF NOT EXISTS code_counts (key TEXT NOT NULL, day INTEGER NOT NULL, count INTEGER NOT NULL,"
        " last_ms INTEGER NOT NULL, PRIMARY KEY (key, day))",
        "CREATE TABLE IF NOT EXISTS push_tokens (token TEXT PRIMARY KEY, address TEXT NOT NULL,"
        " platform TEXT NOT NULL, updated_ms INTEGER NOT NULL)",
        "CREATE INDEX IF NOT EXISTS push_tokens_address ON push_tokens (address)",
    };
    for (const char* statement : schema)
        run(_db, QString::fromLatin1(statement));
}

SqliteStorage::~SqliteStorage()
{
    _db.close();
    // The member must let go of the connection before removeDatabase(), or Qt warns that it is
    // still in use.
    _db = QSqlDatabase();
    QSqlDatabase::removeDatabase(_connection);
}

QCoro::Task<> SqliteStorage::rememberIdentity(const QString& address, const QString& boxAddress)
{
    // strftime('%s') counts whole seconds, so seen_ms is always a multiple of 1000.
    run(_db, QStringLiteral("INSERT INTO identities (address, box, seen_ms) VALUES (?, ?, strftime('%s','now')*1000)"
                            " ON CONFLICT(address) DO UPDATE SET box = excluded.box, seen_ms = excluded.seen_ms"),
        {address, boxAddress});
    co_return;
}

QCoro::Task<std::optional<QString>> SqliteStorage::boxAddressOf(const QString& address)
{
    auto query = run(_db, QStringLiteral("SELECT box FROM identities WHERE address = ?"), {address});
    if (!query.next())
        co_return std::nullopt;
    co_return query.value(0).toString();
}

QCoro::Task<bool> SqliteStorage::consumeNonce(const QString& nonce, qint64 expiresAtMs)
{
    auto query = run(_db, QStringLiteral("INSERT OR IGNORE INTO nonces (nonce, expires_ms) VALUES (?, ?)"),
                     {nonce, expiresAtMs});
    // The primary key decides: a first insert affects one row, a repeat is ignored and affects
    // none. Check and record are one statement, so two callers cannot both get true. Once purge()
    // has deleted a nonce it counts as new again, so its expiry must cover the time it could be
    // accepted.
    co_return query.numRowsAffected() == 1;
}

QCoro::Task<VaultEntry> SqliteStorage::vault(const QString& address)
{
    co_return _vault(address);
}

// Plain function so that putVault() can read inside its own transaction. A missing row gives
// version 0, which is what a first write must expect.
VaultEntry SqliteStorage::_vault(const QString& address)
{
    auto query = run(_db, QStringLiteral("SELECT version, blob FROM vaults WHERE address = ?"), {address});
    if (!query.next())
        return {};
    return {query.value(0).toLongLong(), query.value(1).toString()};
}

QCoro::Task<VaultWrite> SqliteStorage::putVault(const QString& address, qint64 expected, const QString& blob)
{
    Transaction transaction(_db);
    VaultWrite write{false, _vault(address)};
    // With version 3 stored, a writer expecting 3 stores version 4. A second writer still
    // expecting 3 gets stored = false together with version 4 and its blob, enough to merge and
    // try again.
    if (write.current.version == expected) {
        run(_db, QStringLiteral("INSERT INTO vaults (address, version, blob) VALUES (?, ?, ?)"
                                " ON CONFLICT(address) DO UPDATE SET version = excluded.version, blob = excluded.blob"),
            {address, expected + 1, blob});
        write = {true, {expected + 1, blob}};
    }
    transaction.commit();
    co_return write;
}

QCoro::Task<std::optional<QString>> SqliteStorage::phoneOf(const QString& address)
{
    auto query = run(_db, QStringLiteral("SELECT phone FROM phones WHERE address = ?"), {address});
    if (!query.next())
        co_return std::nullopt;
    co_return query.value(0).toString();
}

QCoro::Task<std::optional<QString>> SqliteStorage::ownerOfPhone(const QString& phone)
{
    auto query = run(_db, QStringLiteral("SELECT address FROM phones WHERE phone = ?"), {phone});
    if (!query.next())
        co_return std::nullopt;
    co_return query.value(0).toString();
}

QCoro::Task<> SqliteStorage::bindPhone(const QString& phone, const QString& address)
{
    Transaction transaction(_db);
    // Up to two rows go, or the insert would break a uniqueness rule. If A holds 1 and B holds 2,
    // binding 2 to A removes both rows and leaves B without a number.
    run(_db, QStringLiteral("DELETE FROM phones WHERE phone = ? OR address = ?"), {phone, address});
    run(_db, QStringLiteral("INSERT INTO phones (phone, address) VALUES (?, ?)"), {phone, address});
    transaction.commit();
    co_return;
}

QCoro::Task<> SqliteStorage::unbindPhone(const QString& address)
{
    run(_db, QStringLiteral("DELETE FROM phones WHERE address = ?"), {address});
    co_return;
}

QCoro::Task<std::optional<PendingCode>> SqliteStorage::pendingCode(const QString& address, const QString& phone)
{
    // An expired or used-up code is returned like any other; the caller has to check expiresAtMs
    // and attemptsLeft.
    auto query = run(_db, QStringLiteral("SELECT salt, hash, expires_ms, attempts_left FROM codes"
                                         " WHERE address = ? AND phone = ?"),
                     {address, phone});
    if (!query.next())
        co_return std::nullopt;
    co_return PendingCode{query.value(0).toByteArray(), query.value(1).toByteArray(), query.value(2).toLongLong(),
                       query.value(3).toInt()};
}

QCoro::Task<> SqliteStorage::putPendingCode(const QString& address, const QString& phone, const PendingCode& code)
{
    // One row per address and number: a new code replaces the salt, hash, expiry and attempts of
    // the earlier one together.
    run(_db, QStringLiteral("INSERT OR REPLACE INTO codes (address, phone, salt, hash, expires_ms, attempts_left)"
                            " VALUES (?, ?, ?, ?, ?, ?)"),
        {address, phone, code.salt, code.hash, code.expiresAtMs, code.attemptsLeft});
    co_return;
}

QCoro::Task<> SqliteStorage::dropPendingCode(const QString& address, const QString& phone)
{
    run(_db, QStringLiteral("DELETE FROM codes WHERE address = ? AND phone = ?"), {address, phone});
    co_return;
}

QCoro::Task<int> SqliteStorage::codesSent(const QString& key, qint64 day)
{
    auto query = run(_db, QStringLiteral("SELECT count FROM code_counts WHERE key = ? AND day = ?"), {key, day});
    co_return query.next() ? query.value(0).toInt() : 0;
}

QCoro::Task<std::optional<qint64>> SqliteStorage::lastCodeSentAtMs(const QString& key)
{
    auto query = run(_db, QStringLiteral("SELECT MAX(last_ms) FROM code_counts WHERE key = ?"), {key});
    // MAX yields one row even when nothing matches, holding NULL, so isNull() is what detects a
    // key without records. Without it the answer would be 0 instead of nullopt.
    if (!query.next() || query.value(0).isNull())
        co_return std::nullopt;
    co_return query.value(0).toLongLong();
}

QCoro::Task<> SqliteStorage::countCodeSent(const QString& key, qint64 day, qint64 nowMs)
{
    // The first message of a day inserts count 1, and later ones for the same key and day raise it
    // to 2, 3 and so on.
    run(_db, QStringLiteral("INSERT INTO code_counts (key, day, count, last_ms) VALUES (?, ?, 1, ?)"
                            " ON CONFLICT(key, day) DO UPDATE SET count = count + 1, last_ms = excluded.last_ms"),
        {key, day, nowMs});
    co_return;
}

QCoro::Task<> SqliteStorage::putPushToken(const QString& address, const PushTarget& target,
                                 const std::optional<QString>& replacing)
{
    Transaction transaction(_db);
    // The address condition spares a token that has since moved to another identity.
    if (replacing && *replacing != target.token)
        run(_db, QStringLiteral("DELETE FROM push_tokens WHERE token = ? AND address = ?"), {*replacing, address});
    // A token already known moves to this address, so the identity that held it before is no
    // longer reached through it.
    run(_db, QStringLiteral("INSERT INTO push_tokens (token, address, platform, updated_ms)"
                            " VALUES (?, ?, ?, strftime('%s','now')*1000) ON CONFLICT(token) DO UPDATE SET"
                            " address = excluded.address, platform = excluded.platform, updated_ms = excluded.updated_ms"),
        {target.token, address, target.platform});
    transaction.commit();
    co_return;
}

QCoro::Task<QList<PushTarget>> SqliteStorage::pushTargets(const QString& address)
{
    auto query = run(_db, QStringLiteral("SELECT platform, token FROM push_tokens WHERE address = ?"), {address});
    QList<PushTarget> targets;
    while (query.next())
        targets.append({query.value(0).toString(), query.value(1).toString()});
    co_return targets;
}

QCoro::Task<> SqliteStorage::purge(qint64 nowMs)
{
    run(_db, QStringLiteral("DELETE FROM nonces WHERE expires_ms < ?"), {nowMs});
    run(_db, QStringLiteral("DELETE FROM codes WHERE expires_ms < ?"), {nowMs});
    // Days are whole days since 1970. For nowMs 1728000000000 the day is 20000, so rows before
    // 19998 go and today and the two days before it stay.
    run(_db, QStringLiteral("DELETE FROM code_counts WHERE day < ?"), {nowMs / 86400000 - 2});
    co_return;
}

} // namespace tarvelo::server
