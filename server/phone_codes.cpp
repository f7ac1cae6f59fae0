/*
 * Turns phone codes, names and push tokens into keyed texts, so that what the store holds cannot
 * be read or matched without the code key. One 32-byte key, from loadCodeKey, is passed into every
 * other function; nothing is cached here. codeHash and keyedName run one way through hmac, while
 * sealPushToken and openPushToken are a reversible pair under a second key derived from the first.
 * Changing a label, a separator or the order of the joined fields changes every result, and values
 * already stored would no longer match or open.
 */
#include "phone_codes.h"

#include "core/codec.h"

#include <QFile>

#include <sodium.h>

#include <stdexcept>

namespace tarvelo::server {

namespace {

constexpr size_t codeKeyBytes = 32;
constexpr char sealedTokenPrefix[] = "s1.";

// HMAC-SHA256, 32 bytes long. The init/update/final form is used because it takes a key of any
// length.
QByteArray hmac(const QByteArray& key, const QByteArray& text)
{
    QByteArray mac(crypto_auth_hmacsha256_BYTES, Qt::Uninitialized);
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.constData()), size_t(key.size()));
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(text.constData()), size_t(text.size()));
    crypto_auth_hmacsha256_final(&state, reinterpret_cast<unsigned char*>(mac.data()));
    return mac;
}

QString encoded(const QByteArray& bytes)
{
    return QString::fromStdString(b64(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.constData()), size_t(bytes.size()))));
}

} // namespace

// The separators keep neighbouring fields apart: without them "12" + "3" and "1" + "23" would hash
// alike. The salt goes in as raw bytes, so a check must pass the very bytes stored with the hash.
QByteArray codeHash(const QByteArray& key, const QByteArray& salt, const QString& address, const QString& phone,
                    const QString& code)
{
    return hmac(key, salt + address.toUtf8() + '|' + phone.toUtf8() + '|' + code.toUtf8());
}

QByteArray loadCodeKey(const QString& path)
{
    QByteArray key(codeKeyBytes, Qt::Uninitialized);
    // Each call without a path draws a new key, so the caller must keep the result: hashes and
    // sealed tokens made under one key do not match or open under another.
    if (path.isEmpty()) {
        randombytes_buf(key.data(), size_t(key.size()));
        return key;
    }
    QFile file(path);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error(("cannot read the code key " + path).toStdString());
        key = file.readAll();
        // A short or long file stops the start instead of being replaced: a new key would make
        // everything stored under the old one useless.
        if (size_t(key.size()) != codeKeyBytes)
            throw std::runtime_error(("the code key " + path + " is not " + QString::number(codeKeyBytes)
                                      + " bytes long").toStdString());
        return key;
    }
    randombytes_buf(key.data(), size_t(key.size()));
    // NewOnly makes the open fail if another process created the file since the check above, so
    // its key is not overwritten. The flush brings a write error out here, before the key is used.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(key) != key.size() || !file.flush())
        throw std::runtime_error(("cannot write the code key " + path).toStdString());
    return key;
}

// The leading "name|" keeps these inputs apart from the other uses of the same key, such as the
// label "push token key".
QString keyedName(const QByteArray& key, const char* kind, const QString& value)
{
    return encoded(hmac(key, QByteArray("name|") + kind + '|' + value.toUtf8()));
}

// Deterministic sealing: the nonce is a keyed hash of the token itself (a synthetic nonce), so
// equal tokens give equal texts and nothing else is learned from them.
QString sealPushToken(const QByteArray& key, const QString& token)
{
    const auto sealKey = hmac(key, "push token key");
    const auto plain = token.toUtf8();
    // The first 24 of the 32 hash bytes become the nonce. Since it depends on the whole token, two
    // different tokens do not in practice share a nonce under this key.
    const auto nonce = hmac(sealKey, "nonce|" + plain).left(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    QByteArray sealed(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, Qt::Uninitialized);
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(sealed.data()), &length, reinterpret_cast<const unsigned char*>(plain.constData()),
        size_t(plain.size()), nullptr, 0, nullptr, reinterpret_cast<const unsigned char*>(nonce.constData()),
        reinterpret_cast<const unsigned char*>(sealKey.constData()));
    // The nonce travels in front of the ciphertext, as opening cannot recompute it without the
    // token. A token of 100 bytes gives 24 + 100 + 16 = 140 bytes before encoding.
    return QLatin1String(sealedTokenPrefix) + encoded(nonce + sealed.left(qsizetype(length)));
}

std::optional<QString> openPushToken(const QByteArray& key, const QString& sealed)
{
    if (!sealed.startsWith(QLatin1String(sealedTokenPrefix)))
        return std::nullopt;
    Bytes data;
    try {
        // sizeof counts the closing zero of the prefix, so 4 - 1 = 3 characters are skipped.
        data = unb64(sealed.mid(int(sizeof sealedTokenPrefix) - 1).toStdString());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    constexpr size_t nonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    // Must come before the subtraction below, which would wrap around for shorter data. Exactly 40
    // bytes (24 of nonce, 16 of tag) pass and stand for an empty token.
    if (data.size() < nonceBytes + crypto_aead_xchacha20poly1305_ietf_ABYTES)
        return std::nullopt;
    const auto sealKey = hmac(key, "push token key");
    QByteArray plain(qsizetype(data.size() - nonceBytes - crypto_aead_xchacha20poly1305_ietf_ABYTES), Qt::Uninitialized);
    unsigned long long length = 0;
    // A changed byte or another key fails the tag check, and the half-filled buffer is dropped.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &length, nullptr,
                                                   data.data() + nonceBytes, data.size() - nonceBytes, nullptr, 0,
                                                   data.data(),
                                                   reinterpret_cast<const unsigned char*>(sealKey.constData()))
        != 0)
        return std::nullopt;
    return QString::fromUtf8(plain.left(qsizetype(length)));
}

} // namespace tarvelo::server
