#pragma once

#include "storage.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QQueue>

#include <memory>
#include <utility>
#include <vector>

namespace tarvelo::server {

class PgConnection;
class PgTicket;
class PgResult;
struct PgParam;
using PgStatement = std::pair<const char*, std::vector<PgParam>>;

// The store shared by several nodes: PostgreSQL through libpq's asynchronous API on the event
// loop (no worker threads). A few connections take statements in turn; a statement that waits
// for the database lets the loop run on. Every write is one statement or one transaction on
// one connection: vault versions by UPDATE … WHERE version = expected, nonces by INSERT … ON
// CONFLICT DO NOTHING, code counters by upserts. The schema is created and migrated at start.
class PostgresStorage : public QObject, public Storage {
    Q_OBJECT

public:
    struct Options {
        int connections = 4; // statements under way at once (64 logins at once: 1 → 1.7k/s, 4 → 6.7k/s)
    };

    // Connects (a libpq connection string or postgres:// URL) and brings the schema up to
    // date; throws StoreError.
    explicit PostgresStorage(const QString& connection, Options options);
    explicit PostgresStorage(const QString& connection) : PostgresStorage(connection, Options{}) {}
    ~PostgresStorage() override;

    // The schema version this server writes.
    static int schemaVersion();

    QCoro::Task<> rememberIdentity(const QString& address, const QString& boxAddress) override;
    QCoro::Task<std::optional<QString>> boxAddressOf(const QString& address) override;
    QCoro::Task<bool> consumeNonce(const QString& nonce, qint64 expiresAtMs) override;
    QCoro::Task<VaultEntry> vault(const QString& address) override;
    QCoro::Task<VaultWrite> putVault(const QString& address, qint64 expected, const QString& blob) override;
    QCoro::Task<std::optional<QString>> phoneOf(const QString& address) override;
    QCoro::Task<std::optional<QString>> ownerOfPhone(const QString& phone) override;
    QCoro::Task<> bindPhone(const QString& phone, const QString& address) override;
    QCoro::Task<> unbindPhone(const QString& address) override;
    QCoro::Task<std::optional<PendingCode>> pendingCode(const QString& address, const QString& phone) override;
    QCoro::Task<> putPendingCode(const QString& address, const QString& phone, const PendingCode& code) override;
    QCoro::Task<> dropPendingCode(const QString& address, const QString& phone) override;
    QCoro::Task<int> codesSent(const QString& key, qint64 day) override;
    QCoro::Task<std::optional<qint64>> lastCodeSentAtMs(const QString& key) override;
    QCoro::Task<> countCodeSent(const QString& key, qint64 day, qint64 nowMs) override;
    QCoro::Task<> putPushToken(const QString& address, const PushTarget& target,
                               const std::optional<QString>& replacing) override;
    QCoro::Task<QList<PushTarget>> pushTargets(const QString& address) override;
    QCoro::Task<> purge(qint64 nowMs) override;

private:
    friend class PgLease;
    QCoro::Task<PgConnection*> _acquire();
    void _release(PgConnection* connection);
    void _migrate();
    QCoro::Task<PgResult> _run(const PgStatement& statement);
    QCoro::Task<> _transaction(const std::vector<PgStatement>& statements);

    std::vector<std::unique_ptr<PgConnection>> _connections;
    QList<PgConnection*> _free;
    QQueue<PgTicket*> _waiting;
};

} // namespace tarvelo::server
