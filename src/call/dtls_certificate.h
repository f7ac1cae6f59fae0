#pragma once

#include <QByteArray>
#include <QString>

namespace tarvelo {

// A fresh self-signed ECDSA P-256 certificate and its private key, both PEM, one after the
// other: the DTLS identity of one call. Every peer connection of the call presents it, so the
// fingerprint stays the same across ICE restarts. Throws std::runtime_error when OpenSSL fails.
QByteArray generateDtlsCertificate();

// The SHA-256 fingerprint of the first certificate in the PEM text, in the SDP form
// "sha-256 ab:cd:…" (lower case). Empty when the text holds no certificate.
QString certificateFingerprint(const QByteArray& pem);

} // namespace tarvelo
