#pragma once

#include <QCoroTask>
#include <QHash>
#include <QString>

#include <optional>
#include <stdexcept>

namespace tarvelo {

// The platform's secure storage could not be reached or refused the operation.
class SecureStorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A small key/value view of the platform keychain.
class SecureStorage {
public:
    virtual ~SecureStorage() = default;
    // The stored value, or nullopt when there is no such item. Throws SecureStorageError.
    virtual QCoro::Task<std::optional<QString>> read(const QString& key) = 0;
    // Creates or overwrites the item. Throws SecureStorageError.
    virtual QCoro::Task<void> write(const QString& key, const QString& value) = 0;
};

// Keeps items in memory only: for tests.
class MemorySecureStorage : public SecureStorage {
public:
    QCoro::Task<std::optional<QString>> read(const QString& key) override;
    QCoro::Task<void> write(const QString& key, const QString& value) override;

    QHash<QString, QString> items;
    int writes = 0;
    bool failing = false; // every operation throws while set
};

} // namespace tarvelo
