#pragma once

#include "core/crypto/identity.h"
#include "core/json.h"
#include "wire/protocol.h"
#include "wire/server_frames.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>

class QTimer;
class QWebSocket;

namespace tarvelo {

enum class SignalingState { offline, connecting, online };

// The fate of a sent envelope.
enum class Delivery { online, pushed, unreachable, timeout };

// A server request that failed. what() is "code: message"; message is meant for the user.
class SignalingError : public std::runtime_error {
public:
    SignalingError(QString code, QString message);
    QString code;
    QString message;
};

// Every duration the client uses; tests shrink them.
struct SignalingTimings {
    using ms = std::chrono::milliseconds;
    ms connectTimeout{10000};   // opening the WebSocket
    ms handshakeTimeout{15000}; // from the open socket to "ready"
    ms keepAlive{30000};        // ping period while online
    ms backoffBase{500};        // first reconnect delay, doubled per loss
    ms backoffCap{15000};
    ms backoffJitter{500};      // uniform extra delay in [0, jitter)
    ms envelopeTimeout{10000};
    ms requestTimeout{15000};
    ms lookupTimeout{30000};
    ms phoneRequestTimeout{30000};
    ms pushTestTimeout{30000};
};

// The one connection to the signaling server: login, keep-alive and round trip, reconnection
// with back-off, presence, envelope relay and the server's request-and-reply operations.
class SignalingClient : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString stateName READ stateName NOTIFY changed)
    Q_PROPERTY(double latencyMs READ latencyMs NOTIFY changed)
    Q_PROPERTY(bool serverKnowsPhone READ serverKnowsPhone NOTIFY changed)

