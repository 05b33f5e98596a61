// Reading one HTTP/1.x request from the bytes a client sent: no sockets here, so the
// parser is tested and fuzzed on its own. Only what the sign-on callback needs: a
// request line, header fields and a Content-Length body, each bounded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvik {

// The largest query text and the largest body that reach the callback (a sealed
// token of a SAML sign-on is often several kilobytes).
inline constexpr std::size_t httpMaxForm = 64 * 1024;
// The request line may hold a path besides the query.
inline constexpr std::size_t httpMaxRequestLine = httpMaxForm + 4096;
// The header fields after the request line, with their line ends.
inline constexpr std::size_t httpMaxHeaders = 16 * 1024;

struct IncomingRequest {
    std::string method;
    std::string target;  // as sent: path, then "?" and the query when there is one
    std::string path;    // the target up to "?"
    std::string query;   // after the first "?", not decoded
    bool hasQuery = false;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values trimmed
    std::string body;

    // The first value of the header `name` (any case), or nullptr when absent.
    const std::string* header(std::string_view name) const;
};

struct RequestParse {
    enum class State {
        Incomplete,  // more bytes are needed
        Complete,    // `request` holds the whole request
        Refused,     // answer `status` and close: the request cannot be served
    };
    State state = State::Incomplete;
    bool headersComplete = false;  // the header fields are in `request` (the body may not be)
    std::size_t size = 0;          // with headersComplete: the bytes the whole request takes
    int status = 0;                // with Refused: 400, 411, 413, 414, 431 or 505
    std::string reason;            // with Refused: why, for the debug log
    IncomingRequest request;
};

// Reads the request at the start of `data`, which holds everything received so far
// on the connection. Bytes after the request (a pipelined second one) are ignored.
// A request that can no longer become acceptable is refused as soon as that is seen.
RequestParse parseHttpRequest(std::string_view data);

// The text without blanks and tabs at either end.
std::string_view trimBlanks(std::string_view text);

// The reason phrase of a status this listener sends.
std::string_view httpReason(int status);

}  // namespace brenvik
