// The controller's path recovery: a connected call whose path dies gets ICE restarts from the
// caller (each a fresh peer connection with the same DTLS certificate) until the path is back or
// the recovery window has passed, when the call ends as failed. Runs on the UI thread.
#include "call/call_controller.h"

#include "async/detach.h"
#include "call/call_packets.h"
#include "call/sdp.h"

namespace tarvelo {

using namespace std::chrono_literals;

void CallController::_beginRecovery(const CallPtr& call, bool immediate)
{
    if (call->ended())
        return;
    if (!call->connectedAt()) {
        // A connection that fails while it is being set up is not recovered.
        detach(_end(call, EndReason::failed));
        return;
    }
    if (_recovering)
        return;
    _recovering = true;
    _recoveryDeadline = LocalDateTime::now() + _timing.recoveryWindow;
    call->_update(CallState::reconnecting);
    _recovery.start(immediate ? 0ms : _timing.disconnectGrace);
    _recoveryEnd.start(_timing.recoveryWindow);
}

void CallController::_checkRecoveryDeadline()
{
    // The attempts check the deadline too, but only between two of them: one that never
    // comes back (an engine stuck on its restart offer) must not keep the call ringing on.
    const CallPtr call = _call;
    if (!_recovering || !_isCurrent(call) || !_recoveryDeadline)
        return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*_recoveryDeadline - LocalDateTime::now());
    if (left > 0ms) {
        _recoveryEnd.start(left); // the peer's restart offer moved the deadline on
        return;
    }
    detach(_end(call, EndReason::failed));
}

QCoro::Task<void> CallController::_tryRecover()
{
    const CallPtr call = _call;
    if (!call || call->ended() || !_recovering)
        co_return;
    const LocalDateTime now = LocalDateTime::now();
    if (now > _recoveryDeadline.value_or(now)) {
        co_await _end(call, EndReason::failed);
        co_return;
    }
    if (call->direction() == CallDirection::outgoing)
        co_await _sendRestartOffer(call);
    if (_recovering && _call == call && !call->ended())
        _recovery.start(_timing.retryInterval);
}

QCoro::Task<void> CallController::_sendRestartOffer(CallPtr call)
{
    const auto engine = call->engine;
    if (!_cipher || !engine)
        co_return;
    try {
        const QString sdp = co_await engine->createRestartOffer();
        co_await _sendPacket(call->peerAddress(), "reoffer", sdpFields(sdp), _timing.reofferTimeout);
    } catch (...) {
        // The next attempt follows on the timer.
    }
}

void CallController::_stopRecovery()
{
    _recovery.stop();
    _recoveryEnd.stop();
    _recovering = false;
    _recoveryDeadline.reset();
}

QCoro::Task<void> CallController::_onRestartOffer(CallPtr call, QString sdp)
{
    const auto engine = call->engine;
    if (!_isCurrent(call) || !engine || !_cipher)
        co_return;
    if (!sameDtlsPeer(_peerFingerprints, sdp)) {
        co_await _end(call, EndReason::badSignature);
        co_return;
    }
    _recoveryDeadline = LocalDateTime::now() + _timing.recoveryWindow;
    call->_update(CallState::reconnecting);
    const QString answer = co_await engine->answerRestart(sdp);
    if (_isCurrent(call))
        co_await _sendPacket(call->peerAddress(), "reanswer", sdpFields(answer), _timing.sendTimeout);
}

QCoro::Task<void> CallController::_onRestartAnswer(CallPtr call, QString sdp)
{
    const auto engine = call->engine;
    if (!engine)
        co_return;
    if (!sameDtlsPeer(_peerFingerprints, sdp)) {
        co_await _end(call, EndReason::badSignature);
        co_return;
    }
    try {
        co_await engine->acceptAnswer(sdp);
    } catch (...) {
        // Recovery goes on; the next restart offer follows on the timer.
    }
}

} // namespace tarvelo
