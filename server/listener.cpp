#include "listener.h"

#include "connection.h"
#include "core/time.h"
#include "http_upgrade.h"

#include <QDebug>

#include <algorithm>
#include <cmath>
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvelo::server {

namespace {

// After an accept that failed for want of resources (file descriptors, memory), QTcpServer
// stops accepting; it is started again after this pause.
constexpr std::chrono::milliseconds acceptRetry{200};
// QTcpServer's own queue of accepted sockets, which this listener never fills.
constexpr int acceptQueue = 1000;
// A connection turned away is asked back within this at most.
constexpr qint64 maxRetryAfterMs = 120000;

} // namespace

TlsListener::TlsListener(TlsContext tls, ListenerLimits limits, Handlers handlers, QObject* parent)
    : QTcpServer(parent), _tls(std::move(tls)), _limits(limits), _handlers(std::move(handlers))
{
    setMaxPendingConnections(acceptQueue);
    QObject::connect(this, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError error) {
        qWarning().noquote() << "cannot accept a connection:" << errorString() << "(" << int(error) << ")";
        QTimer::singleShot(acceptRetry, this, [this] {
            if (isListening() && _held < _limits.preLoginTotal)
                resumeAccepting();
        });
    });
    _prune.setInterval(60000);
    QObject::connect(&_prune, &QTimer::timeout, this, &TlsListener::_pruneRates);
    _prune.start();
}

void TlsListener::_take()
{
    // QTcpServer accepts in a loop while its pending queue is below the maximum; a maximum of
    // zero ends that loop before the next accept, which holds the total exactly.
    if (++_held >= _limits.preLoginTotal)
        setMaxPendingConnections(0);
}

void TlsListener::_leave()
{
    if (--_held < _limits.preLoginTotal && maxPendingConnections() == 0) {
        setMaxPendingConnections(acceptQueue);
        if (isListening())
            resumeAccepting();
    }
}

void TlsListener::incomingConnection(qintptr descriptor)
{
    _take();
    const int fd = int(descriptor);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto* connection = new Connection(fd, _tls, _limits.proxyProtocol, *this);
    if (!_limits.proxyProtocol)
        _clientKnown(*connection);
}

void TlsListener::_clientKnown(Connection& connection)
{
    // Counted as the handshake starts: handshakes are what a crowd costs.
    connection._retryAfterSeconds = _retryAfter(connection.client());
}

void TlsListener::_requested(Connection& connection, const http::Request& request)
{
    if (connection._retryAfterSeconds > 0) {
        // An address over its rate is turned away at the upgrade, before any WebSocket exists:
        // "503" with Retry-After, the standard answer of a service that is busy for now. The
        // same time is also in the status line, which is all that some WebSocket clients (Qt's
        // among them) report of a refused upgrade.
        const auto seconds = std::to_string(connection._retryAfterSeconds);
        connection.respond(http::response(503, "retry after " + seconds + " s", {{"Retry-After", seconds}}));
        return;
    }
    if (const auto key = http::webSocketKey(request)) {
        connection.upgrade(*key);
        if (_handlers.webSocket)
            _handlers.webSocket(connection, request);
        else
            connection.close(ws::closeTryAgainLater, "not ready");
        return;
    }
    connection.respond(_handlers.plain ? _handlers.plain(request) : http::response(404, "Not Found"));
}

void TlsListener::_ended(Connection& connection)
{
    // Still ours (not taken by a session): freed here.
    if (connection.parent() == this)
        connection.deleteLater();
}

int TlsListener::_retryAfter(const QHostAddress& client)
{
    const auto now = steadyClockMs();
    const auto rate = _limits.perAddressPerSecond;
    auto& bucket = _rates[client];
    if (bucket.take(_limits.perAddressBurst, rate, now))
        return 0;
    // Those turned away are asked back one refill apart, not all at the same moment.
    auto& next = _nextRetryMs[client];
    const auto refill = qint64(std::ceil(1000.0 / rate));
    const auto firstToken = now + qint64(std::ceil((1.0 - bucket.tokens) * 1000.0 / rate));
    next = std::min(std::max(next + refill, firstToken), now + maxRetryAfterMs);
    return int(std::max<qint64>(1, (next - now + 999) / 1000));
}

void TlsListener::_pruneRates()
{
    // An address whose bucket is full again is as good as unknown.
    const auto now = steadyClockMs();
    const auto refillMs = qint64(1000.0 * _limits.perAddressBurst / _limits.perAddressPerSecond);
    for (auto it = _rates.begin(); it != _rates.end();)
        it = now - it->atMs > refillMs ? _rates.erase(it) : std::next(it);
    for (auto it = _nextRetryMs.begin(); it != _nextRetryMs.end();)
        it = *it < now ? _nextRetryMs.erase(it) : std::next(it);
}

} // namespace tarvelo::server
