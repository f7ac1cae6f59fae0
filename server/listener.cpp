#include "listener.h"

#include "core/time.h"
#include "socket_buffers.h"
#include "tls_tickets.h"

#include <QDebug>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// Qt keeps one OpenSSL context per socket unless it is handed one (its own HTTP client shares
// them this way); building a context loads the certificate chain and key again, which was
// most of the cost of a login. Qt 6 exports these two for that purpose.
class QSslContext;
class QSslSocketPrivate {
public:
    static std::shared_ptr<QSslContext> sslContext(QSslSocket* socket);
    static void checkSettingSslContext(QSslSocket* socket, std::shared_ptr<QSslContext> context);
};

namespace tarvelo::server {

namespace {

// After an accept that failed for want of resources (file descriptors, memory), QTcpServer
// stops accepting; it is started again after this pause.
constexpr std::chrono::milliseconds acceptRetry{200};
// Finished handshakes waiting to be taken by the HTTP side.
constexpr int handOverQueue = 1000;
// A connection turned away is asked back within this at most.
constexpr qint64 maxRetryAfterMs = 120000;

// The PROXY protocol v2 header (HAProxy's "send-proxy-v2"): a 12-byte signature, version and
// command, address family, the length of what follows, then the addresses.
constexpr unsigned char proxySignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr size_t proxyFixedBytes = 16;
constexpr size_t proxyMaxBytes = proxyFixedBytes + 1024; // addresses and a few TLVs

struct ProxyHeader {
    enum { incomplete, bad, complete } state = incomplete;
    size_t bytes = 0;
    QHostAddress source; // null for a LOCAL header (the balancer's own health check)
};

ProxyHeader parseProxyHeader(const unsigned char* data, size_t size)
{
    ProxyHeader header;
    if (std::memcmp(data, proxySignature, std::min(size, sizeof proxySignature)) != 0)
        return {ProxyHeader::bad, 0, QHostAddress()};
    if (size < proxyFixedBytes)
        return header;
    const unsigned versionCommand = data[12];
    const unsigned family = data[13];
    const size_t length = (size_t(data[14]) << 8) | data[15];
    if ((versionCommand >> 4) != 2 || (versionCommand & 0xF) > 1 || proxyFixedBytes + length > proxyMaxBytes)
        return {ProxyHeader::bad, 0, QHostAddress()};
    header.bytes = proxyFixedBytes + length;
    if (size < header.bytes)
        return header;
    header.state = ProxyHeader::complete;
    if ((versionCommand & 0xF) == 0) // LOCAL
        return header;
    const unsigned char* addresses = data + proxyFixedBytes;
    if (family == 0x11 && length >= 12) {
        quint32 ip = 0;
        std::memcpy(&ip, addresses, 4);
        header.source = QHostAddress(ntohl(ip));
    } else if (family == 0x21 && length >= 36) {
        header.source = QHostAddress(addresses);
    } else {
        return {ProxyHeader::bad, 0, QHostAddress()};
    }
    return header;
}

QHostAddress peerOf(qintptr descriptor)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return {};
    QHostAddress peer;
    peer.setAddress(reinterpret_cast<const sockaddr*>(&address));
    return peer;
}

// An address over its rate is turned away at the WebSocket upgrade, before any WebSocket
// exists: "503" with Retry-After, the standard answer of a service that is busy for now. The
// same time is also in the status line, which is all that some WebSocket clients (Qt's among
// them) report of a refused upgrade. The request is read first, so that the close that follows
// the answer is a clean one and never a reset of unread data.
void turnAway(QSslSocket* socket, int retryAfterSeconds)
{
    const auto answered = std::make_shared<bool>(false);
    const auto answer = [socket, retryAfterSeconds, answered] {
        if (*answered)
            return;
        if (socket->peek(socket->bytesAvailable()).indexOf("\r\n\r\n") < 0) {
            if (socket->bytesAvailable() >= socket->readBufferSize())
                socket->abort(); // no request head fits the pre-login read bound
            return;
        }
        *answered = true;
        socket->readAll();
        const auto seconds = QByteArray::number(retryAfterSeconds);
        socket->write("HTTP/1.1 503 retry after " + seconds + " s\r\nRetry-After: " + seconds
                      + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
    };
    QObject::connect(socket, &QIODevice::readyRead, socket, answer);
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    answer();
}

} // namespace

// Reads the PROXY header of one accepted connection straight from its descriptor, so that the
// bytes after it (the TLS ClientHello) stay in the kernel for the TLS socket to read.
class TlsListener::ProxyHeaderReader : public QObject {
public:
    ProxyHeaderReader(TlsListener& listener, qintptr descriptor)
        : QObject(&listener), _listener(listener), _descriptor(descriptor),
          _notifier(descriptor, QSocketNotifier::Read)
    {
        ::fcntl(int(descriptor), F_SETFL, ::fcntl(int(descriptor), F_GETFL) | O_NONBLOCK);
        QObject::connect(&_notifier, &QSocketNotifier::activated, this, [this] { _read(); });
        _deadline.setSingleShot(true);
        QObject::connect(&_deadline, &QTimer::timeout, this, [this] { _fail(); });
        _deadline.start(_listener._limits.handshakeTimeout);
    }
    ~ProxyHeaderReader() override
    {
        if (_descriptor >= 0) {
            ::close(int(_descriptor));
            _listener._leave();
        }
    }

private:
    void _read()
    {
        unsigned char data[proxyMaxBytes];
        const auto got = ::recv(int(_descriptor), data, sizeof data, MSG_PEEK);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (got <= 0)
            return _fail();
        const auto header = parseProxyHeader(data, size_t(got));
        if (header.state == ProxyHeader::bad)
            return _fail();
        if (header.state == ProxyHeader::incomplete)
            return;
        if (::recv(int(_descriptor), data, header.bytes, 0) != ssize_t(header.bytes))
            return _fail();
        _notifier.setEnabled(false);
        const auto descriptor = std::exchange(_descriptor, -1);
        _listener._startTls(descriptor, header.source.isNull() ? peerOf(descriptor) : header.source);
        deleteLater();
    }
    void _fail()
    {
        _notifier.setEnabled(false);
        _deadline.stop();
        deleteLater(); // closes the descriptor and gives the slot back
    }

