/*
 * Turns the bytes of a WebSocket client into events and builds the server's frames. feed gathers
 * bytes and lets _frame cut complete frames from the front: the header is checked first, then the
 * payload is unmasked, and fragments are joined until the final one. Control frames are reported
 * at once, even between fragments. A fail or close event ends the reader and frees its buffers.
 * encodeFrame and encodeClose serve the sending side and share no state with the reader.
 */
#include "websocket_frames.h"

#include <algorithm>
#include <utility>

namespace tarvelo::server::ws {

namespace {

// Also the largest length that fits the second header byte itself; 126 and 127 there announce a
// longer length field.
constexpr std::size_t maxControlPayload = 125;

bool isControl(unsigned opcode)
{
    return opcode >= 0x8;
}

// An idle connection keeps no buffer: most connections are idle most of the time.
void release(std::string& buffer)
{
    // Swapping with a temporary gives the memory back; clear() would keep the capacity.
    if (buffer.empty())
        std::string().swap(buffer);
}

} // namespace

bool allowedCloseCode(int code)
{
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// The lead byte fixes how many bytes follow and the range of the second one. E2 82 AC has more =
// 2, both followers fit, and p moves on by 3. C0 and C1 are refused as leads because they could
// only begin overlong forms.
bool validUtf8(std::string_view text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int more = 0;
        unsigned low = 0x80, high = 0xBF; // the range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0)
                low = 0xA0; // overlong
            else if (c == 0xED)
                high = 0x9F; // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0)
                low = 0x90; // overlong
            else if (c == 0xF4)
                high = 0x8F; // beyond U+10FFFF
        } else {
            return false;
        }
        // A sequence cut off at the end is invalid, so a fragment must not be checked alone: a
        // character may continue in the next one.
        if (end - p <= more)
            return false;
        if (p[1] < low || p[1] > high)
            return false;
        for (int i = 2; i <= more; ++i)
            if ((p[i] & 0xC0) != 0x80)
                return false;
        p += more + 1;
    }
    return true;
}

// Frees _pending, so _frame must return right after calling this; its `bytes` pointer is dangling
// by then.
void FrameReader::_fail(std::vector<Event>& events, int code, const char* reason)
{
    _ended = true;
    std::string().swap(_pending);
    std::string().swap(_message);
    events.push_back(Event{Event::fail, reason, code});
}

void FrameReader::feed(std::string_view data, std::vector<Event>& events)
{
    if (_ended)
        return;
    _pending.append(data);
    // One delivery may hold several frames, or only part of one, which then waits in _pending.
    while (!_ended && _frame(events)) {
    }
    release(_pending);
}

