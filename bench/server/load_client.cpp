/*
 * Connects and logs in over one reused WebSocket in either of two protocols, then passes opaque
 * payloads between peers. The base class turns socket signals into a ready or failed callback, and
 * the subclasses supply the handshake. Control starts at open(), runs through _reopen() to the
 * protocol's login exchange, and reaches _becomeReady() on the server's last login message; after
 * that, incoming frames go to the received callback. The flags set by the signal handlers are
 * shared state that _reopen() resets between connections.
 */
#include "load_client.h"

#include "core/codec.h"
#include "core/crypto/identity.h"
#include "data/signaling_client.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>
#include <QWebSocketHandshakeOptions>

#include <cstdio>

namespace bench {

using tarvelo::Json;

LoadClient::LoadClient(QString url, const QSslConfiguration& tls) : _url(std::move(url))
{
    // Must be in place before the first open(); later opens reuse the same socket and so the same
    // configuration.
    _socket.setSslConfiguration(tls);
}

// Called once, from the subclass constructors: the socket outlives its connections, so connecting
// again on a reopen would make each handler run twice.
void LoadClient::_connectSignals()
{
    QObject::connect(&_socket, &QWebSocket::connected, [this] { _onConnected(); });
    QObject::connect(&_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), [this](QAbstractSocket::SocketError error) { _error = error; });
    QObject::connect(&_socket, &QWebSocket::textMessageReceived, [this](const QString& text) { _onText(text); });
    QObject::connect(&_socket, &QWebSocket::binaryMessageReceived, [this](const QByteArray& data) { _onBinary(data); });
    QObject::connect(&_socket, &QWebSocket::aboutToClose, [this] { _closeFrame = true; });
    QObject::connect(&_socket, &QWebSocket::disconnected, [this] {
        // Saved before isReady is cleared, because the deferred verdict below needs to tell a lost
        // login from an attempt that never got one.
        const bool wasReady = isReady;
        isReady = false;
        // Limits a connection to one report, and keeps quiet while _reopen() is dropping the old
        // connection.
        if (_failedReported)
            return;
        _failedReported = true;
        // Losing an established login is not a failed attempt, so the flag stays false there
        // although the failed callback still runs.
        hasFailed = !wasReady;
        // The socket's error follows its "disconnected"; the attempt is judged once both are in.
        QTimer::singleShot(0, &_socket, [this, wasReady] {
            if (qEnvironmentVariableIsSet("TARVELO_BENCH_DEBUG"))
                std::fprintf(stderr, "disconnected ready=%d error=%d %s\n", wasReady, int(_error),
                             qPrintable(_socket.errorString()));
            // Cleared first so that a wait named by an earlier refusal does not carry over to this
            // failure.
            retryAfter = std::chrono::milliseconds(0);
            auto why = Failure::other;
            // The order of these tests matters: an earlier login outranks any socket error, and a
            // close frame is tested before RemoteHostClosedError so that a server that closed the
            // WebSocket properly counts as refusing, not as resetting.
            if (wasReady) {
                why = Failure::serverDown;
            } else if (const auto asked = tarvelo::SignalingClient::refusedUpgrade(_socket.errorString())) {
                why = Failure::refused;
                retryAfter = *asked;
            } else if (_error == QAbstractSocket::ConnectionRefusedError) {
                why = Failure::serverDown;
            } else if (_closeFrame) {
                why = Failure::refused;
            } else if (_error == QAbstractSocket::RemoteHostClosedError || _error == QAbstractSocket::NetworkError) {
                why = Failure::reset;
            }
            if (failed)
                failed(why);
        });
    });
}

void LoadClient::_reopen(const std::function<void()>& open)
{
    // Opening again drops the last connection, which says "disconnected" once more: not an attempt.
    _failedReported = true;
    open();
    // These resets come after open(), since dropping the old connection can set the same fields
    // through its own signals.
    _failedReported = false;
    _closeFrame = false;
    hasFailed = false;
    _error = QAbstractSocket::UnknownSocketError;
}

void LoadClient::_becomeReady()
{
    // Set before the callback, so that code run by ready() already sees a logged-in client; the
    // cleared count restarts the back-off.
    isReady = true;
    attempt = 0;
    if (ready)
        ready();
}

