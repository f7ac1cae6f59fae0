#include "listener.h"

#include <QDebug>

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

} // namespace

TlsListener::TlsListener(QSslConfiguration tls, ListenerLimits limits, QObject* parent)
    : QTcpServer(parent), _tls(std::move(tls)), _limits(limits)
{
    // Finished handshakes are handed on at once; this bounds only that hand-over queue.
    setMaxPendingConnections(1000);
    QObject::connect(this, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError error) {
        qWarning().noquote() << "cannot accept a connection:" << errorString() << "(" << int(error) << ")";
        QTimer::singleShot(acceptRetry, this, [this] {
            if (!_paused && isListening())
                resumeAccepting();
        });
    });
}

void TlsListener::incomingConnection(qintptr descriptor)
{
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(int(descriptor));
        delete socket;
        return;
    }
    const Key key{socket->peerAddress(), socket->peerPort()};
    if (_perAddress.value(key.first) >= _limits.preLoginPerAddress || _entries.contains(key)) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    ++_perAddress[key.first];
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->setReadBufferSize(_limits.preLoginReadBuffer);
    socket->setSslConfiguration(_tls);

    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, socket, [socket] { socket->abort(); });
    deadline->start(_limits.handshakeTimeout);
    _entries.insert(key, Entry{socket, socket, deadline});

    const auto dropUnencrypted = [socket] {
        if (!socket->isEncrypted())
            socket->deleteLater();
    };
    QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, dropUnencrypted);
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, dropUnencrypted);
    QObject::connect(socket, &QSslSocket::encrypted, this, [this, socket] {
        if (!_context)
            _context = QSslSocketPrivate::sslContext(socket);
        addPendingConnection(socket);
    });
    QObject::connect(socket, &QObject::destroyed, this, [this, key, socket](QObject*) {
        // Only this connection's entry: the same peer port may already belong to a new one.
        auto it = _entries.find(key);
        if (it != _entries.end() && it->raw == socket)
            _release(key);
    });
    if (_context)
        QSslSocketPrivate::checkSettingSslContext(socket, _context);
    socket->startServerEncryption();

    if (int(_entries.size()) >= _limits.preLoginTotal && !_paused) {
        _paused = true;
        pauseAccepting();
    }
}

void TlsListener::upgraded(const QHostAddress& address, quint16 port)
{
    auto it = _entries.find(Key{address, port});
    if (it != _entries.end() && it->socket)
        it->deadline->stop();
}

QSslSocket* TlsListener::loggedIn(const QHostAddress& address, quint16 port)
{
    const Key key{address, port};
    auto it = _entries.find(key);
    if (it == _entries.end() || !it->socket)
        return nullptr;
    QSslSocket* socket = it->socket;
    it->deadline->stop();
    socket->setReadBufferSize(0);
    _release(key);
    return socket;
}

void TlsListener::_release(const Key& key)
{
    if (!_entries.remove(key))
        return;
    auto it = _perAddress.find(key.first);
    if (it != _perAddress.end() && --*it <= 0)
        _perAddress.erase(it);
    if (_paused && int(_entries.size()) < _limits.preLoginTotal) {
        _paused = false;
        resumeAccepting();
    }
}

} // namespace tarvelo::server
