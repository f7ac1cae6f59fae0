#pragma once

#include <QSslConfiguration>

namespace tarvelo {

// The TLS settings of every connection to the server: the system's trust store plus, when
// TARVELO_CA_FILE names a PEM file, the authorities in it (a local server with its own CA).
// Nothing here weakens verification.
QSslConfiguration serverTlsConfiguration();

} // namespace tarvelo
