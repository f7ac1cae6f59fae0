/*
 * Runs one call at a time, from the offer or the incoming ring through the handshake, the media
 * engine and the exchange of ICE candidates to its end and its log entry. Signaling envelopes come
 * in through _onEnvelope, engine events through _subscribe, the user's actions through the public
 * coroutines, and endings go through _end. The keys, the cipher and the candidate queues belong to
 * the controller rather than to ActiveCall, so the set-up coroutines hold their own CallPtr and
 * ask _isCurrent again after a co_await: the call may have ended or been replaced meanwhile.
 * _cipher marks the divide: before it exists the sides exchange handshake messages that carry an
 * epk, afterwards sealed session packets without one.
 */
#include "call/call_controller.h"

#include "call/call_packets.h"

#include "core/errors.h"
#include "async/detach.h"

#include <QDebug>

namespace tarvelo {

namespace {

using namespace std::chrono_literals;

// 128 random bits, so two devices can pick ids without asking each other. The callee takes the id
// over from the invite.
QString newCallId()
{
    return QString::fromStdString(b64(randomBytes(16)));
}

// A missing member and an explicit null both give nullopt. Any other type throws, which leaves
// _onSessionPacket before the restart handler is called, so such a packet changes nothing.
std::optional<QString> optionalText(const Json& packet, const char* key)
{
    const auto it = packet.find(key);
    if (it == packet.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw std::invalid_argument(std::string("packet member is not text: ") + key);
    return QString::fromStdString(it->get<std::string>());
}

// The candidate map of an "ice" packet, its values as they came; the engine checks their types.
Json candidateFrom(const Json& packet)
{
    // The result has all three keys whatever the packet held: {"candidate": "x"} becomes
    // "candidate": "x" with "sdpMid" and "sdpMLineIndex" null.
    Json candidate = Json::object();
    for (const char* key : {"candidate", "sdpMid", "sdpMLineIndex"}) {
        const auto it = packet.find(key);
        candidate[key] = it == packet.end() ? Json(nullptr) : *it;
    }
    return candidate;
}

// Translates the end of a call into what the log shows. The same reason can read differently by
// direction: a hang-up before the connection is "missed" for an incoming call and "cancelled" for
// an outgoing one.
CallOutcome outcomeOf(const ActiveCall& call, EndReason reason)
{
    // Comes before the reason: a call that connected once counts as answered, even if it later
    // ended as failed.
    if (call.connectedAt())
        return CallOutcome::answered;
    switch (reason) {
    case EndReason::busy:
        return CallOutcome::busy;
    case EndReason::unreachable:
        return CallOutcome::unreachable;
    case EndReason::failed:
    case EndReason::badSignature:
        return CallOutcome::failed;
    case EndReason::declined:
        return CallOutcome::declined;
    case EndReason::noAnswer:
        return call.incoming() ? CallOutcome::missed : CallOutcome::noAnswer;
    case EndReason::hangUp:
        return call.incoming() ? CallOutcome::missed : CallOutcome::cancelled;
    case EndReason::answeredElsewhere:
        return CallOutcome::answered;
    case EndReason::declinedElsewhere:
        return CallOutcome::declined;
    }
    // Reached only by a value outside the enumerators. Without a default label, compilers can warn
    // when a new reason is not mapped above.
    return CallOutcome::failed;
}

// A callee's "bye" before the answer: it let the call ring out, or it turned it down.
EndReason refusalReason(const std::string& name)
{
    // Any name other than "noAnswer", even an unknown one, counts as turned down.
    return name == "noAnswer" ? EndReason::noAnswer : EndReason::declined;
}

} // namespace

// These strings are part of the protocol. _onSessionPacket on the other side compares them with
// "declined" and "noAnswer" and reads the rest as a hang-up, so renaming one of those two changes
// how a peer sees the end.
QString endReasonName(EndReason reason)
{
    switch (reason) {
    case EndReason::hangUp:
        return QStringLiteral("hangUp");
    case EndReason::declined:
        return QStringLiteral("declined");
    case EndReason::noAnswer:
        return QStringLiteral("noAnswer");
    case EndReason::busy:
        return QStringLiteral("busy");
    case EndReason::unreachable:
        return QStringLiteral("unreachable");
    case EndReason::failed:
        return QStringLiteral("failed");
    case EndReason::badSignature:
        return QStringLiteral("badSignature");
    case EndReason::answeredElsewhere:
        return QStringLiteral("answeredElsewhere");
    case EndReason::declinedElsewhere:
        return QStringLiteral("declinedElsewhere");
    }
    return {};
}

// ---- ActiveCall -----------------------------------------------------------------------------

ActiveCall::ActiveCall(QString callId, QString peerAddress, QString peerName, CallDirection direction, bool video,
                       bool peerKnown, CallState state)
    : _callId(std::move(callId)), _peerAddress(std::move(peerAddress)), _peerName(std::move(peerName)),
      _direction(direction), _video(video), _peerKnown(peerKnown), _state(state), _cameraOn(video),
      _peerCameraOn(video), _speakerOn(video)
{
}

// Counts from the first connection, so an interruption and its recovery are part of the time.
std::chrono::microseconds ActiveCall::duration() const
{
    if (!_connectedAt)
        return 0us;
    return LocalDateTime::now() - *_connectedAt;
}

// Ended is final: a coroutine or engine event that comes late cannot bring the call back to life.
void ActiveCall::_update(CallState state)
{
    if (ended())
        return;
    _state = state;
    // Set once. A reconnect passes through here again and must not restart the duration.
    if (state == CallState::connected && !_connectedAt)
        _connectedAt = LocalDateTime::now();
    emit changed();
}

// The first reason wins; a second ending of the same call leaves state and reason as they are and
// emits nothing.
void ActiveCall::_finish(EndReason reason)
{
    if (ended())
        return;
    _state = CallState::ended;
    _endReason = reason;
    emit changed();
}

// ---- CallController -------------------------------------------------------------------------

CallController::CallController(ContactBook& contacts, QString displayName, const Identity& identity, CallLog& log,
                               CallSignaling& signaling, EngineFactory engines, CallPlatform& platform, CallTiming timing)
    : _contacts(contacts), _displayName(std::move(displayName)), _identity(identity), _log(log),
      _signaling(signaling), _engines(std::move(engines)), _platform(platform), _timing(timing)
{
    _recovery.setSingleShot(true);
    connect(&_recovery, &QTimer::timeout, this, [this] { detach(_tryRecover()); });
    _recoveryEnd.setSingleShot(true);
    connect(&_recoveryEnd, &QTimer::timeout, this, [this] { _checkRecoveryDeadline(); });
    _connectDeadline.setSingleShot(true);
    // The timer is shared by successive calls, so it looks up the current one when it fires and
    // ends it only if media never came up.
    connect(&_connectDeadline, &QTimer::timeout, this, [this] {
        const CallPtr call = _call;
        if (_isCurrent(call) && !call->connectedAt())
            detach(_end(call, EndReason::failed));
    });
    // Serves both directions, with the window chosen where it is started. The last argument makes
    // _end tell the other side before tearing the call down.
    _ringDeadline.setSingleShot(true);
    connect(&_ringDeadline, &QTimer::timeout, this, [this] {
        const CallPtr call = _call;
        if (_isCurrent(call) && call->state() == CallState::ringing)
            detach(_end(call, EndReason::noAnswer, true));
    });
    // The signal lends its envelope by reference, while _onEnvelope takes it by value: the copy
    // lives in the coroutine and survives its first suspension.
    connect(&_signaling, &CallSignaling::envelope, this,
            [this](const IncomingEnvelope& envelope) { detach(_onEnvelope(envelope)); });
}

// An engine is shared and can outlive the controller. Cutting the connections here, before the
// members go, keeps its signals from running a slot on a half-destroyed object; QObject's own
// destructor would do it only after that.
CallController::~CallController()
{
    for (const auto& subscription : _subscriptions)
        disconnect(subscription);
}

QCoro::Task<void> CallController::_sendPacket(const QString& to, std::string_view type, const Json& fields,
                                              std::chrono::milliseconds timeout)
{
    // Without a session there is nothing to seal with, and the packet is dropped silently. Callers
    // that must not lose one wait for _cipher first, as _flushOutgoingCandidates does.
    if (!_cipher)
        co_return;
    // A QCoro task runs at once up to its first suspension, so packets are sealed in the order in
    // which _sendPacket is called, even when the caller awaits the tasks later.
    const std::string packet = _cipher->seal(type, fields);
    co_await _signaling.send(QString::fromStdString(packet), QStringLiteral("session"), to, std::nullopt, timeout);
}

// Call this once the engine has started and the call is known to be current. The connections are
// kept so that _end can cut them before it disposes of the engine.
void CallController::_subscribe(CallMedia& engine)
{
    // Queued first, then flushed: before the session exists the flush does nothing and the
    // candidate waits for a later one.
    _subscriptions.push_back(connect(&engine, &CallMedia::localIceCandidate, this, [this](const IceCandidate& candidate) {
        _outgoingCandidates.push_back(candidate.toMap());
        detach(_flushOutgoingCandidates());
    }));
    _subscriptions.push_back(connect(&engine, &CallMedia::connectionStateChanged, this, [this](PeerConnectionState state) {
        // Applied to whichever call is current when the state arrives.
        detach(_onConnectionState(_call, state));
    }));
}

QCoro::Task<void> CallController::placeCall(Contact contact, bool video)
{
    // An ended call that is still on the screen does not count as busy; the new one simply
    // replaces it.
    if (busy())
        co_return;
    auto call = std::make_shared<ActiveCall>(newCallId(), contact.address, contact.name, CallDirection::outgoing, video,
                                             true, CallState::dialing);
    // Set before the first co_await, so that a second placeCall or an incoming offer during the
    // set-up finds the controller busy.
    _call = call;
    emit changed();
    co_await _platform.allowOverLock();
    const QList<IceServer> iceServers = _signaling.iceServers();

    bool failed = false;
    try {
        // A damaged stored key ends this call as failed instead of leaving it dialing.
        _peerKeys = contact.keys();
        auto engine = _engines(iceServers);
        // Handed to the call before it starts, so that an _end during start() finds the engine and
        // disposes of it.
        call->engine = engine;
        co_await engine->start(video);
        // If the call ended meanwhile, _end has dealt with the engine already. Subscribing now
        // would leave connections behind that belong to no current call.
        if (!_isCurrent(call))
            co_return;
        _subscribe(*engine);
        _noteMissingCamera(*call);
        co_await _platform.startKeepAlive(contact.name, video);
        const QString sdp = co_await engine->createOffer();
        if (!_isCurrent(call))
            co_return;
        // Stored before the offer is sent, because the answer can arrive while the send is still
        // waiting and _onAnswer needs it. From here on _tellUnanswered can also withdraw the
        // offer.
        _pending = Handshake::createOffer(call->callId().toStdString(), _displayName.toStdString(), _identity,
                                          *_peerKeys, sdp.toStdString(), video);
        const OutgoingHandshake& pending = *_pending;
        const Delivery delivery = co_await _signaling.send(QString::fromStdString(pending.cipherText),
                                                           QStringLiteral("offer"), contact.address,
                                                           QString::fromStdString(pending.epk()), _timing.sendTimeout);
        if (!_isCurrent(call))
            co_return;
        // These two results mean that nobody rings, so the call ends without a word to the peer.
        // Other results let it go on.
        if (delivery == Delivery::unreachable || delivery == Delivery::timeout) {
            co_await _end(call, EndReason::unreachable);
            co_return;
        }
        // A quick answer may already have moved the call on.
        if (call->state() == CallState::dialing) {
            call->_update(CallState::ringing);
            _ringDeadline.start(_timing.outgoingRingWindow);
            _platform.startOutgoingSound();
        }
    } catch (...) {
        // A co_await is not allowed inside a catch handler, so the handler only notes the failure
        // and _end runs after it.
        failed = true;
    }
    if (failed)
        co_await _end(call, EndReason::failed);
}

// Sorts an envelope by elimination: an offer, a ring end, then only what comes from the current
// call's peer. From that peer, an envelope with an epk is the answer while an outgoing call has no
// cipher; with a cipher in place the rest is opened as a session packet.
QCoro::Task<void> CallController::_onEnvelope(IncomingEnvelope envelope)
{
    const CallPtr call = _call;
    bool badSignature = false;
    try {
        if (envelope.isOffer()) {
            co_await _onOffer(envelope);
            co_return;
        }
        // Tested before the sender is compared with the peer, because a ring end may also come
        // from this identity's own address, sent by another device.
        if (_isRingEnd(call, envelope)) {
            co_await _onRingEnd(call, envelope);
            co_return;
        }
        if (!call || call->peerAddress() != envelope.from)
            co_return;
        if (call->direction() == CallDirection::outgoing && !_cipher && envelope.epk) {
            co_await _onAnswer(call, envelope);
            co_return;
        }
        // Before the session exists a packet without a handshake cannot be opened, so it is
        // dropped.
        if (!_cipher)
            co_return;
        Json packet = _cipher->open(envelope.cipherText.toStdString());
        co_await _onSessionPacket(call, std::move(packet));
    } catch (const FormatError&) {
        // An offer that fails to open ends the current call only when it comes from its peer.
        badSignature = call && call->peerAddress() == envelope.from;
    }
    if (badSignature)
        co_await _end(call, EndReason::badSignature);
}

// Opens the offer and makes it the current call, or answers "busy". An offer without an epk, or
// from a sender who does not match it, is dropped without a reply.
QCoro::Task<void> CallController::_onOffer(IncomingEnvelope envelope)
{
    if (!envelope.epk)
        co_return;
    CallInvite invite = Handshake::openOffer(envelope.cipherText.toStdString(), envelope.epk->toStdString(), _identity);
    // The address derived from the keys inside the offer must be the one the envelope came from.
    // Otherwise the contact looked up below could be a different party from the one whose keys are
    // used.
    if (QString::fromStdString(invite.from.address()) != envelope.from)
        co_return;
    // Checked only after the offer is open, since the refusal is built from the invite.
    if (busy()) {
        co_await _sendBusy(invite, envelope.from);
        co_return;
    }
    // A caller who is not in the contact book still rings, shown by the fingerprint of the address
    // and with peerKnown false.
    const std::optional<Contact> contact = _contacts.byAddress(envelope.from);
    auto call = std::make_shared<ActiveCall>(QString::fromStdString(invite.callId), envelope.from,
                                             contact ? contact->name : Contact::fingerprintOf(envelope.from),
                                             CallDirection::incoming, invite.video, contact.has_value(),
                                             CallState::ringing);
    // Copied before the next line moves the invite away.
    _peerKeys = invite.from;
    _invite = std::move(invite);
    _call = call;
    _ringDeadline.start(_timing.incomingRingWindow);
    emit changed();
    co_await _platform.allowOverLock();
    if (_autoAccept) {
        // Good for one call: cleared before accept(), so the next offer rings as usual.
        _autoAccept = false;
        co_await accept();
    } else if (_isCurrent(call) && call->state() == CallState::ringing) {
        // Starts only if the call still rings after the wait above. Had the user accepted or
        // declined meanwhile, stopSound() would have run already and this sound would go on.
        _platform.startIncomingSound();
    }
}

QCoro::Task<void> CallController::_sendBusy(const CallInvite& invite, const QString& to)
{
    // The refusal brings its own epk and leaves the controller's state alone, since _cipher and
    // _invite belong to the call under way. Both reference parameters outlive the wait because
    // _onOffer awaits this task.
    const Refusal busy = Handshake::refuse(invite, _identity, "busy");
    co_await _signaling.send(QString::fromStdString(busy.cipherText), QStringLiteral("session"), to,
                             QString::fromStdString(busy.epk), _timing.sendTimeout);
}

// A ring end of the incoming call that has not connected yet: it carries the offer's epk and
// comes from the caller or from another device of this identity.
bool CallController::_isRingEnd(const CallPtr& call, const IncomingEnvelope& envelope) const
{
    // A call that is connecting still qualifies, so the caller can withdraw after the callee has
    // accepted but before media is up.
    if (!_isCurrent(call) || !call->incoming() || call->connectedAt() || !_invite || !envelope.epk)
        return false;
    if (envelope.from != call->peerAddress() && envelope.from.toStdString() != _identity.address())
        return false;
    // Ties the message to this very offer: a late ring end for an earlier call from the same
    // caller has another epk and does not match.
    return envelope.epk->toStdString() == _invite->epk();
}

QCoro::Task<void> CallController::_onRingEnd(CallPtr call, IncomingEnvelope envelope)
{
    const bool fromCaller = envelope.from == call->peerAddress();
    // A reference into _invite, which _end resets; it is read only before the first co_await.
    const CallInvite& invite = *_invite;
    // The sender decides whose signature is expected: the caller's key from the invite, or our own
    // for another device of this identity.
    const std::string reason = Handshake::openRingEnd(envelope.cipherText.toStdString(), invite, _identity,
                                                      fromCaller ? ByteView(invite.from.signPublic) : ByteView(_identity.signPublic()));
    // Calling oneself from another device: the caller and the other device sign alike, the reason tells.
    const bool fromOtherDevice = envelope.from.toStdString() == _identity.address()
        && (reason == "answered" || reason == "declined");
    // In a call to oneself both flags can be true, so this branch goes first: "answered" means
    // another device took it, while "hangUp" falls through to the caller's branch. In an ordinary
    // call, any other reason from our own address matches neither and is ignored.
    if (fromOtherDevice) {
        // This device may have answered too; only one still ringing steps back.
        if (call->state() == CallState::ringing)
            co_await _end(call, reason == "answered" ? EndReason::answeredElsewhere : EndReason::declinedElsewhere);
    } else if (fromCaller) {
        // Either way the log says "missed", because the call never connected here.
        co_await _end(call, reason == "noAnswer" ? EndReason::noAnswer : EndReason::hangUp);
    }
}

// Ending before the session exists: the caller tells the callee's devices, the callee tells the
// caller (when its offer says it understands) and its own other devices. Failures are swallowed
// by the caller of this: the call ends whether or not anybody heard.
QCoro::Task<void> CallController::_tellUnanswered(CallPtr call, EndReason reason)
{
    if (!call->incoming()) {
        // No offer was made yet, so no device rings and there is nobody to tell.
        if (!_pending || !_peerKeys)
            co_return;
        const std::string ringEnd = Handshake::createRingEnd(*_pending, _identity, *_peerKeys,
                                                             reason == EndReason::noAnswer ? "noAnswer" : "hangUp");
        // Carries the offer's epk again, by which _isRingEnd on the other side recognizes the
        // call.
        co_await _signaling.send(QString::fromStdString(ringEnd), QStringLiteral("session"), call->peerAddress(),
                                 QString::fromStdString(_pending->epk()), _timing.byeTimeout);
        co_return;
    }
    if (!_invite)
        co_return;
    // A copy in this coroutine's frame: the task for the other devices refers to it across
    // suspensions, and _invite may be reset before it is done.
    const CallInvite invite = *_invite;
    // Only a ring that ran out is not a refusal; any other reason reaches the caller as
    // "declined". When it ran out, our other devices are not told.
    const bool refused = reason != EndReason::noAnswer;
    std::optional<QCoro::Task<void>> others;
    // Starts sending now and is awaited at the end, so the two waits of up to byeTimeout overlap
    // instead of adding up.
    if (refused)
        others.emplace(_tellOtherDevices(invite, "declined"));
    if (invite.callerHearsRefusals()) {
        const Refusal refusal = Handshake::refuse(invite, _identity, refused ? "declined" : "noAnswer");
        co_await _signaling.send(QString::fromStdString(refusal.cipherText), QStringLiteral("session"),
                                 call->peerAddress(), QString::fromStdString(refusal.epk), _timing.byeTimeout);
    }
    if (others)
        co_await *others;
}

QCoro::Task<void> CallController::_tellOtherDevices(const CallInvite& invite, std::string_view reason)
{
    // Addressed to our own identity and marked with the offer's epk. The reason must be "answered"
    // or "declined", the two that _onRingEnd takes as the word of another device.
    const std::string ringEnd = Handshake::createRingEnd(invite, _identity, reason);
    co_await _signaling.send(QString::fromStdString(ringEnd), QStringLiteral("session"),
                             QString::fromStdString(_identity.address()), QString::fromStdString(invite.epk()),
                             _timing.byeTimeout);
}

// Takes the ringing call: starts the engine, answers the offer, opens the session, then sends what
// had to wait for it. If an exception stops any of this, the call ends as failed.
QCoro::Task<void> CallController::accept()
{
    const CallPtr call = _call;
    if (!_isCurrent(call) || call->state() != CallState::ringing || !_invite)
        co_return;
    // Copied, because _end may reset _invite while this coroutine waits.
    const CallInvite invite = *_invite;
    _ringDeadline.stop();
    _platform.stopSound();
    // Leaves the ringing state before the first co_await, so a second accept() returns at the
    // check above.
    call->_update(CallState::connecting);
    const QList<IceServer> iceServers = _signaling.iceServers();

    bool failed = false;
    try {
        auto engine = _engines(iceServers);
        call->engine = engine;
        co_await engine->start(invite.video);
        if (!_isCurrent(call))
            co_return;
        _subscribe(*engine);
        _noteMissingCamera(*call);
        _peerFingerprints = dtlsFingerprints(QString::fromStdString(invite.sdp));
        const QString sdp = co_await engine->createAnswer(QString::fromStdString(invite.sdp));
        if (!_isCurrent(call))
            co_return;
        CallAnswer answer = Handshake::createAnswer(invite, _identity, sdp.toStdString());
        // In place before the answer goes out, so that packets the peer sends right after
        // receiving it can be opened.
        _cipher.emplace(std::move(answer.secrets.cipher));
        call->_safetyCode = QString::fromStdString(answer.secrets.safetyCode);
        co_await _signaling.send(QString::fromStdString(answer.cipherText), QStringLiteral("session"),
                                 call->peerAddress(), QString::fromStdString(answer.epk), _timing.sendTimeout);
        if (!_isCurrent(call))
            co_return;
        _armConnectDeadline(call);
        // Other devices of this identity that ring for the same offer stop, while the candidates go.
        auto others = _tellOtherDevices(invite, "answered");
        // Also flushes our own candidates that gathered before the cipher existed.
        co_await _drainEarlyCandidates(call);
        co_await others;
        // A camera off when the session begins (turned off while it rang, or none here) is told now.
        if (!call->cameraOn())
            co_await _sendCameraState(call);
    } catch (...) {
        failed = true;
    }
    if (failed)
        co_await _end(call, EndReason::failed);
}

// Takes the callee's first reply, which may be "busy", a refusal or a real answer. An answer that
// does not open throws on to _onEnvelope, which ends the call as badSignature on a FormatError.
QCoro::Task<void> CallController::_onAnswer(CallPtr call, IncomingEnvelope envelope)
{
    if (!_pending || !_peerKeys)
        co_return;
    _ringDeadline.stop();
    // Moved on before the reply is opened. If placeCall still waits for the delivery of its offer,
    // it then finds the call no longer dialing and starts neither the ring deadline nor the sound.
    call->_update(CallState::connecting);
    _armConnectDeadline(call);
    AnswerReply reply = Handshake::acceptAnswer(envelope.cipherText.toStdString(), envelope.epk->toStdString(),
                                                _identity, *_peerKeys, *_pending);
    if (std::holds_alternative<BusyReply>(reply)) {
        co_await _end(call, EndReason::busy);
        co_return;
    }
    if (const auto* bye = std::get_if<ByeReply>(&reply)) {
        co_await _end(call, refusalReason(bye->reason));
        co_return;
    }
    auto& accepted = std::get<AcceptedAnswer>(reply);
    // From here on _onEnvelope reads the peer's envelopes as session packets and the queued
    // candidates can leave.
    _cipher.emplace(std::move(accepted.secrets.cipher));
    call->_safetyCode = QString::fromStdString(accepted.secrets.safetyCode);
    // The safety code is set directly rather than through _update, so its change has to be
    // announced here.
    emit call->changed();
    const QString sdp = QString::fromStdString(accepted.sdp);
    _peerFingerprints = dtlsFingerprints(sdp);
    // Our candidates are on their way while the engine takes the answer.
    auto flush = _flushOutgoingCandidates();
    // Holds the failure until the flush is finished, since a co_await is not allowed in the
    // handler; only then is it thrown on.
    std::exception_ptr failure;
    try {
        // The local copy keeps the engine alive during the wait even if _end takes it out of the
        // call.
        if (const auto engine = call->engine)
            co_await engine->acceptAnswer(sdp);
        if (_isCurrent(call))
            co_await _drainEarlyCandidates(call);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await flush;
    if (failure)
        std::rethrow_exception(failure);
    if (!call->cameraOn())
        co_await _sendCameraState(call);
}

QCoro::Task<void> CallController::_onSessionPacket(CallPtr call, Json packet)
{
    const auto type = packet.find("type");
    if (type == packet.end() || !type->is_string())
        co_return;
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "ice") {
        co_await _onRemoteCandidate(call, candidateFrom(packet));
    } else if (kind == "reoffer") {
        if (const auto sdp = optionalText(packet, "sdp"))
            co_await _onRestartOffer(call, *sdp);
    } else if (kind == "reanswer") {
        if (const auto sdp = optionalText(packet, "sdp"))
            co_await _onRestartAnswer(call, *sdp);
    } else if (kind == "bye") {
        // A missing reason, or one that is not text, becomes "" and so counts as a hang-up.
        const auto reason = packet.find("reason");
        const std::string name = reason != packet.end() && reason->is_string() ? reason->get<std::string>() : "";
        co_await _end(call, name == "declined" ? EndReason::declined
                            : name == "noAnswer" ? EndReason::noAnswer
                                                 : EndReason::hangUp);
    } else if (kind == "busy") {
        co_await _end(call, EndReason::busy);
    } else if (kind == "camera") {
        const auto on = packet.find("on");
        // Acts only on a real change in a video call, so a repeated state does not make the
        // screens update again.
        if (on != packet.end() && on->is_boolean() && call->video() && call->_peerCameraOn != on->get<bool>()) {
            call->_peerCameraOn = on->get<bool>();
            emit call->changed();
        }
    }
}

// Whether our picture comes, in a video call once the session exists. A peer that does not know
// the packet ignores it, as it ignores every packet type it does not know.
QCoro::Task<void> CallController::_sendCameraState(CallPtr call)
{
    // Before the session nothing is sent; accept() and _onAnswer catch up once it exists, and only
    // if the camera is off, because a peer assumes at the start that a video call sends its
    // picture.
    if (!_isCurrent(call) || !call->video() || !_cipher)
        co_return;
    Json fields = Json::object();
    fields["on"] = call->cameraOn();
    co_await _sendPacket(call->peerAddress(), "camera", fields, _timing.sendTimeout);
}

QCoro::Task<void> CallController::_onRemoteCandidate(CallPtr call, Json candidate)
{
    // A candidate that comes before both engine and cipher are there is kept for
    // _drainEarlyCandidates instead of being lost.
    const auto engine = call->engine;
    if (!engine || !_cipher) {
        _earlyCandidates.push_back(std::move(candidate));
        co_return;
    }
    co_await engine->addRemoteCandidate(std::move(candidate));
}

QCoro::Task<void> CallController::_drainEarlyCandidates(CallPtr call)
{
    // Takes the list out before the loop: a candidate arriving during a co_await may append to the
    // member, which would invalidate the iteration.
    const auto early = std::exchange(_earlyCandidates, {});
    if (const auto engine = call->engine) {
        for (const auto& candidate : early)
            co_await engine->addRemoteCandidate(candidate);
    }
    co_await _flushOutgoingCandidates();
}

QCoro::Task<void> CallController::_flushOutgoingCandidates()
{
    // The candidates stay queued here; whoever sets up the cipher flushes them later.
    if (!_cipher || !_call || _outgoingCandidates.empty())
        co_return;
    const CallPtr call = _call;
    const QString peer = call->peerAddress();
    // Emptied before anything is sent, so that another flush, set off by the next candidate,
    // cannot send the same ones twice.
    const auto batch = std::exchange(_outgoingCandidates, {});
    // All of them go out at once, sealed and written in order; each delivery is then awaited.
    // One after the other, every candidate would wait for the server's receipt of the one
    // before: a round trip each before the peer can try them.
    std::vector<QCoro::Task<void>> sends;
    for (const auto& candidate : batch)
        sends.push_back(_sendPacket(peer, "ice", candidate, _timing.sendTimeout));
    for (auto& send : sends)
        co_await send;
}

QCoro::Task<void> CallController::_onConnectionState(CallPtr call, PeerConnectionState state)
{
    if (!call)
        co_return;
    switch (state) {
    case PeerConnectionState::failed:
        _beginRecovery(call, true);
        break;
    case PeerConnectionState::disconnected:
        // A disconnected link often comes back by itself, so recovery is not immediate as it is
        // after a failure; the grace time is 3 s by default.
        _beginRecovery(call, false);
        break;
    case PeerConnectionState::connected: {
        // Runs for the first connection and for each reconnect, so it stops both the deadline for
        // the first and the recovery of the later ones.
        _connectDeadline.stop();
        _stopRecovery();
        _platform.stopSound();
        call->_update(CallState::connected);
        if (const auto engine = call->engine) {
            // The default route goes first and the user's speaker choice after it; the other way
            // round the default could override the choice.
            co_await engine->applyDefaultAudioRoute(call->video());
            co_await _routeAudio(call);
        }
        break;
    }
    default:
        break;
    }
}

void CallController::_armConnectDeadline(const CallPtr& call)
{
    // Media may already be up when this is called, and a call that has connected must not get this
    // deadline.
    if (_isCurrent(call) && !call->connectedAt())
        _connectDeadline.start(_timing.connectWindow);
}

QCoro::Task<void> CallController::_routeAudio(CallPtr call)
{
    QStringList ids{call->callId()};
    if (_wokenByTicket)
        ids << *_wokenByTicket;
    // The platform gets the first say; the engine switches the speaker only when the platform
    // reports that it did not.
    const bool routed = co_await _platform.setSpeaker(ids, call->speakerOn());
    if (!routed) {
        if (const auto engine = call->engine)
            co_await engine->setSpeakerphone(call->speakerOn());
    }
}

// Tears a call down in a fixed order: tell the peer, stop the timers, cut and dispose of the
// engine, mark the call ended, log it, clear the call's secrets. A call that is no longer the
// current one is left alone.
QCoro::Task<void> CallController::_end(CallPtr call, EndReason reason, bool notifyPeer)
{
    if (!call || call != _call)
        co_return;
    _platform.stopSound();
    // Comes first because the message needs _cipher, or _pending and _invite, which are cleared
    // below. The call does not count as ended during this wait.
    if (notifyPeer) {
        try {
            if (_cipher) {
                Json fields = Json::object();
                fields["reason"] = endReasonName(reason).toStdString();
                co_await _sendPacket(call->peerAddress(), "bye", fields, _timing.byeTimeout);
            } else {
                co_await _tellUnanswered(call, reason);
            }
        } catch (...) {
            // The call ends whether or not the peer heard about it.
        }
    }
    _stopRecovery();
    _connectDeadline.stop();
    _ringDeadline.stop();
    // Cut before dispose(), so that a connection state reported while the engine closes cannot
    // start a recovery.
    for (const auto& subscription : std::exchange(_subscriptions, {}))
        disconnect(subscription);
    // Taken out first, so that a second run of _end for the same call finds no engine.
    if (auto engine = std::exchange(call->engine, nullptr)) {
        try {
            co_await engine->dispose();
        } catch (...) {
        }
    }
    const CallOutcome outcome = outcomeOf(*call, reason);
    // From here busy() is false and a new call may start during the waits below, hence the check
    // of _call after them.
    call->_finish(reason);
    co_await _writeToLog(call, outcome);
    co_await _platform.allowOverLock();
    co_await _platform.stopKeepAlive();
    // A newer call may have become current while this one was ending: leave it alone.
    if (_call != call)
        co_return;
    // A cipher left over would spoil the next outgoing call: _onEnvelope looks for an answer only
    // while there is none. _call itself stays, so that the ended call can be shown until
    // dismissEndedCall().
    _cipher.reset();
    _pending.reset();
    _invite.reset();
    _peerKeys.reset();
    _peerFingerprints.clear();
    _earlyCandidates.clear();
    _outgoingCandidates.clear();
    emit changed();
}

QCoro::Task<void> CallController::_writeToLog(CallPtr call, CallOutcome outcome)
{
    // Taken out rather than read, so the ticket goes with this record and not with that of a later
    // call.
    const std::optional<QString> ticket = std::exchange(_wokenByTicket, std::nullopt);
    try {
        CallLogEntry entry;
        entry.callId = call->callId();
        entry.peerAddress = call->peerAddress();
        entry.peerName = call->peerName();
        entry.incoming = call->incoming();
        entry.duration = call->duration();
        // Worked back from the end: a call that ends at 10:05 after 5 minutes started at 10:00.
        // One that never connected has a duration of zero, so its start is the moment it ended.
        entry.startedAt = LocalDateTime::now() - entry.duration;
        entry.outcome = outcome;
        entry.video = call->video();
        entry.seen = false;
        co_await _log.record(entry, ticket);
    } catch (const std::exception& error) {
        // The call ends regardless; the log keeps the record and writes it with its next change.
        qWarning().noquote() << "the call log could not be written:" << error.what();
    }
}

QCoro::Task<void> CallController::decline()
{
    if (_call)
        co_await _end(_call, EndReason::declined, true);
}

// Works at any stage. For an outgoing call the log says "cancelled" before the connection and
// "answered" after it.
QCoro::Task<void> CallController::hangUp()
{
    if (_call)
        co_await _end(_call, EndReason::hangUp, true);
}

QCoro::Task<void> CallController::toggleMicrophone()
{
    const CallPtr call = _call;
    if (!call || !call->engine)
        co_return;
    // Flipped before the wait, so a second tap during it starts from the new value.
    call->_microphoneOn = !call->_microphoneOn;
    co_await call->engine->setMicrophoneEnabled(call->_microphoneOn);
    emit call->changed();
}

QCoro::Task<void> CallController::toggleCamera()
{
    const CallPtr call = _call;
    // Without a camera track there is nothing to switch, and the state stays off as
    // _noteMissingCamera left it.
    if (!call || !call->engine || !call->video() || !call->engine->sendsVideo())
        co_return;
    call->_cameraOn = !call->_cameraOn;
    co_await call->engine->setCameraEnabled(call->_cameraOn);
    emit call->changed();
    // Before the session it goes out once the session exists.
    co_await _sendCameraState(call);
}

// Call this after the engine has started, when it can tell whether it sends video. It corrects
// only the local state; the peer hears of it once the session exists.
void CallController::_noteMissingCamera(ActiveCall& call)
{
    if (call.video() && call.engine && !call.engine->sendsVideo() && call._cameraOn) {
        call._cameraOn = false;
        emit call.changed();
    }
}

QCoro::Task<void> CallController::switchCamera()
{
    if (_call && _call->engine)
        co_await _call->engine->switchCamera();
}

QCoro::Task<void> CallController::renegotiate()
{
    // Asks for connectedAt rather than the state, so a call that is just recovering qualifies too.
    if (_isCurrent(_call) && _call->connectedAt())
        co_await _sendRestartOffer(_call);
}

QCoro::Task<void> CallController::toggleSpeaker()
{
    const CallPtr call = _call;
    if (!call || !call->engine)
        co_return;
    // Kept in the call, so _onConnectionState applies the same choice again after a reconnect.
    call->_speakerOn = !call->_speakerOn;
    co_await _routeAudio(call);
    emit call->changed();
}

QCoro::Task<void> CallController::confirmSafetyCode()
{
    // An ended call still counts until it is dismissed, so the code can be confirmed after hanging
    // up.
    if (_call)
        co_await _contacts.markVerified(_call->peerAddress(), QStringLiteral("code"));
}

void CallController::dismissEndedCall()
{
    // A live call cannot be dismissed; it has to go through _end first, which releases its engine.
    if (!_call || !_call->ended())
        return;
    _call.reset();
    emit changed();
}

} // namespace tarvelo
