#pragma once

class QSslSocket;

namespace tarvelo::server {

// Most connections of the server are idle most of the time, yet Qt keeps a block of each
// socket buffer once it has been used: 16 KiB for reading and 32 KiB for writing, for the TLS
// socket and again for the TCP socket under it, 96 KiB per connection doing nothing. Here the
// buffers of both are allocated to the size of what passes through them and given back once
// it has passed. Call once the descriptor is set, before the handshake.
void keepSocketBuffersSmall(QSslSocket* socket);

} // namespace tarvelo::server
