#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>

#include <optional>
#include <stdexcept>

namespace tarvelo::server {

// The store could not complete an operation; the request fails, the server keeps running.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct VaultEntry {
    qint64 version = 0; // 0: nothing stored yet
    std::optional<QString> blob;
};

// A one-time code waiting for its confirmation; only a salted hash of the code is kept.
// The outcome of a vault write: whether it was stored, and the entry stored afterwards.
struct VaultWrite {
    bool stored = false;
    VaultEntry current;
};

struct PendingCode {
    QByteArray salt;
    QByteArray hash;
    qint64 expiresAtMs = 0;
    int attemptsLeft = 0;
};

struct PushTarget {
    QString platform;
    QString token;
};

// Everything the server keeps beyond one connection. Every write is atomic on its own, so
// several server nodes can share one implementation on a shared database. Every operation is
// a task: the embedded store finishes it at once, a networked one while the event loop runs on.
// Arguments are references the caller keeps alive until the task has finished (callers
// co_await at once); a store copies what it needs before its first wait.
class Storage {
public:
    virtual ~Storage() = default;

    // The box address an identity last logged in with.
    virtual QCoro::Task<> rememberIdentity(const QString& address, const QString& boxAddress) = 0;
    virtual QCoro::Task<std::optional<QString>> boxAddressOf(const QString& address) = 0;

    // True the first time a login nonce is presented; false for every later use.
    virtual QCoro::Task<bool> consumeNonce(const QString& nonce, qint64 expiresAtMs) = 0;

    virtual QCoro::Task<VaultEntry> vault(const QString& address) = 0;
    // Stores the blob as version expected + 1 when the stored version is `expected`;
    // otherwise changes nothing.
    virtual QCoro::Task<VaultWrite> putVault(const QString& address, qint64 expected, const QString& blob) = 0;

    virtual QCoro::Task<std::optional<QString>> phoneOf(const QString& address) = 0;
    virtual QCoro::Task<std::optional<QString>> ownerOfPhone(const QString& phone) = 0;
    // Binds the number to the identity, replacing the identity's earlier number and the
    // number's earlier owner.
    virtual QCoro::Task<> bindPhone(const QString& phone, const QString& address) = 0;
    virtual QCoro::Task<> unbindPhone(const QString& address) = 0;

    virtual QCoro::Task<std::optional<PendingCode>> pendingCode(const QString& address, const QString& phone) = 0;
    virtual QCoro::Task<> putPendingCode(const QString& address, const QString& phone, const PendingCode& code) = 0;
    virtual QCoro::Task<> dropPendingCode(const QString& address, const QString& phone) = 0;

    // Counters for code messages: per key ("phone:…", "identity:…") and UTC day.
    virtual QCoro::Task<int> codesSent(const QString& key, qint64 day) = 0;
    virtual QCoro::Task<std::optional<qint64>> lastCodeSentAtMs(const QString& key) = 0;
    virtual QCoro::Task<> countCodeSent(const QString& key, qint64 day, qint64 nowMs) = 0;

    // One row per device token; `replacing` is the token this device registered before.
    virtual QCoro::Task<> putPushToken(const QString& address, const PushTarget& target,
                                       const std::optional<QString>& replacing) = 0;
    virtual QCoro::Task<QList<PushTarget>> pushTargets(const QString& address) = 0;

    // Drops expired nonces and codes.
    virtual QCoro::Task<> purge(qint64 nowMs) = 0;
};

} // namespace tarvelo::server
