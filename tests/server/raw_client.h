#pragma once
// A raw protocol client for the server tests: a WebSocket that keeps every frame it receives,
// and the helpers to sign a login.

#include "core/codec.h"
#include "core/crypto/identity.h"
#include "core/json.h"
#include "data/signaling_client.h"

#include <QDateTime>
#include <QSslSocket>
#include <QTest>
#include <QWebSocket>
#include <QtEndian>

#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace testing {

using tarvelo::Identity;
using tarvelo::Json;

// The "t" of a frame; empty for anything else (no frame in time, not an object).
inline std::string typeOf(const Json& frame)
{
    return frame.is_object() ? frame.value("t", "") : std::string();
}

// A member of a frame as text; empty when the frame or the member is something else.
inline std::string textOf(const Json& frame, const char* key)
{
    if (!frame.is_object() || !frame.contains(key) || !frame[key].is_string())
        return {};
    return frame[key].get<std::string>();
}

// A WebSocket that keeps every received frame.
class RawClient {
public:
    explicit RawClient(const QString& url)
    {
        _socket.setSslConfiguration(tarvelo::SignalingClient::tlsConfiguration());
        QObject::connect(&_socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
            _frames.push_back(Json::parse(text.toStdString(), nullptr, false));
        });
        QObject::connect(&_socket, &QWebSocket::disconnected, [this] { _closed = true; });
        _socket.open(QUrl(url));
    }

    bool waitOpen() { return QTest::qWaitFor([&] { return _socket.state() == QAbstractSocket::ConnectedState; }, 5000); }
    bool closed() const { return _closed; }
    bool waitClosed(int ms = 5000) { return QTest::qWaitFor([&] { return _closed; }, ms); }
    QWebSocket& socket() { return _socket; }

    void send(const Json& frame) { _socket.sendTextMessage(QString::fromStdString(frame.dump())); }
    void sendText(const QString& text) { _socket.sendTextMessage(text); }

    // The next frame, or null when none came in time.
    Json next(int ms = 3000)
    {
        if (!QTest::qWaitFor([&] { return !_frames.empty(); }, ms))
            return Json();
        auto frame = _frames.front();
        _frames.pop_front();
        return frame;
    }
    // The next frame of this type, skipping others.
    Json nextOf(const std::string& type, int ms = 3000)
    {
        for (int i = 0; i < 20; ++i) {
            auto frame = next(ms);
            if (frame.is_null() || typeOf(frame) == type)
                return frame;
        }
        return Json();
    }

private:
    QWebSocket _socket;
    std::deque<Json> _frames;
    bool _closed = false;
};

// A WebSocket spoken by hand over TLS, for what a WebSocket library hides or refuses: a chosen
// source address, the answer to a refused upgrade, and the close frame's code and reason
// exactly as they are on the wire.
class WireClient {
public:
    struct Close {
        int code = 0;
        QString reason;
    };
    // An answer to the upgrade other than 101.
    struct Refusal {
        int status = 0;
        QString statusText;  // what follows the code on the status line
        int retryAfter = -1; // the Retry-After header in seconds, -1 without one
        bool endedCleanly = false; // the server closed after it, without a reset
    };

    explicit WireClient(quint16 port, const QString& source = QStringLiteral("127.0.0.1"))
    {
        _socket.setSslConfiguration(tarvelo::SignalingClient::tlsConfiguration());
        _socket.bind(QHostAddress(source));
        QObject::connect(&_socket, &QSslSocket::encrypted, [this, port] {
            _socket.write("GET /ws HTTP/1.1\r\nHost: localhost:" + QByteArray::number(port)
                          + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        });
        QObject::connect(&_socket, &QSslSocket::readyRead, [this] { _read(); });
        QObject::connect(&_socket, &QSslSocket::disconnected, [this] { _ended = true; });
        QObject::connect(&_socket, &QSslSocket::errorOccurred, [this](QAbstractSocket::SocketError error) {
            if (error == QAbstractSocket::RemoteHostClosedError)
                _ended = true;
            else if (error == QAbstractSocket::NetworkError || error == QAbstractSocket::ConnectionRefusedError)
                _reset = true, _ended = true;
        });
        _socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port, QStringLiteral("localhost"));
    }

    QSslSocket& socket() { return _socket; }
    bool upgraded() const { return _upgraded; }
    bool ended() const { return _ended; }
    bool reset() const { return _reset; }

