/*
 * Turns a Qt TLS configuration into an OpenSSL server context and drives single connections over
 * it without blocking. Each stream makes its own session from a context. After wantRead or
 * wantWrite the caller repeats the same call once the socket is ready for that direction.
 * Unsuccessful OpenSSL calls in handshake, read and write go through _result, where a failure
 * marks the stream broken for good, so later calls no longer reach OpenSSL.
 */
#include "tls_stream.h"

#include "tls_tickets.h"

#include <QSslConfiguration>
#include <QSslKey>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <stdexcept>

namespace tarvelo::server {

namespace {

[[noreturn]] void fail(const char* what)
{
    // The error queue belongs to the thread, so entries left here could be taken for an error of
    // another connection.
    ERR_clear_error();
    throw std::runtime_error(std::string("TLS: ") + what);
}

// Null when the bytes do not parse; otherwise the caller owns the result. d2i_X509 advances the
// pointer it is given, hence the local copy.
X509* certificateOf(const QByteArray& der)
{
    const auto* data = reinterpret_cast<const unsigned char*>(der.constData());
    return d2i_X509(nullptr, &data, long(der.size()));
}

} // namespace

TlsContext makeServerContext(const QSslConfiguration& tls)
{
    TlsContext context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context)
        fail("cannot create a context");
    auto* ctx = context.get();
    const auto chain = tls.localCertificateChain();
    if (chain.isEmpty())
        fail("no certificate");
    // The first certificate must be the server's own; the rest are its issuers. The context takes
    // its own reference, so ours is freed on success too.
    X509* leaf = certificateOf(chain.first().toDer());
    if (!leaf || SSL_CTX_use_certificate(ctx, leaf) != 1) {
        X509_free(leaf);
        fail("the certificate is not usable");
    }
    X509_free(leaf);
    for (qsizetype i = 1; i < chain.size(); ++i) {
        X509* link = certificateOf(chain[i].toDer());
        // add0 hands ownership to the context on success, unlike the call for the leaf, so a link
        // is freed only when it was refused.
        if (!link || SSL_CTX_add0_chain_cert(ctx, link) != 1) {
            X509_free(link);
            fail("a certificate of the chain is not usable");
        }
    }
    const auto pem = tls.privateKey().toPem();
    // The BIO reads the PEM text in place, so `pem` has to outlive it.
    BIO* keyBio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(keyBio);
    // The check compares the key with the certificate loaded above, which is why the certificate
    // goes in first.
    const bool keyTaken = key && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    EVP_PKEY_free(key);
    if (!keyTaken)
        fail("the private key is not usable or does not match the certificate");

    // Any setting other than TlsV1_3OrLater gives TLS 1.2 as the lowest version.
    SSL_CTX_set_min_proto_version(ctx, tls.protocol() == QSsl::TlsV1_3OrLater ? TLS1_3_VERSION : TLS1_2_VERSION);
    const auto groups = tls.backendConfiguration().value(QByteArrayLiteral("Groups")).toByteArray();
    if (!groups.isEmpty() && SSL_CTX_set1_groups_list(ctx, groups.constData()) != 1)
        fail("unknown key-exchange groups");
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Tickets resume sessions on every node; a cache of sessions here would only hold memory.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // A write may take only part of the data, and its retry may pass the same bytes from another
    // address.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    useSharedTicketKeys(ctx);
    return context;
}

// A setup failure does not throw: the stream starts broken and the first handshake returns failed.
TlsStream::TlsStream(const TlsContext& context, int descriptor) : _ssl(SSL_new(context.get()))
{
    if (!_ssl || SSL_set_fd(_ssl, descriptor) != 1)
        _broken = true;
    else
        SSL_set_accept_state(_ssl);
}

TlsStream::~TlsStream()
{
    SSL_free(_ssl);
}

// Must directly follow the OpenSSL call it judges, because SSL_get_error looks at the thread's
// error queue as well as the returned value.
TlsStream::Result TlsStream::_result(int returned)
{
    switch (SSL_get_error(_ssl, returned)) {
    case SSL_ERROR_WANT_READ: return wantRead;
    case SSL_ERROR_WANT_WRITE: return wantWrite;
    case SSL_ERROR_ZERO_RETURN: return closed;
    default:
        // A reset, an unexpected end or a protocol error: the connection is over.
        _broken = true;
        ERR_clear_error();
        return failed;
    }
}

TlsStream::Result TlsStream::handshake()
{
    if (_broken)
        return failed;
    ERR_clear_error();
    const int returned = SSL_do_handshake(_ssl);
    return returned == 1 ? done : _result(returned);
}

TlsStream::Result TlsStream::read(char* data, std::size_t size, std::size_t& got)
{
    got = 0;
    if (_broken)
        return failed;
    ERR_clear_error();
    const int returned = SSL_read_ex(_ssl, data, size, &got);
    return returned == 1 ? done : _result(returned);
}

TlsStream::Result TlsStream::write(const char* data, std::size_t size, std::size_t& written)
{
    written = 0;
    if (_broken || _shutDown)
        return failed;
    ERR_clear_error();
    const int returned = SSL_write_ex(_ssl, data, size, &written);
    return returned == 1 ? done : _result(returned);
}

bool TlsStream::pending() const
{
    return !_broken && SSL_has_pending(_ssl);
}

void TlsStream::shutdown()
{
    if (_broken || _shutDown || !SSL_is_init_finished(_ssl))
        return;
    // Set before sending, so from here on write refuses while read still works.
    _shutDown = true;
    ERR_clear_error();
    SSL_shutdown(_ssl);
    ERR_clear_error();
}

} // namespace tarvelo::server
