/*
 * Seals and opens TLS session tickets without storing derived keys: each callback computes them
 * from the shared secret and the current period. Nodes with the same secret and agreeing clocks
 * therefore reach the same keys without talking to each other. useSharedTicketKeys attaches the
 * callback to a context, and OpenSSL runs it during handshakes. The secret can be replaced while
 * connections run, since a mutex guards it and the callback reads it anew each time.
 */
#include "tls_tickets.h"

#include "core/time.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <mutex>

namespace tarvelo::server {

namespace {

constexpr std::int64_t ticketPeriodMs = 12 * 3600 * 1000;

// `name` travels in the clear with the ticket and tells which period's key sealed it; the other
// two stay on the server.
struct TicketKey {
    std::array<unsigned char, 16> name{};
    std::array<unsigned char, 32> mac{};
    std::array<unsigned char, 32> aes{};
};

std::mutex secretMutex;
QByteArray ticketSecret;

// Computes HMAC-SHA256 over "label|period", for example "tls ticket mac|2", and keeps the first
// `size` bytes, at most 32. The label makes the three values of a period independent. Reads
// ticketSecret without locking: the caller holds secretMutex, which is not recursive.
void derive(const char* label, std::int64_t period, unsigned char* out, size_t size)
{
    const auto input = QByteArray(label) + '|' + QByteArray::number(period);
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(ticketSecret.constData()),
                                size_t(ticketSecret.size()));
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(input.constData()),
                                  size_t(input.size()));
    crypto_auth_hmacsha256_final(&state, mac);
    std::memcpy(out, mac, size);
    sodium_memzero(mac, sizeof mac);
}

TicketKey keyOf(std::int64_t period)
{
    TicketKey key;
    derive("tls ticket name", period, key.name.data(), key.name.size());
    derive("tls ticket mac", period, key.mac.data(), key.mac.size());
    derive("tls ticket aes", period, key.aes.data(), key.aes.size());
    return key;
}

// Only loads the keys into OpenSSL's two contexts; OpenSSL itself then encrypts or decrypts the
// ticket and computes its MAC.
bool useKey(const TicketKey& key, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, int encrypt)
{
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key.mac.data()), key.mac.size()),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_CTX_set_params(mac, params) != 1)
        return false;
    return encrypt ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes.data(), iv) == 1
                   : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes.data(), iv) == 1;
}

// OpenSSL's ticket key callback: 1 the key is used, 2 used and the ticket to be renewed, 0 an
// unknown key (a full handshake follows), -1 failure.
int ticketKeyCallback(SSL*, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                      int encrypt)
{
    std::lock_guard lock(secretMutex);
    if (ticketSecret.isEmpty())
        return encrypt ? -1 : 0;
    // At 100,000,000 ms the division by 43,200,000 gives period 2.
    const auto period = wallClockMs() / ticketPeriodMs;
    if (encrypt) {
        const auto key = keyOf(period);
        std::memcpy(name, key.name.data(), key.name.size());
        if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1)
            return -1;
        return useKey(key, iv, cipher, mac, 1) ? 1 : -1;
    }
    // A ticket sealed in period 2 is opened with 1 during period 2 and with 2 during period 3; in
    // period 4 no name matches and a full handshake follows. A ticket thus stays usable for at
    // least twelve hours and less than twenty-four.
    for (const auto candidate : {period, period - 1}) {
        const auto key = keyOf(candidate);
        if (std::memcmp(name, key.name.data(), key.name.size()) == 0)
            return useKey(key, iv, cipher, mac, 0) ? (candidate == period ? 1 : 2) : -1;
    }
    return 0;
}

} // namespace

void setTicketSecret(const QByteArray& secret)
{
    std::lock_guard lock(secretMutex);
    ticketSecret = secret;
}

void useSharedTicketKeys(SSL_CTX* context)
{
    SSL_CTX_set_tlsext_ticket_key_evp_cb(context, ticketKeyCallback);
}

} // namespace tarvelo::server
