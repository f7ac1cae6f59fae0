#pragma once

#include "data/secure_storage.h"

namespace tarvelo {

// The platform keychain: the Secret Service through QtKeychain on Linux; on macOS the Keychain
// through the Security framework, the item readable after the first unlock, this device only,
// never synchronised. Never falls back to a plain file: without a keychain every operation fails.
class KeychainStorage : public SecureStorage {
public:
    explicit KeychainStorage(QString service) : _service(std::move(service)) {}

    QCoro::Task<std::optional<QString>> read(const QString& key) override;
    QCoro::Task<void> write(const QString& key, const QString& value) override;

private:
    QString _service;
};

} // namespace tarvelo
