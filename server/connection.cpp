#include "connection.h"

#include "http_upgrade.h"
#include "listener.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <type_traits>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvelo::server {

namespace {

// Decrypted bytes taken in one go; more waits for the next turn of the event loop, so that
// one fast sender does not hold up the others.
constexpr std::size_t readChunk = 16 * 1024;
constexpr std::size_t readPerTurn = 256 * 1024;
// A request head of ours is a few hundred bytes.
constexpr std::size_t maxRequestHead = 16 * 1024;
// Answers to pings are not queued beyond this many unsent bytes.
constexpr std::size_t maxUnsentPongs = 64 * 1024;
// Sent bytes at the front of the send queue are dropped once there are this many.
constexpr std::size_t compactAfter = 64 * 1024;
// How long a closing handshake or the end of an answer may take.
constexpr int closingMs = 3000;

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

QHostAddress peerOf(int descriptor)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return {};
    QHostAddress peer;
    peer.setAddress(reinterpret_cast<const sockaddr*>(&address));
    // Seen through a dual-stack socket, an IPv4 client is still an IPv4 client.
    bool v4 = false;
    const auto ip = peer.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip) : peer;
}

// Notifiers and timers may be what is being delivered when the connection ends.
template <typename T>
void dispose(std::unique_ptr<T>& object)
{
    if (!object)
        return;
    if constexpr (std::is_same_v<T, QSocketNotifier>)
        object->setEnabled(false);
    else
        object->stop();
    object.release()->deleteLater();
}

} // namespace

Connection::Connection(int descriptor, const TlsContext& tls, bool proxyHeader, TlsListener& listener)
    : QObject(&listener), _descriptor(descriptor), _state(proxyHeader ? State::proxyHeader : State::handshake),
      _tls(tls, descriptor), _listener(&listener), _frames(0)
{
    _read = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
    QObject::connect(_read.get(), &QSocketNotifier::activated, this, &Connection::_readable);
    _startTimer(int(listener._limits.handshakeTimeout.count()));
    if (!proxyHeader)
        _client = peerOf(descriptor);
}

Connection::~Connection()
{
    _preLogin = false; // the listener may be gone already
    _read.reset();
    _write.reset();
    if (_descriptor >= 0)
        ::close(_descriptor);
}

void Connection::_startTimer(int ms)
{
    if (!_timer) {
        _timer = std::make_unique<QTimer>();
        _timer->setSingleShot(true);
        QObject::connect(_timer.get(), &QTimer::timeout, this, &Connection::_finish);
    }
    _timer->start(ms);
}

void Connection::leavePreLogin()
{
    if (!std::exchange(_preLogin, false))
        return;
    if (_listener)
        _listener->_leave();
}

void Connection::_readable()
{
    if (_state == State::gone)
        return;
    if (_state == State::proxyHeader)
        return _readProxyHeader();
    if (_state == State::handshake)
        return _handshake();
    _readTls();
    if (_writeWhenReadable && _state != State::gone) {
        _writeWhenReadable = false;
        _flush();
    }
}

void Connection::_writable()
{
    if (_state == State::gone)
        return;
    _wantWrite(false);
    if (_state == State::handshake)
        return _handshake();
    if (std::exchange(_readWhenWritable, false)) {
        _read->setEnabled(true);
        _readTls();
    }
    if (_state != State::gone)
        _flush();
}

void Connection::_wantWrite(bool on)
{
    if (on && !_write) {
        _write = std::make_unique<QSocketNotifier>(_descriptor, QSocketNotifier::Write);
        QObject::connect(_write.get(), &QSocketNotifier::activated, this, &Connection::_writable);
        return;
    }
    if (_write && _write->isEnabled() != on)
        _write->setEnabled(on);
}

// Read straight from the descriptor, so that the bytes after it (the TLS ClientHello) stay in
// the kernel for OpenSSL to read.
void Connection::_readProxyHeader()
{
    unsigned char data[proxyMaxBytes];
    const auto got = ::recv(_descriptor, data, sizeof data, MSG_PEEK);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0)
        return _finish();
    const auto header = parseProxyHeader(data, size_t(got));
    if (header.state == ProxyHeader::bad)
        return _finish();
    if (header.state == ProxyHeader::incomplete)
        return;
    if (::recv(_descriptor, data, header.bytes, 0) != ssize_t(header.bytes))
        return _finish();
    _client = header.source.isNull() ? peerOf(_descriptor) : header.source;
    _state = State::handshake;
    if (_listener)
        _listener->_clientKnown(*this);
    if (_state == State::handshake)
        _handshake();
}

void Connection::_handshake()
{
    switch (_tls.handshake()) {
    case TlsStream::done:
        _state = State::request;
        return _readTls(); // the request may have come with the handshake's last flight
    case TlsStream::wantRead: return;
    case TlsStream::wantWrite: return _wantWrite(true);
    case TlsStream::closed:
    case TlsStream::failed: return _finish();
    }
}

void Connection::_readTls()
{
    char data[readChunk];
    std::size_t taken = 0;
    while (_state != State::gone && _state != State::handshake && _state != State::proxyHeader) {
        if (taken >= readPerTurn) {
            // OpenSSL may hold the rest already, where the socket no longer signals it.
            if (_tls.pending())
                QTimer::singleShot(0, this, [this] { _readable(); });
            return;
        }
        std::size_t got = 0;
        switch (_tls.read(data, sizeof data, got)) {
        case TlsStream::done:
            taken += got;
            _received(std::string_view(data, got));
            continue;
        case TlsStream::wantRead: return;
        case TlsStream::wantWrite:
            // Level-triggered: the socket stays readable until OpenSSL can go on.
            _readWhenWritable = true;
            _read->setEnabled(false);
            return _wantWrite(true);
        case TlsStream::closed:
        case TlsStream::failed: return _finish();
        }
    }
}

