/*
 * Joins a version tag, nonce, clock and origin with '|' into the exact text a login signs.
 */
#include "wire/protocol.h"

namespace tarvelo::wire {

std::string loginText(std::string_view nonce, std::int64_t timestampMs, std::string_view origin)
{
    std::string text = "tarvelo-auth-v1|";
    text += nonce;
    text += '|';
    text += std::to_string(timestampMs);
    text += '|';
    text += origin;
    return text;
}

} // namespace tarvelo::wire
