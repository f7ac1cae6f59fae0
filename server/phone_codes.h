#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tarvelo::server {

// Keyed with the server's code key, so that a copy of the database alone does not give the
// codes away (six digits are tried in a moment).
QByteArray codeHash(const QByteArray& key, const QByteArray& salt, const QString& address, const QString& phone,
                    const QString& code);

// The code key from its file, created (owner only) on the first start. Without a file name
// (an embedded server) the key lives as long as the process.
QByteArray loadCodeKey(const QString& path);

// What the store keeps of a number or an address that is not bound to anything yet (pending
// codes, the counts that limit them): a keyed hash, the same on every node of the service, so
// that the database alone names nobody. `kind` keeps hashes of numbers and of addresses apart.
QString keyedName(const QByteArray& key, const char* kind, const QString& value);

// Push tokens as the store keeps them: sealed under a key derived from the code key. The same
// token always seals to the same text, so that the store can still find and replace it.
QString sealPushToken(const QByteArray& key, const QString& token);
// nullopt for a text not sealed under this key.
std::optional<QString> openPushToken(const QByteArray& key, const QString& sealed);

} // namespace tarvelo::server
