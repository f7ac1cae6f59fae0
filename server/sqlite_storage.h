#pragma once

#include "storage.h"

#include <QSqlDatabase>

namespace tarvelo::server {

// The default store: one SQLite file in the data directory (WAL journal). Every statement runs
// at once on the calling thread (a local file answers in microseconds), so its tasks are done
// when they are returned.
class SqliteStorage : public Storage {
public:
    // Opens or creates the database file. Throws StoreError.
    explicit SqliteStorage(const QString& path);
    ~SqliteStorage() override;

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
    VaultEntry _vault(const QString& address);

    QSqlDatabase _db;
    QString _connection;
};

} // namespace tarvelo::server
