#pragma once

#include "tls_stream.h"
#include "token_bucket.h"

#include <QHash>
#include <QHostAddress>
#include <QTcpServer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <string>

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
    // Every connection starts with a PROXY protocol v2 header from the balancer in front, which
    // names the client's address; connections without one are closed.
    bool proxyProtocol = false;
};

class Connection;
namespace http {
struct Request;
}

// The TLS port. It accepts, runs each connection's PROXY header, TLS handshake and HTTP
// request itself (Connection), and bounds the connections before login on its own terms
// (ListenerLimits). A pre-login connection holds one slot, given back exactly once however it
// leaves pre-login: login, close or reset by the peer at any stage, refusal, time-out.
class TlsListener : public QTcpServer {
    Q_OBJECT

public:
    // What a request gets. `webSocket` is given an upgraded connection (it may take it:
    // setParent(nullptr)); `plain` answers any other request with a complete HTTP response.
    struct Handlers {
        std::function<void(Connection&, const http::Request&)> webSocket;
        std::function<std::string(const http::Request&)> plain;
    };

    TlsListener(TlsContext tls, ListenerLimits limits, Handlers handlers, QObject* parent = nullptr);
    int preLoginCount() const { return _held; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    friend class Connection;

    void _clientKnown(Connection& connection);
    void _requested(Connection& connection, const http::Request& request);
    void _ended(Connection& connection);
    void _leave();
    void _take();
    int _retryAfter(const QHostAddress& client);
    void _pruneRates();

    TlsContext _tls;
    ListenerLimits _limits;
    Handlers _handlers;
    int _held = 0; // pre-login connections, also those still reading their PROXY header
    QHash<QHostAddress, TokenBucket> _rates;
    QHash<QHostAddress, qint64> _nextRetryMs; // when the next connection turned away is asked back
    QTimer _prune;
};

} // namespace tarvelo::server
