/*
 * Stores the server's data in PostgreSQL through a fixed pool of non-blocking libpq connections,
 * driven by coroutines on the Qt event loop. A public method builds a PgStatement and passes it to
 * _run, or to _transaction when several statements must take effect together. Both take a
 * connection with _acquire, wrap it in a PgLease and await PgConnection::exec; the lease gives the
 * connection back even when a statement throws. The constructor connects and migrates the schema
 * with blocking calls before any of this starts. Rules that must hold between nodes are left to
 * single SQL statements and table keys, not to state in memory.
 */
#include "postgres_storage.h"

#include "async/next_emission.h"
#include "core/time.h"

#include <QSocketNotifier>

#include <libpq-fe.h>

namespace tarvelo::server {

namespace {

// Serialises the schema check of nodes that start at the same moment.
constexpr qint64 migrationLockKey = 0x7461727665;

// Each entry brings the schema from its index to index + 1; never edit one that has shipped.
const std::vector<std::vector<const char*>> migrations = {
    {
        "CREATE TABLE identities (address TEXT PRIMARY KEY, box TEXT NOT NULL, seen_ms BIGINT NOT NULL)",
        "CREATE TABLE nonces (nonce TEXT PRIMARY KEY, expires_ms BIGINT NOT NULL)",
        "CREATE INDEX nonces_expiry ON nonces (expires_ms)",
        "CREATE TABLE vaults (address TEXT PRIMARY KEY, version BIGINT NOT NULL, blob TEXT NOT NULL)",
        "CREATE TABLE phones (phone TEXT PRIMARY KEY, address TEXT NOT NULL UNIQUE)",
        "CREATE TABLE codes (address TEXT NOT NULL, phone TEXT NOT NULL, salt BYTEA NOT NULL, hash BYTEA NOT NULL,"
        " expires_ms BIGINT NOT NULL, attempts_left INTEGER NOT NULL, PRIMARY KEY (address, phone))",
        "CREATE INDEX codes_expiry ON codes (expires_ms)",
        "CREATE TABLE code_counts (key TEXT NOT NULL, day BIGINT NOT NULL, count INTEGER NOT NULL,"
        " last_ms BIGINT NOT NULL, PRIMARY KEY (key, day))",
        "CREATE TABLE push_tokens (token TEXT PRIMARY KEY, address TEXT NOT NULL, platform TEXT NOT NULL,"
        " updated_ms BIGINT NOT NULL)",
        "CREATE INDEX push_tokens_address ON push_tokens (address)",
    },
};

} // namespace

// One bound value: text, or bytes sent in binary form. Values never become part of the SQL.
struct PgParam {
    // Must outlive the send: _arrays passes on pointers into these bytes, not copies.
    QByteArray value;
    bool binary = false;
};
using Param = PgParam;

namespace {

Param param(const QString& text)
{
    return {text.toUtf8()};
}
// Numbers travel as decimal text; no parameter types are sent, so the server infers them from the
// column or expression.
Param param(qint64 number)
{
    return {QByteArray::number(number)};
}
Param param(int number)
{
    return {QByteArray::number(number)};
}
// The argument's type picks the format: a QByteArray goes out as raw bytes for a bytea column, a
// QString as UTF-8 text. Passing text as a QByteArray would therefore change how the server reads
// it.
Param param(const QByteArray& bytes)
{
    return {bytes, true};
}

QString errorOf(PGconn* connection)
{
    return QString::fromUtf8(PQerrorMessage(connection)).trimmed();
}

} // namespace

// The rows of one statement (text form).
class PgResult {
public:
    // Holds no result: rows() and affected() then give 0, but the cell accessors below need a real
    // result and a row within rows().
    PgResult() = default;
    explicit PgResult(PGresult* result) : _result(result, &PQclear) {}

