#pragma once

#include "storage.h"

#include <QSqlDatabase>

namespace tarvelo::server {

// The default store: one SQLite file in the data directory (WAL journal).
class SqliteStorage : public Storage {
public:
    // Opens or creates the database file. Throws StoreError.
    explicit SqliteStorage(const QString& path);
    ~SqliteStorage() override;

    void rememberIdentity(const QString& address, const QString& boxAddress) override;
    std::optional<QString> boxAddressOf(const QString& address) override;
    bool consumeNonce(const QString& nonce, qint64 expiresAtMs) override;
    VaultEntry vault(const QString& address) override;
    VaultEntry putVault(const QString& address, qint64 expected, const QString& blob, bool* stored) override;
    std::optional<QString> phoneOf(const QString& address) override;
    std::optional<QString> ownerOfPhone(const QString& phone) override;
    void bindPhone(const QString& phone, const QString& address) override;
    void unbindPhone(const QString& address) override;
    std::optional<PendingCode> pendingCode(const QString& address, const QString& phone) override;
    void putPendingCode(const QString& address, const QString& phone, const PendingCode& code) override;
    void dropPendingCode(const QString& address, const QString& phone) override;
    int codesSent(const QString& key, qint64 day) override;
    std::optional<qint64> lastCodeSentAtMs(const QString& key) override;
    void countCodeSent(const QString& key, qint64 day, qint64 nowMs) override;
    void putPushToken(const QString& address, const PushTarget& target,
                      const std::optional<QString>& replacing) override;
    QList<PushTarget> pushTargets(const QString& address) override;
    void purge(qint64 nowMs) override;

private:
    QSqlDatabase _db;
    QString _connection;
};

} // namespace tarvelo::server
