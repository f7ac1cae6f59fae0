#pragma once

#include "call/call_ports.h"
#include "call/sdp.h"
#include "core/crypto/handshake.h"
#include "data/call_log.h"
#include "data/contacts.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tarvelo {

namespace Calls {
Q_NAMESPACE

enum class CallState { dialing, ringing, connecting, connected, reconnecting, ended };
Q_ENUM_NS(CallState)

// `answeredElsewhere` and `declinedElsewhere`: another device of this identity took the call or
// turned it down while it rang here too.
enum class EndReason { hangUp, declined, noAnswer, busy, unreachable, failed, badSignature, answeredElsewhere,
                       declinedElsewhere };
Q_ENUM_NS(EndReason)

} // namespace Calls

using Calls::CallState;
using Calls::EndReason;

// "hangUp", "declined", …: the name that travels in a "bye" packet.
QString endReasonName(EndReason reason);

// The current call as the screens see it. Only the controller changes it.
class ActiveCall : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString callId READ callId CONSTANT)
    Q_PROPERTY(QString peerAddress READ peerAddress CONSTANT)
    Q_PROPERTY(QString peerName READ peerName CONSTANT)
    Q_PROPERTY(bool incoming READ incoming CONSTANT)
    Q_PROPERTY(bool video READ video CONSTANT)
    Q_PROPERTY(bool peerKnown READ peerKnown CONSTANT)
    Q_PROPERTY(tarvelo::Calls::CallState state READ state NOTIFY changed)
    Q_PROPERTY(QString safetyCode READ safetyCodeText NOTIFY changed)
    Q_PROPERTY(bool microphoneOn READ microphoneOn NOTIFY changed)
    Q_PROPERTY(bool cameraOn READ cameraOn NOTIFY changed)
    // The peer sends its picture: false once it said its camera is off (or it has none).
    Q_PROPERTY(bool peerCameraOn READ peerCameraOn NOTIFY changed)
    Q_PROPERTY(bool speakerOn READ speakerOn NOTIFY changed)

public:
    ActiveCall(QString callId, QString peerAddress, QString peerName, CallDirection direction, bool video,
               bool peerKnown, CallState state);

    const QString& callId() const { return _callId; }
    const QString& peerAddress() const { return _peerAddress; }
    const QString& peerName() const { return _peerName; }
    CallDirection direction() const { return _direction; }
    bool incoming() const { return _direction == CallDirection::incoming; }
    bool video() const { return _video; }
    bool peerKnown() const { return _peerKnown; }
    CallState state() const { return _state; }
    bool ended() const { return _state == CallState::ended; }
    std::optional<EndReason> endReason() const { return _endReason; }
    const std::optional<QString>& safetyCode() const { return _safetyCode; }
    const std::optional<LocalDateTime>& connectedAt() const { return _connectedAt; }
    bool microphoneOn() const { return _microphoneOn; }
    bool cameraOn() const { return _cameraOn; }
    bool peerCameraOn() const { return _peerCameraOn; }
    bool speakerOn() const { return _speakerOn; }
    // Zero until the call first connected, then the time since.
    std::chrono::microseconds duration() const;
    Q_INVOKABLE qint64 durationMs() const { return duration().count() / 1000; }

    // The call's engine, from set-up until the call ends.
    std::shared_ptr<CallMedia> engine;

signals:
    void changed();

private:
    friend class CallController;
    QString safetyCodeText() const { return _safetyCode.value_or(QString()); }
    void _update(CallState state);
    void _finish(EndReason reason);

    QString _callId;
    QString _peerAddress;
    QString _peerName;
    CallDirection _direction;
    bool _video;
    bool _peerKnown;
    CallState _state;
    std::optional<EndReason> _endReason;
    std::optional<QString> _safetyCode;
    std::optional<LocalDateTime> _connectedAt;
    bool _microphoneOn = true;
    bool _cameraOn;
    bool _peerCameraOn;
    bool _speakerOn;
};

// The controller's durations; tests shrink them.
struct CallTiming {
    std::chrono::milliseconds disconnectGrace{3000}; // "disconnected" waits this long before recovery
    std::chrono::milliseconds retryInterval{4000};   // between restart attempts
    std::chrono::milliseconds recoveryWindow{30000}; // recovery gives up after this
    std::chrono::milliseconds connectWindow{30000};  // from the answer to a first "connected"
    std::chrono::milliseconds sendTimeout{10000};    // offer, answer, busy, ice, reanswer
    std::chrono::milliseconds reofferTimeout{5000};
    std::chrono::milliseconds byeTimeout{3000};
    // A placed call that nobody answers within this ends as not answered, and the callee is told.
    std::chrono::milliseconds outgoingRingWindow{60000};
    // An incoming call that nobody answers within this ends as missed: the caller normally
    // tells us first, this stops the ringing when its word is lost or it cannot say it.
    std::chrono::milliseconds incomingRingWindow{60000};
};

// The call state machine: one current call at a time, placed or received, set up through the
// handshake and the engine, recovered by ICE restarts, ended, logged.
class CallController : public QObject {
    Q_OBJECT
    Q_PROPERTY(tarvelo::ActiveCall* call READ callObject NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)

public:
    using EngineFactory = std::function<std::shared_ptr<CallMedia>(const QList<IceServer>& iceServers)>;

