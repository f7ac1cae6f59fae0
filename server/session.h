#pragma once

#include "connection.h"
#include "core/json.h"
#include "router.h"
#include "token_bucket.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QString>
#include <QBasicTimer>

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelo::server {

class SignalingServer;

// One client connection: login, then one frame at a time.
class Session : public QObject, public Device, private ConnectionEvents {
    Q_OBJECT
    friend class SignalingServer;

public:
    // Takes the connection: an upgraded WebSocket.
    Session(SignalingServer& server, std::unique_ptr<Connection> connection);
    ~Session() override;

    const QString& address() const override { return _address; }
    bool deliver(const Json& frame) override { return send(frame); }
    // Queues the frame; false (and the connection is dropped) when the peer lets too much wait.
    bool send(const Json& frame);
    void close(int code, const QString& reason);
    bool loggedIn() const { return _loggedIn; }

private:
    // Frames are handled one at a time in the order they came; one may wait for the store or
    // the bus while later ones queue up behind it.
    void textMessage(std::string& text) override;
    void binaryMessage() override;
    void ended() override;
    QCoro::Task<> _drain();
    QCoro::Task<> _process(std::string text);
    QCoro::Task<> _onAuth(const Json& frame);
    // Hands a frame to its request's handler. A handler's reader throws FormatError for a frame
    // that is not what its type needs; the answer is a "bad-frame" error with the reader's text.
    QCoro::Task<> _handle(std::string_view type, const Json& frame);
    void _error(const char* code, const std::string& message);
    struct Route {
        const char* type;
        QCoro::Task<> (Session::*handle)(const Json& frame);
    };
    QCoro::Task<> _envelope(const Json& frame);
    // The delivery of one envelope and its answer, on its own: the session may be gone by then.
    static QCoro::Task<> _answerEnvelope(QPointer<Session> self, std::string id, QString recipient, Json relayed,
                                         bool offer);
    QCoro::Task<> _ping(const Json& frame);
    QCoro::Task<> _watch(const Json& frame);
    QCoro::Task<> _lookup(const Json& frame);
    QCoro::Task<> _vaultGet(const Json& frame);
    QCoro::Task<> _vaultPut(const Json& frame);
    QCoro::Task<> _phoneRequest(const Json& frame);
    QCoro::Task<> _phoneConfirm(const Json& frame);
    QCoro::Task<> _phoneUnbind(const Json& frame);
    QCoro::Task<> _phoneLink(const Json& frame);
    QCoro::Task<> _pushToken(const Json& frame);
    QCoro::Task<> _pushTest(const Json& frame);
    // The server is done with this session: it is freed now, or once its frame has finished.
    void _release();
    void _sendTurn();
    void timerEvent(QTimerEvent* event) override;
    void _drop(const char* why);
    qint64 _queuedBytes() const;
    QString _peerForLog() const;

    SignalingServer& _server;
    std::unique_ptr<Connection> _socket;
    QString _peer;
    QString _nonce;
    QString _address;
    QString _boxAddress;
    bool _loggedIn = false;
    bool _closed = false;
    // The login's deadline until login, then the next refresh of the TURN credentials (a
    // basic timer: no object of its own for each of thousands of connections).
    QBasicTimer _timer;
    TokenBucket _frames;
    TokenBucket _watches;
    std::optional<QString> _lastPushToken;
    QQueue<std::string> _inbox;
    qint64 _inboxBytes = 0;
    bool _busy = false;
    bool _released = false;
};

// Shared by the login and the handlers.
QString randomText(size_t bytes);
inline QString text(const std::string& value)
{
    return QString::fromStdString(value);
}
inline constexpr const char* rateLimitedText = "Слишком много запросов, попробуйте позже";

} // namespace tarvelo::server
