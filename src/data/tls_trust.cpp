/*
 * Copies Qt's default TLS configuration, appends the PEM authorities from a file named in the
 * environment, and requires peer verification. A file that yields no certificate logs a warning
 * and the defaults stay.
 */
#include "data/tls_trust.h"

#include <QFile>
#include <QSslCertificate>

namespace tarvelo {

QSslConfiguration serverTlsConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    const QString caFile = qEnvironmentVariable("TARVELO_CA_FILE");
    if (!caFile.isEmpty()) {
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(caFile, QSsl::Pem);
        if (extra.isEmpty())
            qWarning("TARVELO_CA_FILE holds no PEM certificate: %s", qPrintable(caFile));
        configuration.addCaCertificates(extra);
    }
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

} // namespace tarvelo