    // The next text frame, or null when none came in time.
    Json next(int ms = 3000)
    {
        if (!QTest::qWaitFor([&] { return !_frames.empty() || _close; }, ms) || _frames.empty())
            return Json();
        auto frame = _frames.front();
        _frames.pop_front();
        return frame;
    }
    // The close frame the server sent, once it came.
    std::optional<Close> close(int ms = 5000)
    {
        QTest::qWaitFor([&] { return _close.has_value() || _ended; }, ms);
        return _close;
    }
    // The server's answer when it refused the upgrade, once the connection ended after it.
    std::optional<Refusal> refusal(int ms = 5000)
    {
        if (!QTest::qWaitFor([&] { return _ended; }, ms) || _head.isEmpty() || _upgraded)
            return std::nullopt;
        Refusal refusal;
        const auto lines = _head.split('\n');
        const auto status = lines.value(0).trimmed().split(' ');
        refusal.status = status.value(1).toInt();
        refusal.statusText = QString::fromLatin1(status.mid(2).join(' '));
        for (const auto& line : lines.mid(1)) {
            const auto colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare("retry-after", Qt::CaseInsensitive) == 0)
                refusal.retryAfter = line.mid(colon + 1).trimmed().toInt();
        }
        refusal.endedCleanly = _ended && !_reset;
        return refusal;
    }
    // A masked text frame, as a client must send it.
    void sendText(const QByteArray& payload)
    {
        QByteArray frame;
        frame.append(char(0x81));
        if (payload.size() < 126) {
            frame.append(char(0x80 | payload.size()));
        } else {
            frame.append(char(0x80 | 126));
            frame.append(char(payload.size() >> 8)).append(char(payload.size() & 0xFF));
        }
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        frame.append(mask, 4);
        for (qsizetype i = 0; i < payload.size(); ++i)
            frame.append(char(payload[i] ^ mask[i % 4]));
        _socket.write(frame);
    }
    void send(const Json& frame) { sendText(QByteArray::fromStdString(frame.dump())); }

private:
    void _read()
    {
        _buffer += _socket.readAll();
        if (!_upgraded) {
            const auto end = _buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            _upgraded = _buffer.startsWith("HTTP/1.1 101");
            _head = _buffer.left(end);
            _buffer.remove(0, end + 4);
        }
        while (_buffer.size() >= 2) {
            const int opcode = _buffer[0] & 0x0F;
            qsizetype length = _buffer[1] & 0x7F;
            qsizetype header = 2;
            if (length == 126) {
                if (_buffer.size() < 4)
                    return;
                length = qFromBigEndian<quint16>(_buffer.constData() + 2);
                header = 4;
            } else if (length == 127) {
                if (_buffer.size() < 10)
                    return;
                length = qsizetype(qFromBigEndian<quint64>(_buffer.constData() + 2));
                header = 10;
            }
            if (_buffer.size() < header + length)
                return;
            const auto payload = _buffer.mid(header, length);
            _buffer.remove(0, header + length);
            if (opcode == 0x1)
                _frames.push_back(Json::parse(payload.toStdString(), nullptr, false));
            else if (opcode == 0x8 && payload.size() >= 2)
                _close = Close{qFromBigEndian<quint16>(payload.constData()), QString::fromUtf8(payload.mid(2))};
            else if (opcode == 0x8)
                _close = Close{};
        }
    }

    QSslSocket _socket;
    QByteArray _buffer;
    QByteArray _head; // the answer to the upgrade: status line and headers
    std::deque<Json> _frames;
    std::optional<Close> _close;
    bool _upgraded = false;
    bool _ended = false;
    bool _reset = false;
};

Identity newIdentity()
{
    const auto seed = Identity::newSeed();
    return Identity::fromSeed(seed);
}

Json authFrame(const Identity& identity, const std::string& nonce, const std::string& origin, qint64 ts)
{
    const auto text = "tarvelo-auth-v1|" + nonce + "|" + std::to_string(ts) + "|" + origin;
    return Json{{"t", "auth"},
                {"idSign", identity.address()},
                {"idBox", identity.boxAddress()},
                {"ts", ts},
                {"sig", tarvelo::b64(identity.sign(tarvelo::asBytes(text)))}};
}


// A raw client that has logged in as the identity (a warning when no "ready" came).
inline std::unique_ptr<RawClient> loginRaw(const QString& url, const Identity& identity)
{
    auto client = std::make_unique<RawClient>(url);
    const auto challenge = client->next();
    client->send(authFrame(identity, textOf(challenge, "nonce"), textOf(challenge, "origin"),
                           QDateTime::currentMSecsSinceEpoch()));
    const auto ready = client->next();
    if (typeOf(ready) != "ready")
        qWarning() << "no ready";
    return client;
}

} // namespace testing