namespace {

// The ct of an envelope and an MQTT payload are the same text; finds it in a relayed frame
// without a full JSON parse (the generator must not be the limit).
std::string_view ctOf(const QByteArray& frame)
{
    // Matches compact JSON without a space after the colon. For {"ct":"abc"} the key is found at
    // 1, the text starts at 7 and ends at 10, giving a view of 3 bytes into the frame, valid as
    // long as the frame is.
    static const QByteArray key = "\"ct\":\"";
    const auto at = frame.indexOf(key);
    if (at < 0)
        return {};
    const auto start = at + key.size();
    const auto end = frame.indexOf('"', start);
    return std::string_view(frame.constData() + start, size_t(end - start));
}

// Logs in by answering the server's challenge with a signature. A fresh seed per object gives each
// client its own address.
class TarveloClient : public LoadClient {
public:
    TarveloClient(QString url, const QSslConfiguration& tls)
        : LoadClient(std::move(url), tls), _identity(tarvelo::Identity::fromSeed(tarvelo::Identity::newSeed()))
    {
        _address = QString::fromStdString(_identity.address());
        _connectSignals();
    }
    void open() override
    {
        _reopen([this] { _socket.open(QUrl(_url)); });
    }
    void sendTo(const LoadClient& peer, const std::string& payload) override
    {
        // The cast is unchecked, so the peer has to be a TarveloClient too.
        const auto& to = static_cast<const TarveloClient&>(peer)._address;
        // The JSON is put together as text without escaping, so the payload must hold no quotes or
        // backslashes. Address and payload go in with one two-argument arg() call, which keeps a
        // "%" and digit in one from being taken as a place marker.
        _socket.sendTextMessage(QStringLiteral(R"({"t":"envelope","id":"%1","to":"%2","kind":"session","ct":"%3"})")
                                    .arg(++_sent)
                                    .arg(to, QString::fromStdString(payload)));
    }

private:
    // Nothing to send yet: the login begins with the server's challenge.
    void _onConnected() override {}
    void _onText(const QString& text) override
    {
        if (isReady) {
            // A cheap prefix test replaces parsing once logged in, and relies on "t" being the
            // first key. The temporary UTF-8 bytes live until received returns, so a callback that
            // wants the payload later must copy it.
            if (text.startsWith(QLatin1String(R"({"t":"envelope")")) && received)
                received(ctOf(text.toUtf8()));
            return;
        }
        // With exceptions off, malformed text gives a discarded value, which the object test below
        // drops.
        const auto frame = Json::parse(text.toStdString(), nullptr, false);
        if (!frame.is_object())
            return;
        const auto type = frame.value("t", "");
        if (type == "challenge") {
            const auto ts = QDateTime::currentMSecsSinceEpoch();
            // The signature covers this exact text, so the ts sent in the frame has to be the same
            // number that was signed.
            const auto signedText = "tarvelo-auth-v1|" + frame.value("nonce", "") + "|" + std::to_string(ts) + "|"
                + frame.value("origin", "");
            _socket.sendTextMessage(QString::fromStdString(
                Json{{"t", "auth"},
                     {"idSign", _identity.address()},
                     {"idBox", _identity.boxAddress()},
                     {"ts", ts},
                     {"sig", tarvelo::b64(_identity.sign(tarvelo::asBytes(signedText)))}}
                    .dump()));
        } else if (type == "ready") {
            _becomeReady();
        }
    }

