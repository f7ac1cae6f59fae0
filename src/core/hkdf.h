#pragma once

#include "core/codec.h"

namespace tarvelo {

// HKDF with HMAC-SHA-256 (RFC 5869). An empty salt stands for HashLen zero bytes.
// length is at most 255 * 32 bytes.
Bytes hkdfSha256(ByteView ikm, ByteView salt, ByteView info, size_t length = 32);

} // namespace tarvelo
