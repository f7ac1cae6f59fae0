#pragma once

#include <QSslConfiguration>
#include <QString>

namespace tarvelo::server {

struct DevTlsFiles {
    QString caCertificate; // give this file to clients as TARVELO_CA_FILE
    QString certificate;
    QString key;
};

// Development only: a local certificate authority and a server certificate for localhost,
// 127.0.0.1 and ::1, made with the openssl command in `directory` (kept and reused on later
// starts). Throws std::runtime_error when openssl fails.
DevTlsFiles ensureDevTls(const QString& directory);

// The server side of TLS from a PEM certificate chain and a PEM EC or RSA key (TLS 1.2 or
// later; clients are not asked for certificates). Throws std::runtime_error.
QSslConfiguration loadServerTls(const QString& certificatePath, const QString& keyPath);

} // namespace tarvelo::server