    tarvelo::Identity _identity;
    QString _address;
    quint64 _sent = 0;
};

// MQTT 3.1.1: the few packets a QoS 0 relay needs.
class MqttClient : public LoadClient {
public:
    MqttClient(QString url, const QSslConfiguration& tls, int index) : LoadClient(std::move(url), tls)
    {
        // The process id keeps generators on one machine apart, the index the clients within a
        // process. The topic doubles as the MQTT client id, and a broker drops the older of two
        // connections sharing an id.
        _topic = QStringLiteral("c/%1-%2").arg(QCoreApplication::applicationPid()).arg(index).toUtf8();
        _connectSignals();
    }
    void open() override
    {
        // A partial packet left from the previous connection would shift the parsing of the new
        // one.
        _buffer.clear();
        _reopen([this] {
            QWebSocketHandshakeOptions options;
            options.setSubprotocols({QStringLiteral("mqtt")});
            _socket.open(QUrl(_url), options);
        });
    }
    void sendTo(const LoadClient& peer, const std::string& payload) override
    {
        const auto& topic = static_cast<const MqttClient&>(peer)._topic;
        QByteArray body = lengthPrefixed(topic);
        body.append(payload.data(), qsizetype(payload.size()));
        // A QoS 0 PUBLISH has no packet id, so the payload follows the topic directly.
        _socket.sendBinaryMessage(packet(0x30, body));
    }

private:
    static QByteArray lengthPrefixed(const QByteArray& text)
    {
        QByteArray out;
        // Two length bytes, high one first: 300 bytes give 0x01 0x2c. The text must stay within
        // 65535 bytes.
        out.append(char(text.size() >> 8)).append(char(text.size() & 0xff)).append(text);
        return out;
    }
    static QByteArray packet(quint8 type, const QByteArray& body)
    {
        QByteArray out(1, char(type));
        auto length = body.size();
        // The length goes out in groups of 7 bits, lowest first, with the top bit meaning more
        // follow: 200 becomes 0xc8 0x01. The do loop still writes one zero byte for an empty body.
        do {
            quint8 byte = length % 128;
            length /= 128;
            if (length > 0)
                byte |= 0x80;
            out.append(char(byte));
        } while (length > 0);
        return out + body;
    }
    void _onConnected() override
    {
        QByteArray body = lengthPrefixed("MQTT");
        body.append(char(4));    // protocol level 3.1.1
        body.append(char(0x02)); // clean session
        body.append(char(0)).append(char(0)); // no keep-alive: the bench holds connections idle
        body.append(lengthPrefixed(_topic));
        _socket.sendBinaryMessage(packet(0x10, body));
    }
    void _onBinary(const QByteArray& data) override
    {
        // WebSocket messages need not match MQTT packet bounds, so bytes collect here and the loop
        // takes out whole packets, returning when the rest is incomplete.
        _buffer.append(data);
        for (;;) {
            if (_buffer.size() < 2)
                return;
            qsizetype length = 0, at = 1;
            int shift = 0;
            while (true) {
                if (at >= _buffer.size())
                    return;
                const auto byte = quint8(_buffer[at++]);
                // Reverses the encoding in packet(): 0xc8 0x01 gives 72 + (1 << 7) = 200.
                length += qsizetype(byte & 0x7f) << shift;
                shift += 7;
                if (!(byte & 0x80))
                    break;
            }
            if (_buffer.size() < at + length)
                return;
            const auto type = quint8(_buffer[0]) & 0xf0;
            // A copy, so the view passed to received survives the removal from the buffer, but not
            // the end of this loop pass.
            const auto body = _buffer.mid(at, length);
            _buffer.remove(0, at + length);
            if (type == 0x20) { // CONNACK: subscribe to our own topic
                QByteArray sub;
                // Packet id 1, the topic, then a requested QoS of 0. With a clean session the
                // subscription has to be made again after each connect.
                sub.append(char(0)).append(char(1)).append(lengthPrefixed(_topic)).append(char(0));
                _socket.sendBinaryMessage(packet(0x82, sub));
            } else if (type == 0x90) { // SUBACK
                _becomeReady();
            } else if (type == 0x30 && received && body.size() >= 2) {
                const auto topicLength = (quint8(body[0]) << 8) | quint8(body[1]);
                received(std::string_view(body.constData() + 2 + topicLength, size_t(body.size() - 2 - topicLength)));
            }
        }
    }

    QByteArray _topic;
    QByteArray _buffer;
};

} // namespace

std::unique_ptr<LoadClient> LoadClient::make(Protocol protocol, QString url, const QSslConfiguration& tls, int index)
{
    // The index matters to MQTT alone; a tarvelo client is told apart by its generated identity.
    if (protocol == Protocol::tarvelo)
        return std::make_unique<TarveloClient>(std::move(url), tls);
    return std::make_unique<MqttClient>(std::move(url), tls, index);
}

} // namespace bench
