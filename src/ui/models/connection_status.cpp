/*
 * Stores the connection values handed in by the setters and signals only when one differs, except
 * for the online set, which is announced every time.
 */
#include "ui/models/connection_status.h"

namespace tarvelo {

void ConnectionStatus::setState(State state)
{
    if (state == _state)
        return;
    _state = state;
    emit changed();
}

void ConnectionStatus::setLatencyMicros(qint64 micros)
{
    // 1999 becomes 1 and 999 becomes 0, so 0 is still a measurement.
    const int ms = micros < 0 ? -1 : int(micros / 1000);
    if (ms == _latencyMs)
        return;
    _latencyMs = ms;
    emit changed();
}

void ConnectionStatus::setServerKnowsPhone(bool known)
{
    if (known == _serverKnowsPhone)
        return;
    _serverKnowsPhone = known;
    emit changed();
}

void ConnectionStatus::setOnlineContacts(QSet<QString> online)
{
    _online = std::move(online);
    emit presenceChanged();
}

} // namespace tarvelo
