/*
 * Parses the head of an HTTP/1.1 request, checks whether it asks for a WebSocket, and builds the
 * replies as strings. parseRequestHead turns raw bytes into a Request with lowercase header names,
 * which the exact comparison in header() relies on. webSocketKey then inspects that Request, and
 * the key it returns is what switchingProtocols needs for the 101 answer; response builds ordinary
 * answers. Nothing here reads from a socket or keeps state between calls.
 */
#include "http_upgrade.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <cctype>

namespace tarvelo::server::http {

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    // The parameter is unsigned char because tolower is undefined for the negative values a plain
    // char may hold.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool isToken(std::string_view text)
{
    static constexpr std::string_view separators = "()<>@,;:\\\"/[]?={} \t";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return c > 32 && c < 127 && separators.find(char(c)) == std::string_view::npos;
    });
}

// Whether a comma-separated header value lists this token (case-insensitively).
bool listsToken(std::string_view value, std::string_view token)
{
    // The token has to be given in lowercase, as only the item is lowered. For "keep-alive,
    // Upgrade" and "upgrade" the first item fails, and the second matches after trimming.
    while (!value.empty()) {
        const auto comma = value.find(',');
        const auto item = trim(value.substr(0, comma));
        if (lower(item) == token)
            return true;
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

} // namespace

// The name must be lowercase. With duplicates the first one wins, and the view points into this
// Request, so it must not outlive it.
std::optional<std::string_view> Request::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (key == name)
            return std::string_view(value);
    return std::nullopt;
}

// Returns the decoded value of the first item with this name. A missing item, "name" and "name="
// all give an empty string, so callers cannot tell them apart.
std::string Request::queryItem(std::string_view name) const
{
    std::string_view rest = query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const auto item = rest.substr(0, amp);
        const auto equals = item.find('=');
        // Plus signs become spaces before the percent decoding, so an encoded plus survives:
        // "a+b%2Bc" gives "a b+c". Without an equals sign, substr takes the whole item as the key.
        const auto key = QByteArray::fromPercentEncoding(QByteArray(item.substr(0, equals).data(), qsizetype(item.substr(0, equals).size())).replace('+', ' '));
        if (key.toStdString() == name) {
            if (equals == std::string_view::npos)
                return {};
            const auto value = item.substr(equals + 1);
            return QByteArray::fromPercentEncoding(QByteArray(value.data(), qsizetype(value.size())).replace('+', ' '))
                .toStdString();
        }
        if (amp == std::string_view::npos)
            break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}

Head parseRequestHead(std::string_view data, std::size_t maxBytes)
{
    Head head;
    const auto end = data.find("\r\n\r\n");
    // Incomplete is reported only while the end is not found and fewer than maxBytes have come. A
    // head whose end lies beyond the limit is bad, because data is then longer than maxBytes too.
    if (end == std::string_view::npos || end + 4 > maxBytes) {
        head.state = data.size() >= maxBytes ? Head::bad : Head::incomplete;
        return head;
    }
    head.bytes = end + 4;
    // Keeps the line break of the last line, so that lineOf finds one for every line. For "GET /
    // HTTP/1.1\r\n\r\n" end is 14, head.bytes is 18, and rest holds 16 bytes, which the request
    // line uses up, leaving no headers.
    std::string_view rest = data.substr(0, end + 2);
    const auto lineOf = [&rest]() -> std::optional<std::string_view> {
        const auto eol = rest.find("\r\n");
        if (eol == std::string_view::npos)
            return std::nullopt;
        const auto line = rest.substr(0, eol);
        rest.remove_prefix(eol + 2);
        return line;
    };
    const auto bad = [&head] {
        head.state = Head::bad;
        return head;
    };
    // The request line: method, target, version.
    const auto first = lineOf();
    if (!first)
        return bad();
    // Split at the first and the last space, so extra spaces land in the target and are refused
    // below: "GET /a b HTTP/1.1" has the target "/a b".
    const auto space1 = first->find(' ');
    const auto space2 = first->rfind(' ');
    if (space1 == std::string_view::npos || space2 == space1)
        return bad();
    const auto method = first->substr(0, space1);
    const auto target = first->substr(space1 + 1, space2 - space1 - 1);
    const auto version = first->substr(space2 + 1);
    if (!isToken(method) || target.empty() || target.front() != '/' || version != "HTTP/1.1"
        || target.find_first_of(" \t") != std::string_view::npos)
        return bad();
    auto& request = head.request;
    request.method = std::string(method);
    // "/ws?a=1" gives the path "/ws" and the query "a=1". Both stay percent-encoded; queryItem
    // decodes when asked.
    const auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos)
        request.query = std::string(target.substr(question + 1));
    while (!rest.empty()) {
        const auto line = lineOf();
        if (!line)
            return bad();
        const auto colon = line->find(':');
        if (colon == std::string_view::npos || !isToken(line->substr(0, colon)))
            return bad(); // also folded lines, which start with a space
        const auto value = trim(line->substr(colon + 1));
        // Catches a lone CR or LF inside a value, since lines are split only at the pair.
        if (std::any_of(value.begin(), value.end(), [](unsigned char c) { return c < 32 && c != '\t'; }))
            return bad();
        request.headers.emplace_back(lower(line->substr(0, colon)), std::string(value));
    }
    // Requests with a body are refused, so the bytes after head.bytes are never a request body.
    if (request.header("transfer-encoding")
        || (request.header("content-length") && *request.header("content-length") != "0"))
        return bad();
    head.state = Head::complete;
    return head;
}

std::optional<std::string> webSocketKey(const Request& request)
{
    const auto upgrade = request.header("upgrade");
    const auto connection = request.header("connection");
    const auto version = request.header("sec-websocket-version");
    const auto key = request.header("sec-websocket-key");
    if (request.method != "GET" || !upgrade || !listsToken(*upgrade, "websocket") || !connection
        || !listsToken(*connection, "upgrade") || !version || *version != "13" || !key)
        return std::nullopt;
    // Sixteen random bytes in base64.
    const auto decoded = QByteArray::fromBase64(QByteArray(key->data(), qsizetype(key->size())),
                                                QByteArray::AbortOnBase64DecodingErrors);
    // Sixteen bytes make 24 base64 characters including the final "==". The length check also
    // refuses the unpadded form of 22 characters, which decodes to 16 bytes as well.
    if (key->size() != 24 || decoded.size() != 16)
        return std::nullopt;
    return std::string(*key);
}

// The accept value is the base64 of the raw SHA-1 digest over the key's text followed by the fixed
// GUID. The key is hashed as it was sent, not decoded, which is why webSocketKey returns the
// original text.
std::string switchingProtocols(std::string_view key)
{
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(QByteArrayView(key.data(), qsizetype(key.size())));
    hash.addData(QByteArrayView(guid.data(), qsizetype(guid.size())));
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
        + hash.result().toBase64().toStdString() + "\r\n\r\n";
}

std::string response(int status, std::string_view statusText,
                     const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body)
{
    std::string out = "HTTP/1.1 " + std::to_string(status) + ' ' + std::string(statusText) + "\r\n";
    for (const auto& [name, value] : headers)
        out += name + ": " + value + "\r\n";
    // The length counts bytes, not characters. Both of these headers are added here, so callers
    // should leave them out of their list.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out.append(body);
    return out;
}

} // namespace tarvelo::server::http
