/*
 * Prepares the server's TLS material in two separate steps. ensureDevTls runs the openssl command
 * three times: for a self-signed authority, for a server key with its signing request, and for the
 * certificate the authority signs. The order matters, because the signing reads files the first
 * two runs wrote. loadServerTls then turns a certificate chain and a key on disk into a
 * QSslConfiguration, whether or not ensureDevTls made them.
 */
#include "dev_tls.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>

#include <stdexcept>

namespace tarvelo::server {

namespace {

// Runs openssl with fixed arguments (no shell involved).
void openssl(const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    // waitForFinished is also false when the program could not be started, so a missing openssl
    // ends up here, as does one still running after 60 seconds. With the channels merged, readAll
    // includes what openssl wrote to stderr, and arguments.value(0) names the subcommand, as in
    // "openssl req failed: ...".
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error(("openssl " + arguments.value(0) + " failed: "
                                  + QString::fromLocal8Bit(process.readAll()))
                                     .toStdString());
}

void restrict(const QString& path)
{
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace

DevTlsFiles ensureDevTls(const QString& directory)
{
    QDir dir(directory);
    if (!dir.mkpath(QStringLiteral(".")))
        throw std::runtime_error(("cannot create " + directory).toStdString());
    // A directory needs the execute bit to be entered, so the owner gets it here besides read and
    // write.
    QFile::setPermissions(directory, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const DevTlsFiles files{dir.filePath(QStringLiteral("ca.pem")), dir.filePath(QStringLiteral("server.pem")),
                            dir.filePath(QStringLiteral("server.key"))};
    // All three must exist to be reused. If one is missing, everything is made again, the
    // authority included, and clients then need the new ca.pem.
    if (QFile::exists(files.caCertificate) && QFile::exists(files.certificate) && QFile::exists(files.key))
        return files;

    const auto caKey = dir.filePath(QStringLiteral("ca.key"));
    const auto request = dir.filePath(QStringLiteral("server.csr"));
    const auto extensions = dir.filePath(QStringLiteral("server.ext"));
    // Shared by both req runs. Without -nodes openssl would ask for a passphrase, and nobody is
    // there to type it.
    const QStringList ecKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                               QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ecKey
            + QStringList{QStringLiteral("-keyout"), caKey, QStringLiteral("-out"), files.caCertificate,
                          QStringLiteral("-days"), QStringLiteral("3650"), QStringLiteral("-subj"),
                          QStringLiteral("/CN=Tarvelo development CA"), QStringLiteral("-addext"),
                          QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                          QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
    restrict(caKey);
    openssl(QStringList{QStringLiteral("req"), QStringLiteral("-new")} + ecKey
            + QStringList{QStringLiteral("-keyout"), files.key, QStringLiteral("-out"), request,
                          QStringLiteral("-subj"), QStringLiteral("/CN=localhost")});
    restrict(files.key);
    QFile ext(extensions);
    if (!ext.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write the certificate extensions");
    // Clients match the host against subjectAltName, so each name and address they may connect to
    // has to be listed; the last entry is "IP:" followed by ::1.
    ext.write("basicConstraints=CA:FALSE\n"
              "keyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=serverAuth\n"
              "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n");
    ext.close();
    // x509 -req does not take extensions from the request by default, hence -extfile. The request
    // and the extension file have served their purpose after this run and are removed.
    openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), request, QStringLiteral("-CA"),
             files.caCertificate, QStringLiteral("-CAkey"), caKey, QStringLiteral("-CAcreateserial"),
             QStringLiteral("-out"), files.certificate, QStringLiteral("-days"), QStringLiteral("825"),
             QStringLiteral("-extfile"), extensions});
    QFile::remove(request);
    QFile::remove(extensions);
    return files;
}

QSslConfiguration loadServerTls(const QString& certificatePath, const QString& keyPath)
{
    const auto chain = QSslCertificate::fromPath(certificatePath, QSsl::Pem);
    if (chain.isEmpty())
        throw std::runtime_error(("no certificate in " + certificatePath).toStdString());
    QFile keyFile(keyPath);
    if (!keyFile.open(QIODevice::ReadOnly))
        throw std::runtime_error(("cannot read the key " + keyPath).toStdString());
    const auto pem = keyFile.readAll();
    // QSslKey has to be told the algorithm and is null when the PEM does not match it, so EC is
    // tried first and RSA second.
    QSslKey key(pem, QSsl::Ec, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(pem, QSsl::Rsa, QSsl::Pem);
    if (key.isNull())
        throw std::runtime_error(("the key " + keyPath + " is not a PEM EC or RSA private key").toStdString());
    auto tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone); // clients prove who they are by signature
    tls.setCaCertificates({}); // so no connection loads the system trust store for nothing
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    // X25519 costs a fraction of the NIST curves; P-256 for clients that have nothing else.
    tls.setBackendConfigurationOption(QByteArrayLiteral("Groups"), QByteArrayLiteral("X25519:P-256"));
    return tls;
}

} // namespace tarvelo::server
