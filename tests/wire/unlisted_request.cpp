// Must not compile: a request that wire::requests does not list would have its replies dropped
// by the client. The test around this file expects the build to stop with the check's message.
#include "wire/protocol.h"

namespace {
inline constexpr tarvelo::wire::Request unlisted{"ask-something", "something", "something-else"};
} // namespace

int main()
{
    return int(tarvelo::wire::repliesOf<unlisted>().size());
}
