// The server's reading of the WebSocket upgrade and of client frames, on their own: tables of
// frames (masked and not, fragmented, control frames between fragments, bad lengths, bad
// UTF-8, close frames of every kind), each fed whole and one byte at a time.
#include "http_upgrade.h"
#include "websocket_frames.h"

#include <QTest>

#include <string>
#include <vector>

using namespace tarvelo::server;

namespace {

// Checks how client frames and the HTTP upgrade request are read, and how server frames and the
// upgrade answer are written. Rows build client bytes with clientFrame, frames and closePayload; a
// ws::FrameReader turns them into events, which describe flattens to strings so that a whole row
// compares in one step. In the other direction serverFrame decodes what ws::encodeFrame and
// ws::encodeClose produce, independently of the reader. The rows rely on limits set in the test
// bodies: 400 bytes for a message and 512 for a request head.
struct FrameSpec {
    unsigned opcode;
    std::string payload;
    // Rows fill these by position, so their order matters: {0x1, "x", true, false} is a final,
    // unmasked text frame.
    bool fin = true;
    bool masked = true;
    unsigned rsv = 0;
};

// A client frame as a client puts it on the wire.
std::string clientFrame(const FrameSpec& spec)
{
    std::string frame;
    // FIN is the top bit, then three reserved bits, then the opcode. With rsv 0x4 a final text
    // frame starts with 0x80 | 0x40 | 0x01 = 0xC1.
    frame.push_back(char((spec.fin ? 0x80 : 0) | (spec.rsv << 4) | spec.opcode));
    const auto size = spec.payload.size();
    const char maskBit = spec.masked ? char(0x80) : 0;
    if (size < 126) {
        // Up to 125 the length itself sits beside the mask bit: a masked "hello" gives 0x85.
        frame.push_back(char(maskBit | char(size)));
    } else if (size <= 0xFFFF) {
        frame.push_back(char(maskBit | 126));
        // Lengths go high byte first: 300 becomes 0x01 0x2C.
        frame.push_back(char(size >> 8));
        frame.push_back(char(size & 0xFF));
    } else {
        frame.push_back(char(maskBit | 127));
        // Eight bytes, high byte first. The cast to quint64 keeps a shift by 56 valid even where
        // size_t has 32 bits.
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(char((quint64(size) >> shift) & 0xFF));
    }
    const unsigned char mask[4] = {0x37, 0xFA, 0x21, 0x3D};
    if (spec.masked)
        frame.append(reinterpret_cast<const char*>(mask), 4);
    // The four mask bytes repeat over the payload, counted from its start: 'h' (0x68) goes out as
    // 0x68 ^ 0x37 = 0x5F. XOR with the same bytes restores it.
    for (size_t i = 0; i < size; ++i)
        frame.push_back(spec.masked ? char(spec.payload[i] ^ mask[i & 3]) : spec.payload[i]);
    return frame;
}

std::string frames(std::initializer_list<FrameSpec> specs)
{
    std::string out;
    for (const auto& spec : specs)
        out += clientFrame(spec);
    return out;
}

// The code goes first, high byte first: 1000 becomes 0x03 0xE8. The braces make a string of
// exactly these two characters; parentheses would select the constructor taking a count and a
// character.
std::string closePayload(int code, const std::string& reason = {})
{
    return std::string{char(code >> 8), char(code & 0xFF)} + reason;
}

// Events as text: "text:hello", "ping:", "close:1000:bye", "fail:1002".
QStringList describe(const std::vector<ws::Event>& events)
{
    QStringList out;
    for (const auto& event : events) {
        const auto payload = QString::fromStdString(event.payload);
        switch (event.kind) {
        case ws::Event::text: out << "text:" + payload; break;
        case ws::Event::binary: out << "binary:" + payload; break;
        case ws::Event::ping: out << "ping:" + payload; break;
        case ws::Event::pong: out << "pong:" + payload; break;
        case ws::Event::close: out << QStringLiteral("close:%1:%2").arg(event.code).arg(payload); break;
        case ws::Event::fail: out << QStringLiteral("fail:%1").arg(event.code); break;
        }
    }
    return out;
}

// Decodes a server frame (unmasked): opcode, payload; -1 when it is not one whole frame.
std::pair<int, std::string> serverFrame(const std::string& frame)
{
    // Too short for a header, masked, or without FIN: a server frame here must be unmasked and
    // unfragmented.
    if (frame.size() < 2 || (frame[1] & 0x80) || !(frame[0] & 0x80))
        return {-1, {}};
    size_t length = frame[1] & 0x7F;
    size_t header = 2;
    if (length == 126) {
        length = (size_t(uchar(frame[2])) << 8) | uchar(frame[3]);
        header = 4;
    } else if (length == 127) {
        length = 0;
        // The cast to uchar stops bytes from 0x80 up from being sign-extended into the higher bits
        // of the length.
        for (int i = 2; i < 10; ++i)
            length = (length << 8) | uchar(frame[i]);
        header = 10;
    }
    // An exact match, so bytes left over after the frame are refused just like missing ones.
    if (frame.size() != header + length)
        return {-1, {}};
    return {frame[0] & 0x0F, frame.substr(header)};
}

} // namespace

