#pragma once

#include <stdexcept>
#include <string>

namespace tarvelo {

// Malformed or unverifiable input. what() is the Russian text meant for the user.
class FormatError : public std::runtime_error {
public:
    explicit FormatError(const std::string& message) : std::runtime_error(message) {}
};

// An AEAD tag that did not verify: wrong key, changed bytes or different associated data.
class AuthenticationError : public std::runtime_error {
public:
    AuthenticationError() : std::runtime_error("AEAD authentication failed") {}
};

} // namespace tarvelo
