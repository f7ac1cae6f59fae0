/*
 * Follows the signaling client's state so that going online starts an automatic run, which ends at
 * once, while a requested run emits changed and reports zeros.
 */
#include "data/address_book.h"

#include "data/signaling_client.h"

namespace tarvelo {

AddressBookSync::AddressBookSync(SignalingClient& signaling) : _signaling(signaling) {}

void AddressBookSync::startAutoSync()
{
    // Without this, a second call would leave two handlers answering each state change.
    disconnect(_watch);
    _watch = connect(&_signaling, &SignalingClient::stateChanged, this, [this](SignalingState state) {
        if (state == SignalingState::online)
            _maybeAutoSync();
    });
    // The signal is not replayed for a state reached before connecting.
    if (_signaling.state() == SignalingState::online)
        _maybeAutoSync();
}

QCoro::Task<void> AddressBookSync::_maybeAutoSync()
{
    co_return; // no address book to read on the desktop
}

QCoro::Task<SyncReport> AddressBookSync::sync()
{
    emit changed();
    co_return SyncReport{SyncOutcome::unsupported, 0, 0, 0};
}

} // namespace tarvelo
