#pragma once

#include <QByteArray>

struct ssl_ctx_st;

namespace tarvelo::server {

// TLS session resumption across reconnects, restarts and nodes: session tickets are sealed
// under keys derived from a secret every node of the service shares (the code key), one key
// per twelve hours; a ticket of the previous period is still taken (and replaced).
void setTicketSecret(const QByteArray& secret);

// Seals and opens the session tickets of this context under the keys above.
void useSharedTicketKeys(ssl_ctx_st* context);

} // namespace tarvelo::server