    int rows() const { return _result ? PQntuples(_result.get()) : 0; }
    // The server reports the count as text, "1" for one inserted row. Statements without a count
    // give an empty text, which reads as 0.
    int affected() const { return _result ? QByteArray(PQcmdTuples(_result.get())).toInt() : 0; }
    PGresult* raw() const { return _result.get(); }
    // The way to tell NULL from an empty value: for NULL, text() gives "" and integer() gives 0.
    bool isNull(int row, int column) const { return PQgetisnull(_result.get(), row, column) != 0; }
    QString text(int row, int column) const { return QString::fromUtf8(PQgetvalue(_result.get(), row, column)); }
    qint64 integer(int row, int column) const { return QByteArray(PQgetvalue(_result.get(), row, column)).toLongLong(); }
    // A bytea column: "\x" and hex digits in text form.
    QByteArray bytes(int row, int column) const
    {
        // Skips the two characters "\x": the text \x0aff becomes the two bytes 0a and ff.
        return QByteArray::fromHex(QByteArray(PQgetvalue(_result.get(), row, column)).mid(2));
    }

private:
    // Shared, so copies of a PgResult are cheap and PQclear runs once, with the last of them.
    std::shared_ptr<PGresult> _result;
};

// One libpq connection in non-blocking mode; one statement at a time.
class PgConnection : public QObject {
    Q_OBJECT

public:
    explicit PgConnection(const QByteArray& info) : _connection(PQconnectdb(info.constData()))
    {
        if (PQstatus(_connection) != CONNECTION_OK) {
            // The message belongs to the connection, so it is copied before PQfinish. The
            // destructor does not run for a constructor that throws, hence the explicit PQfinish.
            const auto why = errorOf(_connection);
            PQfinish(_connection);
            throw StoreError(("cannot connect to PostgreSQL: " + why).toStdString());
        }
        _watch();
    }
    ~PgConnection() override
    {
        // The notifiers go first, as PQfinish closes the socket they watch.
        _readable.reset();
        _writable.reset();
        PQfinish(_connection);
    }

    // Blocking, for start-up only.
    PgResult execNow(const char* sql, const std::vector<Param>& params = {})
    {
        std::vector<const char*> values;
        std::vector<int> lengths, formats;
        _arrays(params, values, lengths, formats);
        // PQexecParams waits for the answer even on a non-blocking connection. That also lets
        // ~PgLease use this function for its ROLLBACK, since a destructor cannot co_await.
        PgResult result(PQexecParams(_connection, sql, int(params.size()), nullptr, values.data(), lengths.data(),
                                     formats.data(), 0));
        // A null result, as when memory runs out, reads as a fatal error here and so throws too.
        const auto status = PQresultStatus(result.raw());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            throw StoreError(("store: " + QString::fromUtf8(PQresultErrorMessage(result.raw())).trimmed()).toStdString());
        return result;
    }

