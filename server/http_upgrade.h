#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvelo::server::http {

// The head of one HTTP/1.1 request.
struct Request {
    std::string method;
    std::string path; // the target without its query
    std::string query; // after "?", undecoded
    std::vector<std::pair<std::string, std::string>> headers; // names lower-cased, values trimmed

    // The first header of this (lower-case) name.
    std::optional<std::string_view> header(std::string_view name) const;
    // The value of one query item, percent-decoded ("" when absent).
    std::string queryItem(std::string_view name) const;
};

struct Head {
    enum { incomplete, bad, complete } state = incomplete;
    std::size_t bytes = 0; // of the head, with its blank line
    Request request;
};

// Parses a request head from the front of `data`. A head that is not whole within `maxBytes`
// is bad; so is one with a body (a request of ours never has one).
Head parseRequestHead(std::string_view data, std::size_t maxBytes);

// A WebSocket opening handshake (version 13): its key, or nothing when the request is not one.
std::optional<std::string> webSocketKey(const Request& request);
// The "101 Switching Protocols" answer to a key.
std::string switchingProtocols(std::string_view key);
// A complete answer after which the connection is closed.
std::string response(int status, std::string_view statusText,
                     const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string_view body = {});

} // namespace tarvelo::server::http
