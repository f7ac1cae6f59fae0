/*
 * Answers each match request with an unsupported report and zero counts, while a signaling client
 * that is or comes online still triggers the empty automatic pass.
 */
#include "data/phone_book_match.h"

#include "data/signaling_client.h"

namespace tarvelo {

PhoneBookMatch::PhoneBookMatch(SignalingClient& signaling) : _signaling(signaling) {}

void PhoneBookMatch::startAutoMatch()
{
    // Drops the connection of an earlier call, so repeated starts leave a single handler.
    disconnect(_watch);
    _watch = connect(&_signaling, &SignalingClient::stateChanged, this, [this](SignalingState state) {
        if (state == SignalingState::online)
            _maybeAutoMatch();
    });
    if (_signaling.state() == SignalingState::online)
        _maybeAutoMatch();
}

QCoro::Task<void> PhoneBookMatch::_maybeAutoMatch()
{
    co_return; // no phone book to read on the desktop
}

QCoro::Task<PhoneBookReport> PhoneBookMatch::match()
{
    emit changed();
    co_return PhoneBookReport{PhoneBookOutcome::unsupported, 0, 0, 0};
}

} // namespace tarvelo