    // The statement stays with the caller until the task has finished.
    QCoro::Task<PgResult> exec(const PgStatement& statement)
    {
        const auto& [sql, bound] = statement;
        if (PQstatus(_connection) != CONNECTION_OK) {
            // The database restarted or the link broke: one new attempt (blocking, rare).
            _readable.reset();
            _writable.reset();
            // PQreset opens a new socket, so the notifiers of the old one are removed before it
            // and _watch makes new ones after it. If the reset fails they stay unset, and the next
            // exec tries the reset again before it needs them.
            PQreset(_connection);
            if (PQstatus(_connection) != CONNECTION_OK)
                throw StoreError(("store: PostgreSQL is unreachable: " + errorOf(_connection)).toStdString());
            _watch();
        }
        std::vector<const char*> values;
        std::vector<int> lengths, formats;
        _arrays(bound, values, lengths, formats);
        if (!PQsendQueryParams(_connection, sql, int(bound.size()), nullptr, values.data(), lengths.data(),
                               formats.data(), 0))
            throw StoreError(("store: " + errorOf(_connection)).toStdString());
        int flushed = 0;
        // PQflush returns 1 while the socket cannot take the rest, as may happen with a large
        // vault, 0 when all is sent and -1 on failure.
        while ((flushed = PQflush(_connection)) == 1)
            co_await _wait(*_writable);
        if (flushed < 0)
            throw StoreError(("store: " + errorOf(_connection)).toStdString());
        PgResult last;
        std::optional<QString> failure;
        // libpq requires results to be read until PQgetResult returns null; stopping earlier would
        // leave the connection busy and the next PQsendQueryParams would fail. PQisBusy tells
        // whether PQgetResult would block, so the wait happens in the event loop instead.
        for (;;) {
            while (PQisBusy(_connection)) {
                co_await _wait(*_readable);
                if (!PQconsumeInput(_connection))
                    throw StoreError(("store: " + errorOf(_connection)).toStdString());
            }
            auto* raw = PQgetResult(_connection);
            if (!raw)
                break;
            PgResult result(raw);
            const auto status = PQresultStatus(raw);
            // An error is kept, not thrown at once, so that the remaining results are still
            // drained and the connection can take another statement. The first message wins.
            if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && !failure)
                failure = QString::fromUtf8(PQresultErrorMessage(raw)).trimmed();
            last = result;
        }
        if (failure)
            throw StoreError(("store: " + *failure).toStdString());
        co_return last;
    }

private:
    // Needed after each connect or reset, since both the socket and the non-blocking setting
    // belong to the current link. A QSocketNotifier starts enabled, so both are switched off until
    // _wait needs one.
    void _watch()
    {
        const auto socket = PQsocket(_connection);
        PQsetnonblocking(_connection, 1);
        _readable = std::make_unique<QSocketNotifier>(socket, QSocketNotifier::Read);
        _writable = std::make_unique<QSocketNotifier>(socket, QSocketNotifier::Write);
        _readable->setEnabled(false);
        _writable->setEnabled(false);
    }

    // Level-triggered notifiers are on only while someone waits, or they would spin.
    static QCoro::Task<> _wait(QSocketNotifier& notifier)
    {
        notifier.setEnabled(true);
        co_await nextEmission(&notifier, &QSocketNotifier::activated);
        notifier.setEnabled(false);
    }

    // Fills three parallel arrays, one entry per parameter. libpq uses the length for binary
    // values and ignores it for text, which it reads up to the closing zero that QByteArray
    // supplies.
    static void _arrays(const std::vector<Param>& params, std::vector<const char*>& values, std::vector<int>& lengths,
                        std::vector<int>& formats)
    {
        for (const auto& p : params) {
            values.push_back(p.value.constData());
            lengths.push_back(int(p.value.size()));
            formats.push_back(p.binary ? 1 : 0);
        }
    }

    // Owned, and set for the whole life of the object: a failed connect throws from the
    // constructor.
    PGconn* _connection;
    std::unique_ptr<QSocketNotifier> _readable;
    std::unique_ptr<QSocketNotifier> _writable;
};

// A connection taken from the pool for a transaction; given back (rolled back when the
// transaction did not finish) when it goes out of scope.
class PgLease {
public:
    PgLease(PostgresStorage& storage, PgConnection* connection) : _storage(storage), _connection(connection) {}
    // A copy would give the same connection back twice, and two users would then share it.
    PgLease(const PgLease&) = delete;
    PgLease& operator=(const PgLease&) = delete;
    // The rollback comes before the release because _release may hand the connection straight to a
    // waiter, which must not start inside the old transaction. A lease that was not opened, as in
    // _run, just gives the connection back.
    ~PgLease()
    {
        if (_open) {
            try {
                _connection->execNow("ROLLBACK");
            } catch (const StoreError&) {
                // a broken connection is reset before its next statement
            }
        }
        _storage._release(_connection);
    }
    PgConnection* operator->() const { return _connection; }
    // Called once BEGIN has succeeded, and closed() once COMMIT has; an exception in between
    // leaves _open set, and the destructor rolls back.
    void opened() { _open = true; }
    void closed() { _open = false; }

private:
    PostgresStorage& _storage;
    PgConnection* _connection;
    bool _open = false;
};

