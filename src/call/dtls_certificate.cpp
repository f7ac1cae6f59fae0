/*
 * Makes and reads the certificate that identifies a call in DTLS. Generation builds the key, fills
 * in an X.509 certificate, signs it with that same key and writes both as PEM into one memory
 * buffer. The fingerprint function takes such text back and hashes the certificate part. OpenSSL
 * objects sit in smart pointers, so a failed check can throw at any step without leaking them.
 */
#include "call/dtls_certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace tarvelo {

namespace {

// The free function is a template argument, so the deleter has no state and the pointer stays the
// size of a raw one.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("DTLS certificate: ") + what);
}

QByteArray drain(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // Copies the bytes, because `data` points into memory that the BIO frees.
    return QByteArray(data, int(size));
}

} // namespace

QByteArray generateDtlsCertificate()
{
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation failed");

    CertPtr cert(X509_new());
    check(cert != nullptr, "no certificate");
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    check(RAND_bytes(serial, sizeof serial) == 1, "no randomness");
    // Clears the top bit (0xf3 becomes 0x73), so the serial fits in eight bytes without an extra
    // leading zero for the sign.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    // Valid from a day ago (clock skew between the two ends) for thirty days.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
    // Counted from now, like the start: 2,592,000 seconds ahead.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tarvelo"), -1, -1, 0);
    // Issuer equal to subject is what makes it self-issued.
    X509_set_issuer_name(cert.get(), name);
    check(X509_set_pubkey(cert.get(), key.get()) == 1, "cannot set the public key");
    // Comes after all fields are set, since the signature covers them. The call returns the
    // signature's length, or zero on failure.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing failed");

    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert.get()) == 1, "cannot write the certificate");
    // No cipher is given, so the key is written unencrypted and the result must be kept secret.
    check(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "cannot write the key");
    return drain(bio.get());
}

QString certificateFingerprint(const QByteArray& pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    // Skips PEM blocks of other kinds, so a key in front of the certificate does no harm.
    CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert)
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Hashes the binary certificate, not the text, so PEM line breaks do not affect the
    // fingerprint.
    if (X509_digest(cert.get(), EVP_sha256(), digest, &length) != 1)
        return {};
    QString result = QStringLiteral("sha-256 ");
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0)
            result += QLatin1Char(':');
        // Two digits per byte with a leading zero: 0x0a, 0xff gives "0a:ff".
        result += QStringLiteral("%1").arg(digest[i], 2, 16, QLatin1Char('0'));
    }
    return result;
}

} // namespace tarvelo
