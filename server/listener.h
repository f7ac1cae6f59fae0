#pragma once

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
    // Connections between accept and login. At this many the port stops taking new ones until
    // one of them ends; the kernel keeps the rest waiting in its backlog.
    int preLoginTotal = 512;
    // From one source address; more are closed as soon as they are accepted.
    int preLoginPerAddress = 64;
    // From accept to the WebSocket upgrade (TLS handshake and the HTTP request).
    std::chrono::milliseconds handshakeTimeout{10000};
    // Bytes read ahead from a connection before its login (the login frame is a few hundred).
    qint64 preLoginReadBuffer = 16 * 1024;
};

// The TLS port. Qt's QSslServer counts connections still in their TLS handshake against
// the pending-connection limit (30) and stops accepting when it is reached; it starts again
// only when a finished connection is taken, so connections that die during their handshake
// (closed, reset) leave the port deaf for good. This listener runs the handshakes itself,
// never counts them against that limit, and bounds them on its own terms (ListenerLimits).
class TlsListener : public QTcpServer {
    Q_OBJECT

public:
    TlsListener(QSslConfiguration tls, ListenerLimits limits, QObject* parent = nullptr);

    // The connection from this peer became a WebSocket: its handshake deadline ends.
    void upgraded(const QHostAddress& address, quint16 port);
    // The connection from this peer logged in: it no longer counts as pre-login and reads
    // without the pre-login bound. Returns its TLS socket (null when it is gone).
    QSslSocket* loggedIn(const QHostAddress& address, quint16 port);
    int preLoginCount() const { return int(_entries.size()); }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Entry {
        QPointer<QSslSocket> socket;
        const QObject* raw = nullptr; // compared only, also while it is being destroyed
        QTimer* deadline = nullptr; // owned by the socket
    };
    using Key = QPair<QHostAddress, quint16>;

    void _release(const Key& key);
    void _admitMore();

    QSslConfiguration _tls;
    ListenerLimits _limits;
    QHash<Key, Entry> _entries;
    QHash<QHostAddress, int> _perAddress;
    bool _paused = false;
    std::shared_ptr<QSslContext> _context; // shared by every connection after the first
};

} // namespace tarvelo::server
