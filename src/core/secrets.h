#pragma once

#include <sodium.h>

#include <iterator>
#include <string_view>

namespace tarvelo {

// Overwrites a buffer that held a secret when the scope ends, on every path out of it (an
// exception too). The buffer is anything with data() and size() of trivially copyable elements.
template <typename Buffer>
class WipeOnExit {
public:
    explicit WipeOnExit(Buffer& buffer) : _buffer(buffer) {}
    ~WipeOnExit() { sodium_memzero(std::data(_buffer), std::size(_buffer) * sizeof(*std::data(_buffer))); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    Buffer& _buffer;
};

// Whether two secret texts (tokens, codes) are equal, in a time that does not depend on where
// they first differ. Only the lengths are compared openly.
inline bool equalSecrets(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

} // namespace tarvelo