    CallController(ContactBook& contacts, QString displayName, const Identity& identity, CallLog& log,
                   CallSignaling& signaling, EngineFactory engines, CallPlatform& platform, CallTiming timing = CallTiming());
    ~CallController() override;

    ActiveCall* callObject() const { return _call.get(); }
    const std::shared_ptr<ActiveCall>& call() const { return _call; }
    bool busy() const { return _call && !_call->ended(); }
    // The name the next offer carries; a call under way keeps the one it was offered with.
    const QString& displayName() const { return _displayName; }
    void setDisplayName(QString name) { _displayName = std::move(name); }

    QCoro::Task<void> placeCall(Contact contact, bool video);
    QCoro::Task<void> accept();
    QCoro::Task<void> decline();
    QCoro::Task<void> hangUp();
    QCoro::Task<void> toggleMicrophone();
    QCoro::Task<void> toggleCamera();
    QCoro::Task<void> switchCamera();
    // Offers the peer the call's tracks again (a restart offer on a fresh connection), for a
    // track added during the call: a voice call that starts showing the screen.
    QCoro::Task<void> renegotiate();
    QCoro::Task<void> toggleSpeaker();
    QCoro::Task<void> confirmSafetyCode();
    void dismissEndedCall();

    // For a platform whose own incoming-call screen accepted a call before its offer arrived.
    void setAutoAccept(bool on) { _autoAccept = on; }
    void setWokenByTicket(std::optional<QString> ticket) { _wokenByTicket = std::move(ticket); }

signals:
    void changed();

private:
    using CallPtr = std::shared_ptr<ActiveCall>;

    QCoro::Task<void> _onEnvelope(IncomingEnvelope envelope);
    QCoro::Task<void> _onOffer(IncomingEnvelope envelope);
    QCoro::Task<void> _sendBusy(const CallInvite& invite, const QString& to);
    QCoro::Task<void> _onAnswer(CallPtr call, IncomingEnvelope envelope);
    bool _isRingEnd(const CallPtr& call, const IncomingEnvelope& envelope) const;
    QCoro::Task<void> _onRingEnd(CallPtr call, IncomingEnvelope envelope);
    QCoro::Task<void> _tellUnanswered(CallPtr call, EndReason reason);
    QCoro::Task<void> _tellOtherDevices(const CallInvite& invite, std::string_view reason);
    QCoro::Task<void> _onSessionPacket(CallPtr call, Json packet);
    QCoro::Task<void> _onRestartOffer(CallPtr call, QString sdp);
    QCoro::Task<void> _onRestartAnswer(CallPtr call, QString sdp);
    QCoro::Task<void> _onRemoteCandidate(CallPtr call, Json candidate);
    QCoro::Task<void> _sendCameraState(CallPtr call);
    void _noteMissingCamera(ActiveCall& call);
    QCoro::Task<void> _flushOutgoingCandidates();
    QCoro::Task<void> _drainEarlyCandidates(CallPtr call);
    QCoro::Task<void> _onConnectionState(CallPtr call, PeerConnectionState state);
    void _beginRecovery(const CallPtr& call, bool immediate);
    QCoro::Task<void> _tryRecover();
    void _checkRecoveryDeadline();
    QCoro::Task<void> _sendRestartOffer(CallPtr call);
    void _stopRecovery();
    void _armConnectDeadline(const CallPtr& call);
    QCoro::Task<void> _routeAudio(CallPtr call);
    QCoro::Task<void> _end(CallPtr call, EndReason reason, bool notifyPeer = false);
    QCoro::Task<void> _writeToLog(CallPtr call, CallOutcome outcome);
    void _subscribe(CallMedia& engine);
    QCoro::Task<void> _sendPacket(const QString& to, std::string_view type, const Json& fields,
                                  std::chrono::milliseconds timeout);
    bool _isCurrent(const CallPtr& call) const { return call && call == _call && !call->ended(); }

    ContactBook& _contacts;
    QString _displayName;
    const Identity& _identity;
    CallLog& _log;
    CallSignaling& _signaling;
    EngineFactory _engines;
    CallPlatform& _platform;
    CallTiming _timing;

    CallPtr _call;
    std::optional<SessionCipher> _cipher;
    std::optional<OutgoingHandshake> _pending;
    std::optional<PeerKeys> _peerKeys;
    std::vector<Json> _earlyCandidates;
    std::vector<Json> _outgoingCandidates;
    std::optional<CallInvite> _invite;
    std::vector<QMetaObject::Connection> _subscriptions;
    DtlsFingerprints _peerFingerprints;
    QTimer _recovery;
    QTimer _recoveryEnd; // at the recovery deadline, whatever the attempt in flight is doing
    QTimer _connectDeadline; // a call whose media never comes up ends as failed
    QTimer _ringDeadline;    // a call nobody answers ends: missed here, not answered there
    bool _recovering = false;
    std::optional<LocalDateTime> _recoveryDeadline;
    bool _autoAccept = false;
    std::optional<QString> _wokenByTicket;
};

} // namespace tarvelo
