#pragma once

#include <QByteArray>
#include <QString>

namespace tarvelo::server {

// Keyed with the server's code key, so that a copy of the database alone does not give the
// codes away (six digits are tried in a moment).
QByteArray codeHash(const QByteArray& key, const QByteArray& salt, const QString& address, const QString& phone,
                    const QString& code);

// The code key from its file, created (owner only) on the first start. Without a file name
// (an embedded server) the key lives as long as the process.
QByteArray loadCodeKey(const QString& path);

} // namespace tarvelo::server
