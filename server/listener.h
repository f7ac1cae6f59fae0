#pragma once

#include "token_bucket.h"

#include <QHash>
#include <QHostAddress>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <chrono>
#include <memory>

class QSslContext;

namespace tarvelo::server {

// Bounds on connections that have not logged in yet.
struct ListenerLimits {
    // Connections between accept and login, held exactly: at this many the port takes no new
    // one until one of them ends; the kernel keeps the rest waiting in its backlog.
    int preLoginTotal = 512;
    // New connections from one client address: this many at once, refilled at the rate below.
    // Beyond it a connection is told to come back later: its WebSocket upgrade is answered
    // "503" with Retry-After (and "retry after N s" in the status line).
    int perAddressBurst = 100;
    double perAddressPerSecond = 20;
    // From accept to the WebSocket upgrade (PROXY header, TLS handshake and the HTTP request).
    std::chrono::milliseconds handshakeTimeout{10000};
    // Bytes read ahead from a connection before its login (the login frame is a few hundred).
    qint64 preLoginReadBuffer = 16 * 1024;
    // Every connection starts with a PROXY protocol v2 header from the balancer in front, which
    // names the client's address; connections without one are closed.
    bool proxyProtocol = false;
};

// What the listener knows of a connection that became a WebSocket.
struct Admission {
    QHostAddress client; // the client's address (from the PROXY header when there is one)
};

// The TLS port. Qt's QSslServer counts connections still in their TLS handshake against
// the pending-connection limit (30) and stops accepting when it is reached; it starts again
// only when a finished connection is taken, so connections that die during their handshake
// (closed, reset) leave the port deaf for good. This listener runs the handshakes itself,
// never counts them against that limit, and bounds them on its own terms (ListenerLimits).
// A pre-login connection holds one slot, given back exactly once however it leaves pre-login:
// login, close or reset by the peer at any stage, refusal, time-out.
class TlsListener : public QTcpServer {
    Q_OBJECT

public:
    TlsListener(QSslConfiguration tls, ListenerLimits limits, QObject* parent = nullptr);

    // The connection from this peer became a WebSocket: its handshake deadline ends.
    Admission upgraded(const QHostAddress& address, quint16 port);
    // The connection from this peer logged in: it no longer counts as pre-login and reads
    // without the pre-login bound. Returns its TLS socket (null when it is gone).
    QSslSocket* loggedIn(const QHostAddress& address, quint16 port);
    // The connection under a WebSocket, while it is pre-login (null otherwise).
    QSslSocket* socketOf(const QHostAddress& address, quint16 port) const;
    // The WebSocket of this peer ended. Qt's HTTP server cuts every signal of a connection it
    // hands to the WebSocket side, so from the upgrade on the listener learns it only this way.
    void ended(const QHostAddress& address, quint16 port);
    int preLoginCount() const { return _held; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Entry {
        QPointer<QSslSocket> socket;
        const QObject* raw = nullptr; // compared only, also while it is being destroyed
        QTimer* deadline = nullptr; // owned by the socket
        QHostAddress client;
        int retryAfterSeconds = 0;
    };
    using Key = QPair<QHostAddress, quint16>;
    class ProxyHeaderReader;

    void _startTls(qintptr descriptor, const QHostAddress& client);
    void _release(const Key& key, const QObject* socket);
    void _leave();
    void _take();
    int _retryAfter(const QHostAddress& client);
    void _pruneRates();

    QSslConfiguration _tls;
    ListenerLimits _limits;
    QHash<Key, Entry> _entries;
    int _held = 0; // pre-login connections, also those still reading their PROXY header
    QHash<QHostAddress, TokenBucket> _rates;
    QHash<QHostAddress, qint64> _nextRetryMs; // when the next connection turned away is asked back
    QTimer _prune;
    std::shared_ptr<QSslContext> _context; // shared by every connection after the first
};

} // namespace tarvelo::server