void Connection::_received(std::string_view data)
{
    switch (_state) {
    case State::request: {
        _in.append(data);
        auto head = http::parseRequestHead(_in, maxRequestHead);
        if (head.state == http::Head::incomplete)
            return;
        if (head.state == http::Head::bad) {
            _in.clear();
            return respond(http::response(400, "Bad Request"));
        }
        _in.erase(0, head.bytes);
        _state = State::decided;
        if (_listener)
            _listener->_requested(*this, head.request);
        if (_state == State::decided)
            respond(http::response(503, "Service Unavailable"));
        return;
    }
    case State::open:
    case State::closing: return _webSocketData(data);
    default: return; // an answer is on its way: whatever else comes is read and dropped
    }
}

void Connection::_webSocketData(std::string_view data)
{
    std::vector<ws::Event> events;
    _frames.feed(data, events);
    for (auto& event : events) {
        if (_state != State::open && _state != State::closing)
            return;
        switch (event.kind) {
        case ws::Event::text:
            if (_state == State::open && _events)
                _events->textMessage(event.payload);
            break;
        case ws::Event::binary:
            if (_state == State::open && _events)
                _events->binaryMessage();
            break;
        case ws::Event::ping:
            // A peer that pings without reading gets no more answers than fit the bound.
            if (bytesToWrite() < maxUnsentPongs)
                _queue(ws::encodeFrame(ws::Opcode::pong, event.payload));
            break;
        case ws::Event::pong: break;
        case ws::Event::close:
            _peerClosed = true;
            if (_state == State::open) {
                // The peer's code back, as the closing handshake asks.
                _queue(event.code == 1005 ? ws::encodeFrame(ws::Opcode::close, {}) : ws::encodeClose(event.code, {}));
                _state = State::closing;
                _startTimer(closingMs);
            }
            _flush();
            break;
        case ws::Event::fail:
            if (_state == State::open) {
                _queue(ws::encodeClose(event.code, event.payload));
                _state = State::closing;
                _startTimer(closingMs);
            }
            _peerClosed = true; // nothing more is read from a peer that broke the protocol
            _flush();
            break;
        }
    }
}

void Connection::respond(std::string answer)
{
    if (_state != State::request && _state != State::decided)
        return;
    _state = State::draining;
    std::string().swap(_in);
    _startTimer(closingMs);
    _queue(std::move(answer));
    _flush();
}

void Connection::upgrade(std::string_view key)
{
    if (_state != State::decided)
        return;
    _state = State::open;
    dispose(_timer); // the session's own login deadline takes over
    _queue(http::switchingProtocols(key));
    if (!_in.empty()) {
        // Frames sent before the answer came: read once the session is listening.
        QTimer::singleShot(0, this, [this] {
            if (_state == State::open || _state == State::closing)
                _webSocketData(std::exchange(_in, {}));
        });
    }
}

void Connection::sendText(std::string_view text)
{
    if (_state != State::open)
        return;
    _queue(ws::encodeFrame(ws::Opcode::text, text));
}

void Connection::close(int code, std::string_view reason)
{
    if (_state != State::open)
        return;
    _state = State::closing;
    _queue(ws::encodeClose(code, reason));
    _startTimer(closingMs);
}

void Connection::abort()
{
    _finish();
}

void Connection::_queue(std::string frame)
{
    // Sent when the socket is next writable: frames queued in one turn of the event loop go
    // out together.
    if (_out.empty())
        _out = std::move(frame);
    else
        _out.append(frame);
    if (!_writeWhenReadable)
        _wantWrite(true);
}

void Connection::_flush()
{
    while (_outSent < _out.size()) {
        std::size_t written = 0;
        switch (_tls.write(_out.data() + _outSent, _out.size() - _outSent, written)) {
        case TlsStream::done: _outSent += written; continue;
        case TlsStream::wantWrite:
            // A slow reader that never quite catches up must not make the queue keep what it
            // already took.
            if (_outSent >= compactAfter && _outSent * 2 >= _out.size()) {
                _out.erase(0, _outSent);
                _outSent = 0;
            }
            return _wantWrite(true);
        case TlsStream::wantRead:
            _writeWhenReadable = true;
            return _wantWrite(false);
        case TlsStream::closed:
        case TlsStream::failed: return _finish();
        }
    }
    std::string().swap(_out);
    _outSent = 0;
    _wantWrite(false);
    _afterFlush();
}

void Connection::_afterFlush()
{
    if (_state == State::closing && _peerClosed)
        _state = State::draining;
    if (_state == State::draining) {
        // Done speaking: the peer sees the end, and what it still sends is read and dropped
        // until it closes too, so that the close is never a reset of unread data (which would
        // also throw away the answer or close frame still on its way).
        _tls.shutdown();
        ::shutdown(_descriptor, SHUT_WR);
    }
}

void Connection::_finish()
{
    if (_state == State::gone)
        return;
    _state = State::gone;
    _tls.shutdown();
    dispose(_read);
    dispose(_write);
    dispose(_timer);
    if (_descriptor >= 0)
        ::close(std::exchange(_descriptor, -1));
    std::string().swap(_in);
    std::string().swap(_out);
    _outSent = 0;
    leavePreLogin();
    if (_listener)
        _listener->_ended(*this);
    if (_events)
        _events->ended();
}

} // namespace tarvelo::server
