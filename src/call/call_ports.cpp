/*
 * Forwards sends to the signaling client and re-emits its incoming envelopes as the port's own
 * signal.
 */
#include "call/call_ports.h"

namespace tarvelo {

// The client is held by reference, not owned, so it must outlive this port.
SignalingCallPort::SignalingCallPort(SignalingClient& client) : _client(client)
{
    connect(&_client, &SignalingClient::envelopeReceived, this, &CallSignaling::envelope);
}

QCoro::Task<Delivery> SignalingCallPort::send(QString cipherText, QString kind, QString to, std::optional<QString> epk,
                                              std::chrono::milliseconds timeout)
{
    co_return co_await _client.send(std::move(cipherText), std::move(kind), std::move(to), std::move(epk), timeout);
}

} // namespace tarvelo