// Qt Test runs the private slots as tests; a slot ending in _data fills the table for its
// namesake, which then runs once per row.
class WebSocketFramesTest : public QObject {
    Q_OBJECT

private slots:
    void readsClientFrames_data()
    {
        QTest::addColumn<std::string>("input");
        QTest::addColumn<QStringList>("events");
        // Above 125, so it needs the 16-bit length form, yet under the 400-byte limit of
        // readsClientFrames.
        const std::string big(300, 'b');
        QTest::newRow("one text message") << frames({{0x1, "hello"}}) << QStringList{"text:hello"};
        QTest::newRow("empty text message") << frames({{0x1, ""}}) << QStringList{"text:"};
        QTest::newRow("binary message") << frames({{0x2, "\x01\x02"}}) << QStringList{"binary:\x01\x02"};
        QTest::newRow("two messages in one read")
            << frames({{0x1, "a"}, {0x1, "b"}}) << QStringList{"text:a", "text:b"};
        QTest::newRow("16-bit length") << frames({{0x1, big}}) << QStringList{"text:" + QString::fromStdString(big)};
        QTest::newRow("fragmented text") << frames({{0x1, "hel", false}, {0x0, "l", false}, {0x0, "o"}})
                                         << QStringList{"text:hello"};
        // Control frames are reported as they arrive, ahead of the message they interrupt, and
        // leave its collected fragments intact.
        QTest::newRow("ping and pong between fragments")
            << frames({{0x1, "he", false}, {0x9, "p"}, {0xA, "q"}, {0x0, "y"}})
            << QStringList{"ping:p", "pong:q", "text:hey"};
        // 0xD0 alone is half of U+0416, so UTF-8 cannot be required to be complete at the end of
        // each fragment, only at the end of the message.
        QTest::newRow("a character split across fragments")
            << frames({{0x1, "\xD0", false}, {0x0, "\x96"}}) << QStringList{QString::fromUtf8("text:\xD0\x96")};
        QTest::newRow("unmasked frame") << frames({{0x1, "x", true, false}}) << QStringList{"fail:1002"};
        QTest::newRow("reserved bit") << frames({{0x1, "x", true, true, 0x4}}) << QStringList{"fail:1002"};
        QTest::newRow("unknown data opcode") << frames({{0x3, "x"}}) << QStringList{"fail:1002"};
        QTest::newRow("unknown control opcode") << frames({{0xB, ""}}) << QStringList{"fail:1002"};
        QTest::newRow("continuation without a message") << frames({{0x0, "x"}}) << QStringList{"fail:1002"};
        // The unfinished first fragment yields no event of its own, so the failure is the only one
        // expected.
        QTest::newRow("a message inside a fragmented one")
            << frames({{0x1, "a", false}, {0x1, "b"}}) << QStringList{"fail:1002"};
        QTest::newRow("fragmented ping") << frames({{0x9, "p", false}}) << QStringList{"fail:1002"};
        // 126 bytes would need the extended length form, which control frames may not use.
        QTest::newRow("ping over 125 bytes") << frames({{0x9, std::string(126, 'p')}}) << QStringList{"fail:1002"};
        // 0xC0 0xAF spells '/' (0x2F) in two bytes where one is enough.
        QTest::newRow("overlong UTF-8") << frames({{0x1, "\xC0\xAF"}}) << QStringList{"fail:1007"};
        // These bytes would decode to U+D800.
        QTest::newRow("UTF-16 surrogate") << frames({{0x1, "\xED\xA0\x80"}}) << QStringList{"fail:1007"};
        // These bytes would decode to U+110000, one past the last code point.
        QTest::newRow("beyond U+10FFFF") << frames({{0x1, "\xF4\x90\x80\x80"}}) << QStringList{"fail:1007"};
        // 0xE2 opens a three-byte character and only two bytes are there when the final frame
        // ends.
        QTest::newRow("text cut inside a character")
            << frames({{0x1, "ok\xE2\x82"}}) << QStringList{"fail:1007"};
        QTest::newRow("binary is not checked as text") << frames({{0x2, "\xFF"}}) << QStringList{"binary:\xFF"};
        QTest::newRow("close with code and reason")
            << frames({{0x8, closePayload(1000, "bye")}}) << QStringList{"close:1000:bye"};
        // An empty close is legal and is reported as 1005, a code that exists only for this local
        // report. That is why the same code received on the wire fails below.
        QTest::newRow("close without a code") << frames({{0x8, ""}}) << QStringList{"close:1005:"};
        QTest::newRow("close with an application code")
            << frames({{0x8, closePayload(4000)}}) << QStringList{"close:4000:"};
        // A close payload is either empty or starts with a two-byte code, so one byte cannot be
        // valid.
        QTest::newRow("close of one byte") << frames({{0x8, "\x03"}}) << QStringList{"fail:1002"};
        QTest::newRow("close with 1005 on the wire") << frames({{0x8, closePayload(1005)}}) << QStringList{"fail:1002"};
        QTest::newRow("close with 1006 on the wire") << frames({{0x8, closePayload(1006)}}) << QStringList{"fail:1002"};
        QTest::newRow("close with 999") << frames({{0x8, closePayload(999)}}) << QStringList{"fail:1002"};
        // 2000 lies in the range kept for the protocol itself, unlike 4000 above, which is in the
        // range for private use.
        QTest::newRow("close with an unassigned code")
            << frames({{0x8, closePayload(2000)}}) << QStringList{"fail:1002"};
        QTest::newRow("close reason not UTF-8")
            << frames({{0x8, closePayload(1000, "\xFF")}}) << QStringList{"fail:1007"};
        QTest::newRow("nothing read after a close")
            << frames({{0x8, closePayload(1000)}, {0x1, "late"}}) << QStringList{"close:1000:"};
        QTest::newRow("nothing read after a failure")
            << frames({{0x1, "x", true, false}, {0x1, "late"}}) << QStringList{"fail:1002"};
        QTest::newRow("message over the limit") << frames({{0x1, std::string(401, 'x')}}) << QStringList{"fail:1009"};
        // Each fragment fits the limit of 400 but the sum is 500, so the limit must count the
        // whole message, not one frame.
        QTest::newRow("fragments over the limit together")
            << frames({{0x1, std::string(250, 'x'), false}, {0x0, std::string(250, 'x')}}) << QStringList{"fail:1009"};
        QTest::newRow("message at the limit") << frames({{0x1, std::string(400, 'x')}})
                                              << QStringList{"text:" + QString(400, 'x')};
        // The length's top bit set: no such frame can exist.
        QTest::newRow("64-bit length with its top bit")
            << std::string("\x81\xFF\x80\x00\x00\x00\x00\x00\x00\x01", 10) << QStringList{"fail:1002"};
    }

