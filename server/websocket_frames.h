#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::server::ws {

// Close codes the server sends (all of them allowed on the wire).
inline constexpr int closeNormal = 1000;
inline constexpr int closeGoingAway = 1001;
inline constexpr int closeProtocolError = 1002;
inline constexpr int closeUnsupportedData = 1003;
inline constexpr int closeInvalidData = 1007;
inline constexpr int closePolicyViolated = 1008;
inline constexpr int closeTooBig = 1009;
inline constexpr int closeServerError = 1011;
inline constexpr int closeTryAgainLater = 1013;

enum class Opcode : std::uint8_t { continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

// What one client frame (or the last fragment of a message) amounts to.
struct Event {
    enum Kind {
        text, // a whole text message, valid UTF-8
        binary, // a whole binary message
        ping,
        pong,
        close, // the peer's close: `code` (1005 when it gave none) and `payload` its reason
        fail, // the stream broke the protocol or a limit: close with `code`, the reason in `payload`
    } kind;
    std::string payload;
    int code = 0;
};

// A code a close frame may carry on the wire (1005, 1006 and 1015 never do).
bool allowedCloseCode(int code);
bool validUtf8(std::string_view text);

// Reads the frames a client sends. Every client frame must be masked; control frames are at
// most 125 bytes and never fragmented; a message is whole before the next one starts (control
// frames may come between its fragments). Nothing is buffered beyond one frame's header and
// the message being assembled, so the size limit bounds what a connection can make us hold.
class FrameReader {
public:
    explicit FrameReader(std::size_t maxMessageBytes) : _maxMessage(maxMessageBytes) {}
    void setMaxMessageBytes(std::size_t bytes) { _maxMessage = bytes; }

    // Takes bytes as they came and appends what they complete. After a fail or a close
    // nothing more is read: the stream is over.
    void feed(std::string_view data, std::vector<Event>& events);
    bool ended() const { return _ended; }

private:
    bool _frame(std::vector<Event>& events);
    void _fail(std::vector<Event>& events, int code, const char* reason);

    std::size_t _maxMessage;
    std::string _pending; // an incomplete frame
    std::string _message; // fragments of the message being assembled
    Opcode _messageType = Opcode::continuation; // continuation: no message started
    bool _ended = false;
};

// A server frame (never masked, always final).
std::string encodeFrame(Opcode opcode, std::string_view payload);
// A close frame; the reason is cut to what fits a control frame, on a character boundary.
std::string encodeClose(int code, std::string_view reason);

} // namespace tarvelo::server::ws