// Takes one frame from the front of _pending; false when it is not complete yet.
bool FrameReader::_frame(std::vector<Event>& events)
{
    // An incomplete frame is parsed again from its first byte when more data comes, so the steps
    // before the erase must leave the message state alone.
    const auto* bytes = reinterpret_cast<const unsigned char*>(_pending.data());
    const auto size = _pending.size();
    if (size < 2)
        return false;
    const bool fin = bytes[0] & 0x80;
    const unsigned opcode = bytes[0] & 0x0F;
    if (bytes[0] & 0x70) {
        _fail(events, closeProtocolError, "reserved bits set");
        return false;
    }
    if (!(bytes[1] & 0x80)) {
        _fail(events, closeProtocolError, "unmasked client frame");
        return false;
    }
    std::uint64_t length = bytes[1] & 0x7F;
    std::size_t header = 2;
    // The longer lengths are big-endian: 126 followed by 01 00 gives (1 << 8) | 0 = 256.
    if (length == 126) {
        if (size < 4)
            return false;
        length = (std::uint64_t(bytes[2]) << 8) | bytes[3];
        header = 4;
    } else if (length == 127) {
        if (size < 10)
            return false;
        length = 0;
        for (int i = 2; i < 10; ++i)
            length = (length << 8) | bytes[i];
        if (length >> 63) {
            _fail(events, closeProtocolError, "bad frame length");
            return false;
        }
        header = 10;
    }
    switch (Opcode(opcode)) {
    case Opcode::continuation:
        if (_messageType == Opcode::continuation) {
            _fail(events, closeProtocolError, "continuation without a message");
            return false;
        }
        break;
    case Opcode::text:
    case Opcode::binary:
        if (_messageType != Opcode::continuation) {
            _fail(events, closeProtocolError, "new message inside a fragmented one");
            return false;
        }
        break;
    case Opcode::close:
    case Opcode::ping:
    case Opcode::pong:
        if (!fin || length > maxControlPayload) {
            _fail(events, closeProtocolError, "bad control frame");
            return false;
        }
        break;
    default:
        _fail(events, closeProtocolError, "unknown opcode");
        return false;
    }
    // Checked on the header, before any of the payload is kept.
    if (!isControl(opcode) && length > _maxMessage - std::min<std::size_t>(_maxMessage, _message.size())) {
        _fail(events, closeTooBig, "message too big");
        return false;
    }
    header += 4; // the mask
    // Subtracting after the first test cannot wrap, and it avoids adding a length the client
    // chose.
    if (size < header || size - header < length)
        return false;

    const unsigned char* mask = bytes + header - 4;
    std::string payload(_pending, header, std::size_t(length));
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = char(payload[i] ^ mask[i & 3]);
    // The payload is a copy by now; `bytes` and `mask` must not be used after this.
    _pending.erase(0, header + std::size_t(length));

    switch (Opcode(opcode)) {
    case Opcode::ping:
        events.push_back(Event{Event::ping, std::move(payload)});
        return true;
    case Opcode::pong:
        events.push_back(Event{Event::pong, std::move(payload)});
        return true;
    case Opcode::close: {
        // A close payload is empty or starts with a two-byte code, so a single byte is malformed.
        if (payload.size() == 1) {
            _fail(events, closeProtocolError, "bad close frame");
            return false;
        }
        int code = 1005; // none given
        if (payload.size() >= 2) {
            // Big-endian: 03 E8 gives 1000. What remains after the erase is the reason.
            code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
            payload.erase(0, 2);
            if (!allowedCloseCode(code)) {
                _fail(events, closeProtocolError, "bad close code");
                return false;
            }
            if (!validUtf8(payload)) {
                _fail(events, closeInvalidData, "close reason not UTF-8");
                return false;
            }
        }
        // Ends without _fail, since a proper close is no error; bytes behind it are dropped.
        _ended = true;
        std::string().swap(_pending);
        std::string().swap(_message);
        events.push_back(Event{Event::close, std::move(payload), code});
        return false;
    }
    default:
        break;
    }

    // The first fragment sets the type; continuations keep it, so the whole message is reported
    // under it.
    if (Opcode(opcode) != Opcode::continuation)
        _messageType = Opcode(opcode);
    if (_message.empty() && fin)
        _message = std::move(payload); // an unfragmented message: no copy
    else
        _message.append(payload);
    if (!fin)
        return true;
    // Resets to "no message started", so the next data frame may open a new one.
    const auto type = std::exchange(_messageType, Opcode::continuation);
    if (type == Opcode::text && !validUtf8(_message)) {
        _fail(events, closeInvalidData, "text not UTF-8");
        return false;
    }
    events.push_back(Event{type == Opcode::text ? Event::text : Event::binary, std::move(_message)});
    // A moved-from string has unspecified content, while the next frame's size check relies on an
    // empty one.
    std::string().swap(_message);
    return true;
}

std::string encodeFrame(Opcode opcode, std::string_view payload)
{
    std::string frame;
    const auto size = payload.size();
    // The longest header is 2 bytes plus an 8-byte length.
    frame.reserve(size + 10);
    frame.push_back(char(0x80 | unsigned(opcode)));
    // The shortest length form is used: 300 bytes give 126, 01, 2C.
    if (size < 126) {
        frame.push_back(char(size));
    } else if (size <= 0xFFFF) {
        frame.push_back(char(126));
        frame.push_back(char(size >> 8));
        frame.push_back(char(size & 0xFF));
    } else {
        frame.push_back(char(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(char((std::uint64_t(size) >> shift) & 0xFF));
    }
    frame.append(payload);
    return frame;
}

std::string encodeClose(int code, std::string_view reason)
{
    // The code takes 2 of the 125 bytes, leaving 123. If a two-byte character sits at 122 and 123
    // of a longer reason, the cut moves back to 122. An uncut reason skips the loop, which would
    // otherwise read past its end.
    auto cut = std::min(reason.size(), maxControlPayload - 2);
    while (cut > 0 && cut < reason.size() && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80)
        --cut; // not inside a character
    std::string payload;
    payload.push_back(char((code >> 8) & 0xFF));
    payload.push_back(char(code & 0xFF));
    payload.append(reason.substr(0, cut));
    return encodeFrame(Opcode::close, payload);
}

} // namespace tarvelo::server::ws