    TlsListener& _listener;
    qintptr _descriptor;
    QSocketNotifier _notifier;
    QTimer _deadline;
};

TlsListener::TlsListener(QSslConfiguration tls, ListenerLimits limits, QObject* parent)
    : QTcpServer(parent), _tls(std::move(tls)), _limits(limits)
{
    setMaxPendingConnections(handOverQueue);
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
        setMaxPendingConnections(handOverQueue);
        if (isListening())
            resumeAccepting();
    }
}

void TlsListener::incomingConnection(qintptr descriptor)
{
    _take();
    if (_limits.proxyProtocol) {
        new ProxyHeaderReader(*this, descriptor);
        return;
    }
    _startTls(descriptor, peerOf(descriptor));
}

void TlsListener::_startTls(qintptr descriptor, const QHostAddress& client)
{
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(int(descriptor));
        delete socket;
        _leave();
        return;
    }
    const Key key{socket->peerAddress(), socket->peerPort()};
    if (_entries.contains(key)) { // cannot happen for a live TCP connection
        socket->abort();
        socket->deleteLater();
        _leave();
        return;
    }
    keepSocketBuffersSmall(socket);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->setReadBufferSize(_limits.preLoginReadBuffer);
    socket->setSslConfiguration(_tls);

    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, socket, [socket] { socket->abort(); });
    deadline->start(_limits.handshakeTimeout);
    _entries.insert(key, Entry{socket, socket, deadline, client, _retryAfter(client)});

    const auto dropUnencrypted = [socket] {
        if (!socket->isEncrypted())
            socket->deleteLater();
    };
    QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, dropUnencrypted);
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, dropUnencrypted);
    // Gone before login, at whatever stage: the slot is free at once, whoever frees the socket.
    QObject::connect(socket, &QAbstractSocket::disconnected, this, [this, key, socket] { _release(key, socket); });
    QObject::connect(socket, &QObject::destroyed, this, [this, key, socket](QObject*) { _release(key, socket); });
    QObject::connect(socket, &QSslSocket::encrypted, this, [this, key, socket] {
        if (!_context)
            _context = QSslSocketPrivate::sslContext(socket);
        const auto entry = _entries.constFind(key);
        if (entry != _entries.cend() && entry->raw == socket && entry->retryAfterSeconds > 0)
            return turnAway(socket, entry->retryAfterSeconds);
        addPendingConnection(socket);
    });
    if (_context)
        QSslSocketPrivate::checkSettingSslContext(socket, _context);
    socket->startServerEncryption();
    prepareTlsContext(QSslSocketPrivate::sslContext(socket));
}

Admission TlsListener::upgraded(const QHostAddress& address, quint16 port)
{
    auto it = _entries.find(Key{address, port});
    if (it == _entries.end() || !it->socket)
        return {};
    // The session's own login deadline takes over; the timer would stay for the connection's life.
    delete std::exchange(it->deadline, nullptr);
    return {it->client};
}

QSslSocket* TlsListener::socketOf(const QHostAddress& address, quint16 port) const
{
    const auto it = _entries.find(Key{address, port});
    return it == _entries.end() ? nullptr : it->socket.data();
}

QSslSocket* TlsListener::loggedIn(const QHostAddress& address, quint16 port)
{
    const Key key{address, port};
    auto it = _entries.find(key);
    if (it == _entries.end() || !it->socket)
        return nullptr;
    QSslSocket* socket = it->socket;
    delete std::exchange(it->deadline, nullptr);
    socket->setReadBufferSize(0);
    _release(key, socket);
    return socket;
}

void TlsListener::ended(const QHostAddress& address, quint16 port)
{
    const Key key{address, port};
    const auto it = _entries.find(key);
    if (it != _entries.end())
        _release(key, it->raw);
}

void TlsListener::_release(const Key& key, const QObject* socket)
{
    // Only this connection's entry: the same peer port may already belong to a new one.
    auto it = _entries.find(key);
    if (it == _entries.end() || it->raw != socket)
        return;
    _entries.erase(it);
    _leave();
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