    void readsClientFrames()
    {
        QFETCH(std::string, input);
        QFETCH(QStringList, events);
        // The rows about the limit are built around this number: 400 passes, 401 fails.
        constexpr size_t limit = 400;
        // Whole, and as a slow network would give it.
        ws::FrameReader whole(limit);
        std::vector<ws::Event> got;
        whole.feed(input, got);
        QCOMPARE(describe(got), events);
        ws::FrameReader bytewise(limit);
        std::vector<ws::Event> gotBytewise;
        // The reader must carry a partial header, mask position and message from call to call; the
        // events pile up in one vector and must equal those of the single feed.
        for (char c : input)
            bytewise.feed(std::string_view(&c, 1), gotBytewise);
        QCOMPARE(describe(gotBytewise), events);
    }

    void tooBigIsRefusedOnItsHeader()
    {
        // Nothing of a message over the limit is kept: its header alone ends the stream.
        ws::FrameReader reader(1000);
        std::vector<ws::Event> events;
        const auto frame = clientFrame({0x1, std::string(5000, 'x')});
        // 5000 takes the 16-bit length, so the header is 2 + 2 + 4 = 8 bytes; this slice holds the
        // mask but no payload byte.
        reader.feed(std::string_view(frame).substr(0, 8), events);
        QCOMPARE(describe(events), QStringList{"fail:1009"});
        QVERIFY(reader.ended());
        // The limit rises at login.
        ws::FrameReader later(1000);
        later.setMaxMessageBytes(10000);
        // feed adds to the vector, so the earlier failure has to be cleared before counting.
        events.clear();
        later.feed(frame, events);
        QCOMPARE(events.size(), size_t(1));
        QCOMPARE(events[0].payload.size(), size_t(5000));
    }

