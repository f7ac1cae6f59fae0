#pragma once

// The signaling protocol's vocabulary, shared by the client and the server. Every frame is a
// JSON object whose "t" member names its type; the login signs one fixed text.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

namespace tarvelo::wire {

// The member that names a frame's type.
inline constexpr char typeKey[] = "t";

// Frame types.
namespace type {
// Login and keep-alive.
inline constexpr char challenge[] = "challenge"; // server: the nonce to sign and the origin
inline constexpr char auth[] = "auth";           // client: the signed login
inline constexpr char ready[] = "ready";         // server: logged in
inline constexpr char ping[] = "ping";
inline constexpr char pong[] = "pong";
inline constexpr char turn[] = "turn"; // server: fresh relay credentials
// Envelopes and presence.
inline constexpr char envelope[] = "envelope"; // both ways: to a recipient, from a sender
// The server's answer to one envelope, by its "id", exactly once. What its "delivery" promises,
// whichever node holds the recipient's devices:
//   "online"      at least one device of the recipient has been handed the envelope (given to
//                 its connection), on this node or on another that confirmed it;
//   "unreachable" no device has been handed it and none will be: a node that holds one hands an
//                 envelope over only until a deadline set when it was sent, and the answer comes
//                 only after that deadline and after every confirmation sent before it has been
//                 read (a Redis that hangs delays this answer rather than falsifying it);
//   "pushed"      nobody had it, and a wake-up was sent to the recipient's phone;
//   "rejected"    the envelope was malformed and went nowhere.
// An envelope for a device on the sender's own node is answered without waiting for the bus.
// The one case the server cannot tell: Redis stops, for longer than a node waits for it (5-10 s),
// in the instant between a holding node's hand-over and the relaying of its confirmation; the
// sender then answers "unreachable".
inline constexpr char ack[] = "ack";
inline constexpr char watch[] = "watch";
inline constexpr char presenceList[] = "presence-list";
inline constexpr char presence[] = "presence";
// Requests and their replies.
inline constexpr char lookup[] = "lookup";
inline constexpr char lookupResult[] = "lookup-result";
inline constexpr char vaultGet[] = "vault-get";
inline constexpr char vaultPut[] = "vault-put";
inline constexpr char vault[] = "vault";
inline constexpr char vaultConflict[] = "vault-conflict";
inline constexpr char phoneRequest[] = "phone-request";
inline constexpr char phonePending[] = "phone-pending";
inline constexpr char phoneConfirm[] = "phone-confirm";
inline constexpr char phoneBound[] = "phone-bound"; // also unasked, when another device bound it
inline constexpr char phoneLink[] = "phone-link";
inline constexpr char phoneLinkUrl[] = "phone-link-url";
inline constexpr char phoneUnbind[] = "phone-unbind";
inline constexpr char phoneUnbound[] = "phone-unbound";
inline constexpr char pushToken[] = "push-token";
inline constexpr char pushTest[] = "push-test";
inline constexpr char pushTestSent[] = "push-test-sent";
inline constexpr char error[] = "error"; // server: a request failed; answers whatever waits
} // namespace type

// The "kind" of an "envelope": what its sealed text ("ct") holds. The server relays these only.
namespace kind {
inline constexpr char offer[] = "offer";       // a call offer, sealed to the callee
inline constexpr char session[] = "session";   // the answer and every later packet of a call
inline constexpr char transfer[] = "transfer"; // a message of an identity transfer
} // namespace kind
inline constexpr std::array<std::string_view, 3> envelopeKinds{kind::offer, kind::session, kind::transfer};

// The "code" of an "error" frame.
namespace error {
inline constexpr char badFrame[] = "bad-frame";
inline constexpr char rateLimited[] = "rate-limited";
inline constexpr char serverError[] = "server-error";
inline constexpr char tooManyDevices[] = "too-many-devices";
inline constexpr char badPhone[] = "bad-phone";
inline constexpr char smsTooOften[] = "sms-too-often";
inline constexpr char smsQuota[] = "sms-quota";
inline constexpr char smsFailed[] = "sms-failed";
inline constexpr char codeExpired[] = "code-expired";
inline constexpr char wrongCode[] = "wrong-code";
inline constexpr char channelUnavailable[] = "channel-unavailable";
// The message of a "bad-frame" error for a frame that is not what its type needs.
inline constexpr char badFrameText[] = "Неверный запрос";
} // namespace error

// A request of the client and the frame types that answer it, as many as it has ("error"
// answers any of them).
template <std::size_t replyCount>
struct Request {
    const char* type;
    std::array<const char*, replyCount> replies;
};
template <class... Replies>
Request(const char*, Replies...) -> Request<sizeof...(Replies)>;

namespace request {
inline constexpr Request lookup{type::lookup, type::lookupResult};
inline constexpr Request vaultGet{type::vaultGet, type::vault};
inline constexpr Request vaultPut{type::vaultPut, type::vault, type::vaultConflict};
// A number bound already is answered with its binding instead of a code.
inline constexpr Request phoneCode{type::phoneRequest, type::phonePending, type::phoneBound};
inline constexpr Request phoneConfirm{type::phoneConfirm, type::phoneBound};
inline constexpr Request phoneLink{type::phoneLink, type::phoneLinkUrl};
inline constexpr Request phoneUnbind{type::phoneUnbind, type::phoneUnbound};
inline constexpr Request pushTest{type::pushTest, type::pushTestSent};
} // namespace request

// Every request. The client routes the replies of these, and only these, to the request that
// waits; repliesOf() below keeps a request that is missing here from building.
inline constexpr std::tuple requests{request::lookup,      request::vaultGet,    request::vaultPut,
                                     request::phoneCode,   request::phoneConfirm, request::phoneLink,
                                     request::phoneUnbind, request::pushTest};

template <std::size_t a, std::size_t b>
constexpr bool sameRequest(const Request<a>& one, const Request<b>& other)
{
    if (std::string_view(one.type) != other.type || a != b)
        return false;
    for (std::size_t i = 0; i < a; ++i) {
        if (std::string_view(one.replies[i]) != other.replies[i])
            return false;
    }
    return true;
}

template <std::size_t n>
constexpr bool isListed(const Request<n>& request)
{
    return std::apply([&](const auto&... listed) { return (sameRequest(listed, request) || ...); }, requests);
}

// The frame types that answer `request`, which must be one of `requests`: the build stops on
// one that is not, whose replies nothing would route.
template <const auto& request>
constexpr std::span<const char* const> repliesOf()
{
    static_assert(isListed(request), "this request is not listed in wire::requests, so its replies would be dropped");
    return request.replies;
}

// Calls `visit` with each reply type of every request (a type that answers two requests twice).
template <class Visit>
void forEachReply(Visit&& visit)
{
    std::apply([&](const auto&... listed) { (..., [&] {
                    for (const char* reply : listed.replies)
                        visit(reply);
                }()); },
               requests);
}

// The text a client signs to log in: the server's nonce, the client's clock (milliseconds since
// the epoch) and the server's origin.
std::string loginText(std::string_view nonce, std::int64_t timestampMs, std::string_view origin);

} // namespace tarvelo::wire
