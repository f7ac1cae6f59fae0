#pragma once

#include <QByteArray>

#include <memory>

class QSslContext;

namespace tarvelo::server {

// TLS session resumption across reconnects, restarts and nodes: session tickets are sealed
// under keys derived from a secret every node of the service shares (the code key), one key
// per twelve hours; a ticket of the previous period is still taken (and replaced).
void setTicketSecret(const QByteArray& secret);

// Once per TLS context of the server's sockets (each socket's is passed; the work is done
// once): the ticket keys above, and buffers given back while a connection is idle (most are).
void prepareTlsContext(const std::shared_ptr<QSslContext>& context);

} // namespace tarvelo::server
