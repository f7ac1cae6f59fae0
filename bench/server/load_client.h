#pragma once
// The clients of the server benchmark's load generator: one speaks tarvelo's protocol
// (login, envelopes to a peer), the other MQTT 3.1.1 over WebSocket (CONNECT, SUBSCRIBE to
// its own topic, QoS 0 PUBLISH to the peer's), so the same traffic runs against
// tarvelo-server and against mosquitto.

#include "core/json.h"

#include <QByteArray>
#include <QSslConfiguration>
#include <QString>
#include <QWebSocket>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace bench {

enum class Protocol { tarvelo, mqtt };

// Why an attempt to connect and log in ended without a login: the server was down (the
// connection refused, or a login lost); the server said to come back later (a refused upgrade,
// or a close frame before the login); the connection closed or reset under the client with no
// word from the server; anything else (a TLS error, a time-out).
enum class Failure { serverDown, refused, reset, other };

class LoadClient {
public:
    virtual ~LoadClient() = default;

    // Starts connecting and logging in; `ready` or `failed` follows.
    virtual void open() = 0;
    // Sends one message with the given payload to the peer (a client of the same kind).
    virtual void sendTo(const LoadClient& peer, const std::string& payload) = 0;
    virtual bool connected() const { return _socket.state() == QAbstractSocket::ConnectedState; }
    void close() { _socket.abort(); }
    QString lastError() const { return QString::number(int(_error)) + " " + _socket.errorString(); }

    std::function<void()> ready;
    std::function<void(Failure)> failed;
    std::function<void(std::string_view payload)> received;
    bool isReady = false;
    bool hasFailed = false; // the last attempt ended without a login
    int attempt = 0;        // attempts without a login since the last one (the back-off's)
    // The time the server asked for when it refused the last attempt (zero when it named none).
    std::chrono::milliseconds retryAfter{0};

    static std::unique_ptr<LoadClient> make(Protocol protocol, QString url, const QSslConfiguration& tls, int index);

protected:
    LoadClient(QString url, const QSslConfiguration& tls);
    void _connectSignals();
    void _becomeReady();
    void _reopen(const std::function<void()>& open);
    virtual void _onConnected() = 0;
    virtual void _onText(const QString&) {}
    virtual void _onBinary(const QByteArray&) {}

    QString _url;
    QWebSocket _socket;
    bool _failedReported = false;
    bool _closeFrame = false; // a WebSocket close began on this connection

    QAbstractSocket::SocketError _error = QAbstractSocket::UnknownSocketError;
};

} // namespace bench
