#pragma once

#include <cstddef>
#include <memory>

class QSslConfiguration;
struct ssl_ctx_st;
struct ssl_st;

namespace tarvelo::server {

using TlsContext = std::shared_ptr<ssl_ctx_st>;

// The server side of TLS for every connection of a port, from the certificate chain, key,
// lowest protocol and key-exchange groups of `tls`: record buffers given back while a
// connection is idle, session tickets under the service's shared keys, no renegotiation.
// Throws std::runtime_error when OpenSSL refuses the certificate or key.
TlsContext makeServerContext(const QSslConfiguration& tls);

// TLS straight on a non-blocking socket descriptor, which stays the caller's.
class TlsStream {
public:
    enum Result { done, wantRead, wantWrite, closed, failed };

    TlsStream(const TlsContext& context, int descriptor);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    Result handshake();
    Result read(char* data, std::size_t size, std::size_t& got);
    Result write(const char* data, std::size_t size, std::size_t& written);
    // Decrypted bytes OpenSSL holds that the socket no longer signals.
    bool pending() const;
    // Sends the close alert once, without waiting for the peer's; reading goes on.
    void shutdown();

private:
    Result _result(int returned);

    ssl_st* _ssl = nullptr;
    bool _broken = false; // after a failure nothing more is sent or read
    bool _shutDown = false;
};

} // namespace tarvelo::server