    void writesServerFrames_data()
    {
        QTest::addColumn<int>("size");
        // Sizes on both sides of each change of length form: 125/126 and 65535/65536.
        for (int size : {0, 125, 126, 65535, 65536, 300000})
            QTest::addRow("%d bytes", size) << size;
    }

    void writesServerFrames()
    {
        QFETCH(int, size);
        const std::string payload(size_t(size), 'z');
        const auto frame = ws::encodeFrame(ws::Opcode::text, payload);
        const auto [opcode, read] = serverFrame(frame);
        QCOMPARE(opcode, 0x1);
        // Without a mask the overhead is 2 bytes plus the extended length: 2 for size 125, 4 for
        // 126, 10 for 65536.
        QCOMPARE(read, payload);
        // The shortest length form, as a client may insist.
        QCOMPARE(frame.size() - payload.size(), size_t(size < 126 ? 2 : size <= 0xFFFF ? 4 : 10));
    }

    void closeReasonIsCutOnACharacter()
    {
        // 70 two-byte characters do not fit the 123 bytes a close reason may have.
        const std::string reason = QString(70, QChar(0x0416)).toStdString();
        const auto [opcode, payload] = serverFrame(ws::encodeClose(1011, reason));
        QCOMPARE(opcode, 0x8);
        // The 70 characters take 140 bytes. 123 is odd, so only 61 whole characters fit, 122
        // bytes, after the two bytes of the code.
        QCOMPARE(payload.size(), size_t(2 + 122));
        QCOMPARE((uchar(payload[0]) << 8) | uchar(payload[1]), 1011);
        QVERIFY(ws::validUtf8(payload.substr(2)));
    }

