#include "phone_codes.h"

#include <QFile>

#include <sodium.h>

#include <stdexcept>

namespace tarvelo::server {

namespace {

constexpr size_t codeKeyBytes = 32;

} // namespace

QByteArray codeHash(const QByteArray& key, const QByteArray& salt, const QString& address, const QString& phone,
                    const QString& code)
{
    const auto text = salt + address.toUtf8() + '|' + phone.toUtf8() + '|' + code.toUtf8();
    QByteArray mac(crypto_auth_hmacsha256_BYTES, Qt::Uninitialized);
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.constData()), size_t(key.size()));
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(text.constData()),
                                  size_t(text.size()));
    crypto_auth_hmacsha256_final(&state, reinterpret_cast<unsigned char*>(mac.data()));
    return mac;
}

QByteArray loadCodeKey(const QString& path)
{
    QByteArray key(codeKeyBytes, Qt::Uninitialized);
    if (path.isEmpty()) {
        randombytes_buf(key.data(), size_t(key.size()));
        return key;
    }
    QFile file(path);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error(("cannot read the code key " + path).toStdString());
        key = file.readAll();
        if (size_t(key.size()) != codeKeyBytes)
            throw std::runtime_error(("the code key " + path + " is not " + QString::number(codeKeyBytes)
                                      + " bytes long").toStdString());
        return key;
    }
    randombytes_buf(key.data(), size_t(key.size()));
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(key) != key.size() || !file.flush())
        throw std::runtime_error(("cannot write the code key " + path).toStdString());
    return key;
}

} // namespace tarvelo::server