namespace {

// Binds arguments in order, so the first is $1. The param overload chosen for each type decides
// its format.
template <typename... Args>
std::vector<Param> params(const Args&... args)
{
    return std::vector<Param>{param(args)...};
}

} // namespace

PostgresStorage::PostgresStorage(const QString& connection, Options options)
{
    const auto info = connection.toUtf8();
    // Zero or a negative setting still gives one connection, which _migrate needs. _connections
    // owns the objects and _free merely points at the idle ones; a failed connect ends the
    // construction with a StoreError.
    for (int i = 0; i < std::max(1, options.connections); ++i) {
        _connections.push_back(std::make_unique<PgConnection>(info));
        _free.append(_connections.back().get());
    }
    _migrate();
}

// Defined here because destroying the unique_ptrs needs the complete PgConnection.
PostgresStorage::~PostgresStorage() = default;

// Grows by one with each entry appended to the list: with one entry the version is 1.
int PostgresStorage::schemaVersion()
{
    return int(migrations.size());
}

// Runs everything in one transaction. PostgreSQL also undoes CREATE TABLE on rollback, so a
// failure halfway leaves the old schema and its version number.
void PostgresStorage::_migrate()
{
    auto& db = *_connections.front();
    db.execNow("BEGIN");
    try {
        // Taken before the version is read: a second node waits here until the first commits, then
        // reads the new version and has nothing to do. The lock ends with the transaction, so it
        // needs no unlock.
        db.execNow("SELECT pg_advisory_xact_lock($1)", params(migrationLockKey));
        db.execNow("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        const auto current = db.execNow("SELECT MAX(version) FROM schema_version");
        // MAX over an empty table still gives one row, holding NULL: a new database counts as
        // version 0 and runs every entry.
        const int from = current.isNull(0, 0) ? 0 : int(current.integer(0, 0));
        // An older server must not work on a schema it does not know. The throw lands in the catch
        // below, which rolls back and puts its own text in front.
        if (from > schemaVersion())
            throw StoreError(QStringLiteral("the database has schema version %1, newer than this server's %2")
                                 .arg(from)
                                 .arg(schemaVersion())
                                 .toStdString());
        for (int version = from; version < schemaVersion(); ++version)
            for (const char* statement : migrations[size_t(version)])
                db.execNow(statement);
        // Delete and insert leave a single row with the current version; an up-to-date database is
        // not written to.
        if (from != schemaVersion()) {
            db.execNow("DELETE FROM schema_version");
            db.execNow("INSERT INTO schema_version (version) VALUES ($1)", params(schemaVersion()));
        }
        db.execNow("COMMIT");
    } catch (const StoreError& error) {
        try {
            db.execNow("ROLLBACK");
        } catch (const StoreError&) {
            // the connection is gone; the database dropped the transaction with it
        }
        throw StoreError(std::string("cannot bring the PostgreSQL schema up to date: ") + error.what());
    }
}

// A place in the queue for a connection; the connection is handed over with `granted`.
class PgTicket : public QObject {
    Q_OBJECT

public:
    // Set by _release before it emits granted, and read by the waiter once it resumes.
    PgConnection* connection = nullptr;

signals:
    void granted();
};

// The caller must put the result into a PgLease at once, or the connection is lost to the pool.
// _release fills _free only when nobody waits, so a newcomer that finds a free connection here
// does not overtake anyone.
QCoro::Task<PgConnection*> PostgresStorage::_acquire()
{
    if (!_free.isEmpty())
        co_return _free.takeLast();
    // First come, first served: a freed connection goes straight to the longest waiter.
    PgTicket ticket;
    // The ticket lives in this coroutine's frame, which stays in place while suspended, so the
    // queue can hold a plain pointer to it.
    _waiting.enqueue(&ticket);
    co_await nextEmission(&ticket, &PgTicket::granted);
    co_return ticket.connection;
}

void PostgresStorage::_release(PgConnection* connection)
{
    if (_waiting.isEmpty()) {
        _free.append(connection);
        return;
    }
    // The connection skips _free on this path; otherwise another caller could take it before the
    // waiter resumes.
    auto* ticket = _waiting.dequeue();
    ticket->connection = connection;
    emit ticket->granted();
}

// A single statement outside BEGIN commits by itself. The reference is used across suspensions,
// which is why callers keep the statement in a named local and await this task.
QCoro::Task<PgResult> PostgresStorage::_run(const PgStatement& statement)
{
    auto* connection = co_await _acquire();
    PgLease lease(*this, connection);
    co_return co_await lease->exec(statement);
}

// A transaction: every statement on one connection, committed at the end.
QCoro::Task<> PostgresStorage::_transaction(const std::vector<PgStatement>& statements)
{
    // Static, since exec needs the statement to stay alive until its task has finished.
    static const PgStatement begin{"BEGIN", {}};
    static const PgStatement commit{"COMMIT", {}};
    auto* connection = co_await _acquire();
    PgLease lease(*this, connection);
    co_await lease->exec(begin);
    lease.opened();
    // The first statement that throws ends the loop; COMMIT is not reached and the lease rolls
    // back what ran before it.
    for (const auto& statement : statements)
        co_await lease->exec(statement);
    co_await lease->exec(commit);
    lease.closed();
}

// The last call wins: "excluded" names the row that was to be inserted, so a known address gets
// the new box and time.
QCoro::Task<> PostgresStorage::rememberIdentity(const QString& address, const QString& boxAddress)
{
    const PgStatement query{"INSERT INTO identities (address, box, seen_ms) VALUES ($1, $2, $3)"
                  " ON CONFLICT (address) DO UPDATE SET box = excluded.box, seen_ms = excluded.seen_ms",
                  params(address, boxAddress, qint64(wallClockMs()))};
    co_await _run(query);
}

QCoro::Task<std::optional<QString>> PostgresStorage::boxAddressOf(const QString& address)
{
    const PgStatement query{"SELECT box FROM identities WHERE address = $1", params(address)};
    const auto result = co_await _run(query);
    if (result.rows() == 0)
        co_return std::nullopt;
    co_return result.text(0, 0);
}

// Checking and marking are one statement, so of two nodes given the same nonce at once, one
// inserts the row and gets true; the other affects 0 rows and gets false. The expiry is not looked
// at here: an expired nonce is refused until purge removes it.
QCoro::Task<bool> PostgresStorage::consumeNonce(const QString& nonce, qint64 expiresAtMs)
{
    const PgStatement query{"INSERT INTO nonces (nonce, expires_ms) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                                      params(nonce, expiresAtMs)};
    const auto result = co_await _run(query);
    co_return result.affected() == 1;
}

// An address with no vault gets a default VaultEntry, not an error.
QCoro::Task<VaultEntry> PostgresStorage::vault(const QString& address)
{
    const PgStatement query{"SELECT version, blob FROM vaults WHERE address = $1", params(address)};
    const auto result = co_await _run(query);
    if (result.rows() == 0)
        co_return VaultEntry{};
    co_return VaultEntry{result.integer(0, 0), result.text(0, 1)};
}

QCoro::Task<VaultWrite> PostgresStorage::putVault(const QString& address, qint64 expected, const QString& blob)
{
    // Nothing stored counts as version 0; a stored vault has version 1 or more.
    const PgStatement write = expected == 0
        ? PgStatement{"INSERT INTO vaults (address, version, blob) VALUES ($1, 1, $2) ON CONFLICT DO NOTHING",
                      params(address, blob)}
        : PgStatement{"UPDATE vaults SET version = version + 1, blob = $3 WHERE address = $1 AND version = $2",
                      params(address, expected, blob)};
    // The version test is part of the write, so two writers cannot both succeed from the same
    // version. With expected 3 and 3 stored, the row becomes version 4 and 4 is returned; with 5
    // stored, no row matches. With expected 0, an existing row makes the insert do nothing.
    const auto result = co_await _run(write);
    if (result.affected() == 1)
        co_return VaultWrite{true, {expected + 1, blob}};
    // A separate read after the refused write, so it may already show a later version than the one
    // that caused the refusal, or a default entry when nothing is stored.
    const auto current = co_await vault(address);
    co_return VaultWrite{false, current};
}

QCoro::Task<std::optional<QString>> PostgresStorage::phoneOf(const QString& address)
{
    const PgStatement query{"SELECT phone FROM phones WHERE address = $1", params(address)};
    const auto result = co_await _run(query);
    if (result.rows() == 0)
        co_return std::nullopt;
    co_return result.text(0, 0);
}

// phone is the primary key and address is unique, so this lookup and phoneOf each find one row at
// most.
QCoro::Task<std::optional<QString>> PostgresStorage::ownerOfPhone(const QString& phone)
{
    const PgStatement query{"SELECT address FROM phones WHERE phone = $1", params(phone)};
    const auto result = co_await _run(query);
    if (result.rows() == 0)
        co_return std::nullopt;
    co_return result.text(0, 0);
}

// Clears both sides before inserting, as either could break a unique key. If A has number 1 and B
// has number 2, binding 2 to A deletes both rows and adds (2, A), which leaves B without a number.
// The transaction keeps other connections from seeing the state in between.
QCoro::Task<> PostgresStorage::bindPhone(const QString& phone, const QString& address)
{
    std::vector<PgStatement> statements;
    statements.emplace_back("DELETE FROM phones WHERE phone = $1 OR address = $2", params(phone, address));
    statements.emplace_back("INSERT INTO phones (phone, address) VALUES ($1, $2)", params(phone, address));
    co_await _transaction(statements);
}

QCoro::Task<> PostgresStorage::unbindPhone(const QString& address)
{
    const PgStatement query{"DELETE FROM phones WHERE address = $1", params(address)};
    co_await _run(query);
}

// Returns the entry as stored, even if it has expired or has no attempts left; judging that is up
// to the caller. Columns are read by position, so the SELECT list and the indexes below must
// change together.
QCoro::Task<std::optional<PendingCode>> PostgresStorage::pendingCode(const QString& address, const QString& phone)
{
    const PgStatement query{"SELECT salt, hash, expires_ms, attempts_left FROM codes"
                                      " WHERE address = $1 AND phone = $2",
                                      params(address, phone)};
    const auto result = co_await _run(query);
    if (result.rows() == 0)
        co_return std::nullopt;
    co_return PendingCode{result.bytes(0, 0), result.bytes(0, 1), result.integer(0, 2), int(result.integer(0, 3))};
}

// One entry per address and phone. A new code replaces salt, hash, expiry and attempts in one
// statement, so a reader does not meet a new hash with an old salt.
QCoro::Task<> PostgresStorage::putPendingCode(const QString& address, const QString& phone, const PendingCode& code)
{
    const PgStatement query{"INSERT INTO codes (address, phone, salt, hash, expires_ms, attempts_left)"
                  " VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (address, phone) DO UPDATE SET"
                  " salt = excluded.salt, hash = excluded.hash, expires_ms = excluded.expires_ms,"
                  " attempts_left = excluded.attempts_left",
                  params(address, phone, code.salt, code.hash, code.expiresAtMs, code.attemptsLeft)};
    co_await _run(query);
}

// Dropping an entry that does not exist is not an error.
QCoro::Task<> PostgresStorage::dropPendingCode(const QString& address, const QString& phone)
{
    const PgStatement query{"DELETE FROM codes WHERE address = $1 AND phone = $2", params(address, phone)};
    co_await _run(query);
}

// A day on which nothing was counted has no row and gives 0.
QCoro::Task<int> PostgresStorage::codesSent(const QString& key, qint64 day)
{
    const PgStatement query{"SELECT count FROM code_counts WHERE key = $1 AND day = $2", params(key, day)};
    const auto result = co_await _run(query);
    co_return result.rows() == 0 ? 0 : int(result.integer(0, 0));
}

QCoro::Task<std::optional<qint64>> PostgresStorage::lastCodeSentAtMs(const QString& key)
{
    const PgStatement query{"SELECT MAX(last_ms) FROM code_counts WHERE key = $1", params(key)};
    const auto result = co_await _run(query);
    // MAX gives a row even when the key has none, so the NULL test is what detects "nothing sent".
    // Days removed by purge no longer count.
    if (result.rows() == 0 || result.isNull(0, 0))
        co_return std::nullopt;
    co_return result.integer(0, 0);
}

// The database does the adding, so nodes counting at the same moment do not lose a step. GREATEST
// keeps the time from going back when clocks differ: count 2 at 5000, counted again at 4900,
// becomes count 3 at 5000.
QCoro::Task<> PostgresStorage::countCodeSent(const QString& key, qint64 day, qint64 nowMs)
{
    const PgStatement query{"INSERT INTO code_counts (key, day, count, last_ms) VALUES ($1, $2, 1, $3)"
                  " ON CONFLICT (key, day) DO UPDATE SET count = code_counts.count + 1,"
                            " last_ms = GREATEST(code_counts.last_ms, excluded.last_ms)",
                  params(key, day, nowMs)};
    co_await _run(query);
}

QCoro::Task<> PostgresStorage::putPushToken(const QString& address, const PushTarget& target,
                                            const std::optional<QString>& replacing)
{
    std::vector<PgStatement> statements;
    // The address in the condition keeps a caller from deleting a token that now belongs to
    // another address. An unchanged token needs no delete, as the upsert below refreshes its row.
    if (replacing && *replacing != target.token)
        statements.emplace_back("DELETE FROM push_tokens WHERE token = $1 AND address = $2", params(*replacing, address));
    // The token is the primary key: if it was stored for another address, its row moves to this
    // one, so a token belongs to one address at a time.
    statements.emplace_back("INSERT INTO push_tokens (token, address, platform, updated_ms) VALUES ($1, $2, $3, $4)"
                            " ON CONFLICT (token) DO UPDATE SET address = excluded.address,"
                            " platform = excluded.platform, updated_ms = excluded.updated_ms",
                            params(target.token, address, target.platform, qint64(wallClockMs())));
    co_await _transaction(statements);
}

// Gives an empty list for an address without tokens. The rows come in no set order, and the tokens
// are returned just as stored.
QCoro::Task<QList<PushTarget>> PostgresStorage::pushTargets(const QString& address)
{
    const PgStatement query{"SELECT platform, token FROM push_tokens WHERE address = $1", params(address)};
    const auto result = co_await _run(query);
    QList<PushTarget> targets;
    for (int row = 0; row < result.rows(); ++row)
        targets.append({result.text(row, 0), result.text(row, 1)});
    co_return targets;
}

// Three statements that each commit alone: if one fails, the deletes before it stay and those
// after it are not run. An entry expiring exactly at nowMs is kept.
QCoro::Task<> PostgresStorage::purge(qint64 nowMs)
{
    const PgStatement nonces{"DELETE FROM nonces WHERE expires_ms < $1", params(nowMs)};
    const PgStatement codes{"DELETE FROM codes WHERE expires_ms < $1", params(nowMs)};
    // 86400000 is the milliseconds of a day, so days must be counted from the same zero as nowMs.
    // On day 20 the limit is 18: days 18, 19 and 20 stay, 17 and earlier go.
    const PgStatement counts{"DELETE FROM code_counts WHERE day < $1", params(nowMs / 86400000 - 2)};
    co_await _run(nonces);
    co_await _run(codes);
    co_await _run(counts);
}

} // namespace tarvelo::server

#include "postgres_storage.moc"
