#pragma once
// A raw protocol client for the server tests: a WebSocket that keeps every frame it receives,
// and the helpers to sign a login.

#include "core/codec.h"
#include "core/crypto/identity.h"
#include "core/json.h"
#include "data/signaling_client.h"

#include <QDateTime>
#include <QTest>
#include <QWebSocket>

#include <deque>
#include <memory>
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