public:
    using Latency = std::optional<std::chrono::microseconds>;

    SignalingClient(const Identity& identity, QString origin, SignalingTimings timings = {},
                    QObject* parent = nullptr);
    ~SignalingClient() override;

    const QString& origin() const { return _origin; }
    const Identity& identity() const { return _identity; }
    const SignalingTimings& timings() const { return _timings; }
    static constexpr bool secure = true; // always "wss"

    SignalingState state() const { return _state; }
    Latency latency() const { return _latency; }
    const QList<IceServer>& iceServers() const { return _iceServers; }
    bool serverKnowsPhone() const { return _serverKnowsPhone; }
    const QStringList& verifyVia() const { return _verifyVia; }
    const QSet<QString>& onlineContacts() const { return _online; }
    const QStringList& watched() const { return _watched; }
    // How many losses since the last successful login (the back-off exponent).
    int attempt() const { return _attempt; }

    // Connection control.
    QCoro::Task<void> connect();
    void reconnectNow();
    void watchNetwork();
    void measureLatency();

    // Presence.
    void watchPresence(const QStringList& addresses);

    // Envelopes. Never throws; a timeout below zero takes the default.
    QCoro::Task<Delivery> send(QString cipherText, QString kind, QString to,
                               std::optional<QString> epk = std::nullopt,
                               std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // Requests; each throws SignalingError.
    QCoro::Task<QList<DirectoryMatch>> lookup(QStringList phones);
    QCoro::Task<VaultRecord> vaultGet();
    QCoro::Task<VaultPutResult> vaultPut(qint64 version, QString blob);
    QCoro::Task<std::optional<QString>> requestPhoneCode(QString phone);
    QCoro::Task<QString> confirmPhoneCode(QString phone, QString code);
    QCoro::Task<QString> requestPhoneLink(QString channel);
    QCoro::Task<void> unbindPhone();
    QCoro::Task<PushTestResult> testPush();

    // Fire-and-forget. The platform is the push service's that issued the token.
    void registerPushToken(const QString& platform, const QString& token);

    // The TLS settings every connection uses: the system trust store plus the certificates
    // in the file named by TARVELO_CA_FILE, when set. With that file the whole system list is
    // read once, on a thread of its own that the first client starts: `tlsConfiguration` waits
    // for it, `tlsConfigurationReady` lets the event loop run meanwhile.
    static QSslConfiguration tlsConfiguration();
    static QCoro::Task<QSslConfiguration> tlsConfigurationReady();

    // The delay before the next attempt after `attempt` losses, without jitter.
    std::chrono::milliseconds backoffBase(int attempt) const;
    static std::chrono::milliseconds backoffBase(const SignalingTimings& timings, int attempt);
    // Where the delay before the next attempt is drawn from, [first, second): the time the
    // server asked for when it said one, else the back-off, plus a jitter that grows with it.
    std::pair<std::chrono::milliseconds, std::chrono::milliseconds>
    reconnectWindow(int attempt, bool turnedAway, std::chrono::milliseconds retryAfter) const;
    // The same for any timings (the server benchmark's clients come back as this one does).
    static std::pair<std::chrono::milliseconds, std::chrono::milliseconds>
    reconnectWindow(const SignalingTimings& timings, int attempt, bool turnedAway, std::chrono::milliseconds retryAfter);
    // From the error a WebSocket reported: the server refused its upgrade as busy ("503"), with
    // the time it asked for (zero when it named none); nothing for any other failure.
    static std::optional<std::chrono::milliseconds> refusedUpgrade(const QString& socketError);

signals:
    void changed();
    void stateChanged(tarvelo::SignalingState state);
    void envelopeReceived(const tarvelo::IncomingEnvelope& envelope);
    void phoneBound(const tarvelo::PhoneBinding& binding);
    void presenceChanged();
    void latencyChanged(tarvelo::SignalingClient::Latency latency);

private:
    class Pending;

    QString stateName() const;
    double latencyMs() const;

    // Hands a frame from the server to the handler of its type; other frames are ignored.
    void _onFrame(const QString& text);
    void _onChallenge(const Json& frame);
    void _onReady(const Json& frame);
    void _onPong(const Json& frame);
    void _onTurn(const Json& frame);
    void _onEnvelope(const Json& frame);
    void _onAck(const Json& frame);
    void _onPresenceList(const Json& frame);
    void _onPresence(const Json& frame);
    void _onPhoneBound(const Json& frame);
    void _onReply(const Json& frame);
    void _onError(const Json& frame);
    void _onDisconnected();
    void _startKeepAlive();
    void _write(const Json& frame);
    QString _newId();
    void _setState(SignalingState state);
    void _setLatency(Latency latency);
    void _completeAwaiting(const Json& frame);
    // Sends the request's frame and waits for one of its replies; `request` is one of
    // wire::request, listed in wire::requests (or this does not build).
    template <const auto& request>
    QCoro::Task<Json> _request(Json frame, std::chrono::milliseconds timeout)
    {
        return _awaitReply(std::move(frame), wire::repliesOf<request>(), timeout);
    }
    QCoro::Task<Json> _awaitReply(Json frame, std::span<const char* const> replies, std::chrono::milliseconds timeout);

    Identity _identity;
    QString _origin;
    SignalingTimings _timings;
    QHash<QString, std::shared_ptr<Pending>> _acks;
    QSet<QString> _online;
    QStringList _watched;
    QHash<QString, std::shared_ptr<Pending>> _awaiting;
    QWebSocket* _channel = nullptr;
    quint64 _generation = 0; // bumped whenever the current socket is abandoned
    QTimer* _reconnect = nullptr;
    QTimer* _keepAlive = nullptr;
    QTimer* _handshake = nullptr;
    QMetaObject::Connection _networkWatch;
    int _attempt = 0;
    // The server closed this attempt before the login, as a busy server turns clients away; with
    // the time it asked for when its close said one.
    bool _turnedAway = false;
    std::chrono::milliseconds _retryAfter{0};
    SignalingState _state = SignalingState::offline;
    std::optional<qint64> _pingSentAt; // nanoseconds on _clock
    QElapsedTimer _clock;
    Latency _latency;
    QList<IceServer> _iceServers;
    bool _serverKnowsPhone = false;
    QStringList _verifyVia;
};

} // namespace tarvelo

Q_DECLARE_METATYPE(tarvelo::SignalingState)
Q_DECLARE_METATYPE(tarvelo::IncomingEnvelope)
Q_DECLARE_METATYPE(tarvelo::PhoneBinding)
Q_DECLARE_METATYPE(tarvelo::SignalingClient::Latency)
