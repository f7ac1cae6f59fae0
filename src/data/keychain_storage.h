#pragma once

#include "data/secure_storage.h"

namespace tarvelo {

// The platform keychain through QtKeychain: the Secret Service on Linux, the Keychain on
// macOS. Never falls back to a plain file: without a keychain every operation fails.
class KeychainStorage : public SecureStorage {
public:
    explicit KeychainStorage(QString service) : _service(std::move(service)) {}

    QCoro::Task<std::optional<QString>> read(const QString& key) override;
    QCoro::Task<void> write(const QString& key, const QString& value) override;

private:
    QString _service;
};

} // namespace tarvelo