    void readsTheUpgradeRequest_data()
    {
        QTest::addColumn<std::string>("head");
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("webSocket");
        const std::string upgrade = "GET /ws?x=1 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                                    "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        // Changes the first match in a copy of the good request, so each row differs from it in
        // one place. The text must occur there: otherwise find gives npos and replace throws.
        const auto replace = [&](const std::string& from, const std::string& to) {
            auto text = upgrade;
            text.replace(text.find(from), from.size(), to);
            return text;
        };
        const int complete = http::Head::complete, bad = http::Head::bad, incomplete = http::Head::incomplete;
        QTest::newRow("upgrade") << upgrade << complete << true;
        QTest::newRow("header names in any case") << replace("Upgrade: websocket", "UPGRADE:   WebSocket ")
                                                  << complete << true;
        // Without its last two bytes the head lacks the blank line that ends it, so more input may
        // still complete it.
        QTest::newRow("not yet whole") << upgrade.substr(0, upgrade.size() - 2) << incomplete << false;
        QTest::newRow("plain GET") << std::string("GET /version?platform=mac%20os HTTP/1.1\r\nHost: x\r\n\r\n")
                                   << complete << false;
        // Complete but not a WebSocket: the head is sound HTTP, and only webSocketKey turns it
        // down. Rows marked bad fail in the parser itself.
        QTest::newRow("another version") << replace("Version: 13", "Version: 8") << complete << false;
        QTest::newRow("no upgrade token") << replace("keep-alive, Upgrade", "keep-alive") << complete << false;
        // Valid base64 of 10 bytes, where a WebSocket key must hold 16.
        QTest::newRow("a key of another size") << replace("dGhlIHNhbXBsZSBub25jZQ==", "dGhlIHNhbXBsZQ==")
                                               << complete << false;
        QTest::newRow("POST") << replace("GET", "POST") << complete << false;
        QTest::newRow("HTTP/1.0") << replace("HTTP/1.1", "HTTP/1.0") << bad << false;
        QTest::newRow("absolute target") << replace("/ws?x=1", "http://x/ws") << bad << false;
        QTest::newRow("a header without a colon") << replace("Host: localhost", "Host localhost") << bad << false;
        QTest::newRow("a folded header") << replace("Host: localhost", "Host: local\r\n host") << bad << false;
        QTest::newRow("a body") << replace("Host: localhost", "Content-Length: 5") << bad << false;
        QTest::newRow("chunked body") << replace("Host: localhost", "Transfer-Encoding: chunked") << bad << false;
        // More than the 512 bytes allowed and still no blank line, so the answer is bad; waiting
        // for more input would let a head grow without end.
        QTest::newRow("no end within the bound") << ("GET / HTTP/1.1\r\nX: " + std::string(600, 'a')) << bad << false;
    }

    void readsTheUpgradeRequest()
    {
        QFETCH(std::string, head);
        QFETCH(int, state);
        QFETCH(bool, webSocket);
        const auto parsed = http::parseRequestHead(head, 512);
        QCOMPARE(int(parsed.state), state);
        if (state != http::Head::complete)
            return;
        // The count covers the closing blank line too, so a caller knows where the bytes after the
        // head begin.
        QCOMPARE(parsed.bytes, head.size());
        QCOMPARE(http::webSocketKey(parsed.request).has_value(), webSocket);
    }

    void answersTheUpgradeAndReadsTheQuery()
    {
        // The example key and answer of the WebSocket standard.
        const auto answer = http::switchingProtocols("dGhlIHNhbXBsZSBub25jZQ==");
        QVERIFY(answer.starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
        // The line breaks on both sides make this match one entire header line, not a part of a
        // longer one.
        QVERIFY(answer.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n") != std::string::npos);
        QVERIFY(answer.ends_with("\r\n\r\n"));
        const auto head = http::parseRequestHead("GET /version?a=1&platform=mac%20os&b HTTP/1.1\r\n\r\n", 512);
        QCOMPARE(head.request.path, std::string("/version"));
        QCOMPARE(head.request.queryItem("platform"), std::string("mac os"));
        // A name without a value and an absent name both read as an empty string, so queryItem
        // alone cannot tell them apart.
        QCOMPARE(head.request.queryItem("b"), std::string());
        QCOMPARE(head.request.queryItem("c"), std::string());
    }
};

// Runs the tests under a QCoreApplication, with no display needed. The moc include is required
// because the Q_OBJECT class is defined in a .cpp.
QTEST_GUILESS_MAIN(WebSocketFramesTest)
#include "test_websocket_frames.moc"
