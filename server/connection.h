#pragma once

#include "tls_stream.h"
#include "websocket_frames.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QSocketNotifier;
class QTimer;

namespace tarvelo::server {

class TlsListener;
namespace http {
struct Request;
}

// What the owner of an upgraded connection is told. A plain interface rather than signals: a
// connection of signals and slots costs a few hundred bytes, and there are thousands of these.
class ConnectionEvents {
public:
    virtual void textMessage(std::string& text) = 0;
    virtual void binaryMessage() = 0;
    // Once, however it ended (also after abort()).
    virtual void ended() = 0;

protected:
    ~ConnectionEvents() = default;
};

// One client connection of the port, from accept to close: the PROXY header when the port
// has one, TLS on the descriptor, the HTTP request, then the WebSocket. The listener decides
// what a request gets (an answer, or the upgrade); from the upgrade on, the session owns it.
// It keeps nothing between frames but the TLS session and what is waiting to be sent.
class Connection : public QObject {
    Q_OBJECT

public:
    Connection(int descriptor, const TlsContext& tls, bool proxyHeader, TlsListener& listener);
    ~Connection() override;

    // The client's address: from the PROXY header when there is one, else the TCP peer's.
    const QHostAddress& client() const { return _client; }

    // Answers the request and closes once the answer is out.
    void respond(std::string answer);
    // Accepts the WebSocket upgrade of the request with this key.
    void upgrade(std::string_view key);

    // WebSocket: queues a text message.
    void sendText(std::string_view text);
    // Starts the closing handshake; the connection ends when the peer answers (or soon after).
    void close(int code, std::string_view reason);
    // Ends the connection now.
    void abort();
    bool open() const { return _state == State::open; }
    std::size_t bytesToWrite() const { return _out.size() - _outSent; }
    void setMaxMessageBytes(std::size_t bytes) { _frames.setMaxMessageBytes(bytes); }
    // No longer counted against the listener's bound on connections before login.
    void leavePreLogin();

    // Who is told of messages and the end (null: nobody).
    void setEvents(ConnectionEvents* events) { _events = events; }

private:
    friend class TlsListener;
    enum class State : unsigned char { proxyHeader, handshake, request, decided, draining, open, closing, gone };

    void _readable();
    void _writable();
    void _readProxyHeader();
    void _handshake();
    void _readTls();
    void _received(std::string_view data);
    void _webSocketData(std::string_view data);
    void _queue(std::string frame);
    void _flush();
    void _wantWrite(bool on);
    void _afterFlush();
    void _startTimer(int ms);
    void _finish();

    int _descriptor;
    State _state;
    bool _peerClosed = false; // its close frame came
    bool _readWhenWritable = false; // OpenSSL asked for the socket to be writable to read on
    bool _writeWhenReadable = false; // and readable to write on
    bool _preLogin = true;
    int _retryAfterSeconds = 0; // turned away at its request: asked back after this long
    TlsStream _tls;
    QPointer<TlsListener> _listener;
    ConnectionEvents* _events = nullptr;
    QHostAddress _client;
    std::unique_ptr<QSocketNotifier> _read;
    std::unique_ptr<QSocketNotifier> _write;
    std::unique_ptr<QTimer> _timer; // the handshake's deadline, then the closing handshake's
    std::string _in; // the request head while it is incomplete
    std::string _out;
    std::size_t _outSent = 0;
    ws::FrameReader _frames;
};

} // namespace tarvelo::server
