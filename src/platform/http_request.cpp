/*
 * Turns the bytes received so far into an incomplete, refused or complete request.
 * parseHttpRequest keeps no state between calls: it starts again at the first byte each time, so
 * the caller passes the whole buffer again once more has arrived. It goes through leading empty
 * lines, the request line and the header fields, then checks the fields together and takes the
 * body by its length. Size limits are tested even while a line end is still missing, so an endless
 * line is refused instead of waited for.
 */
#include "platform/http_request.h"

#include "platform/ascii.h"

#include <cstring>

namespace brenvik {

namespace {

constexpr std::size_t maxMethod = 32;
constexpr std::size_t maxHeaderFields = 100;
// Empty lines a client may send before its request line (left over from an earlier body).
constexpr std::size_t maxLeadingEmptyLines = 4;

bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return true;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        return true;
    }
    // strchr also finds the terminating zero of its string, so without the first test a NUL byte
    // would pass as a token character.
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (unsigned char c : text) {
        if (!isTokenChar(c)) {
            return false;
        }
    }
    return true;
}

// Visible ASCII only: a target with a blank, a control byte or a non-ASCII byte is malformed.
bool isTargetText(std::string_view text) {
    // As unsigned values, bytes from 0x80 up compare above 0x7f; as signed ones they would be
    // negative.
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7f) {
            return false;
        }
    }
    return true;
}

// A line without its end: CRLF, or a bare LF as many clients still send.
std::string_view withoutLineEnd(std::string_view line) {
    // Just one CR goes. A second one stays in the line, where the checks on the version or the
    // header value refuse it.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

RequestParse refuse(int status, std::string reason) {
    RequestParse out;
    out.state = RequestParse::State::Refused;
    out.status = status;
    out.reason = std::move(reason);
    return out;
}

// The value of Content-Length: digits, repeated identically if at all (in one field
// separated by commas, or in several fields). -1 for a malformed or conflicting value,
// -2 for one beyond any body this listener takes.
long long contentLength(const IncomingRequest& request, bool* present) {
    // -3 stands for no value seen yet. It differs from every length and from both error codes, so
    // the first item is not taken for a conflict.
    long long length = -3;
    *present = false;
    for (const auto& [name, value] : request.headers) {
        if (!equalsIgnoringAsciiCase(name, "Content-Length")) {
            continue;
        }
        *present = true;
        std::string_view rest = value;
        while (true) {
            std::size_t comma = rest.find(',');
            std::string_view item = trimBlanks(rest.substr(0, comma));
            // An empty field value ends here, and so does a stray comma: "5," leaves an empty
            // second item.
            if (item.empty()) {
                return -1;
            }
            long long n = 0;
            for (unsigned char c : item) {
                if (c < '0' || c > '9') {
                    return -1;
                }
                // Growth stops once n is past the limit, so a long run of digits cannot overflow
                // it, while the remaining characters are still checked. "99999999" stops at 99999,
                // above 65536, and becomes -2.
                if (n <= static_cast<long long>(httpMaxForm)) {
                    n = n * 10 + (c - '0');
                }
            }
            if (n > static_cast<long long>(httpMaxForm)) {
                n = -2;
            }
            // Numbers are compared, not texts: "5, 05" gives 5 and "5, 6" gives -1. Two different
            // oversized values are both -2 by now, so they count as equal and lead to 413, not
            // 400.
            if (length != -3 && length != n) {
                return -1;
            }
            length = n;
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    }
    // Without the field the body is taken to be empty.
    return length == -3 ? 0 : length;
}

}  // namespace

// The result is a view into the caller's bytes, valid only as long as they are; text of blanks
// alone gives an empty view.
std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

const std::string* IncomingRequest::header(std::string_view name) const {
    for (const auto& field : headers) {
        if (equalsIgnoringAsciiCase(field.first, name)) {
            // The pointer leads into `headers`, so adding fields or destroying the request can
            // make it dangle.
            return &field.second;
        }
    }
    return nullptr;
}

RequestParse parseHttpRequest(std::string_view data) {
    std::size_t at = 0;
    // Four empty lines are skipped; a fifth is read as the request line and refused with 400, as
    // it has no blanks.
    for (std::size_t n = 0; n < maxLeadingEmptyLines; ++n) {
        if (data.substr(at, 2) == "\r\n") {
            at += 2;
        } else if (data.substr(at, 1) == "\n") {
            at += 1;
        } else {
            break;
        }
    }

    // The request line.
    std::size_t lineEnd = data.find('\n', at);
    if (lineEnd == std::string_view::npos) {
        // With no line end yet, more bytes than a line may have can only grow, so waiting is
        // pointless.
        if (data.size() - at > httpMaxRequestLine) {
            return refuse(414, "the request line is longer than " +
                                   std::to_string(httpMaxRequestLine) + " bytes");
        }
        return {};
    }
    // The line may arrive whole in one go, past the check above, so its length is tested here too.
    if (lineEnd - at > httpMaxRequestLine) {
        return refuse(414, "the request line is longer than " + std::to_string(httpMaxRequestLine) +
                               " bytes");
    }
    std::string_view line = withoutLineEnd(data.substr(at, lineEnd - at));
    std::size_t firstBlank = line.find(' ');
    std::size_t lastBlank = line.rfind(' ');
    // Equal positions mean a single blank, as in "GET /". With more than two, the extra ones fall
    // inside the target: "GET /a b HTTP/1.1" gives "/a b", which isTargetText refuses.
    if (firstBlank == std::string_view::npos || firstBlank == lastBlank) {
        return refuse(400, "the request line is not method, target and version");
    }
    std::string_view method = line.substr(0, firstBlank);
    std::string_view target = line.substr(firstBlank + 1, lastBlank - firstBlank - 1);
    std::string_view version = line.substr(lastBlank + 1);
    if (!isToken(method) || method.size() > maxMethod) {
        return refuse(400, "the method is not a token");
    }
    if (target.empty() || target.front() != '/' || !isTargetText(target)) {
        return refuse(400, "the target is not a path with printable ASCII only");
    }
    // The length is tested first, so the fixed positions exist: in "HTTP/1.1" the digits are at 5
    // and 7 and the dot at 6.
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
        version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
        return refuse(400, "the version is not HTTP/x.y");
    }
    if (version[5] != '1') {
        return refuse(505, "only HTTP/1.x is served");
    }

    RequestParse out;
    IncomingRequest& request = out.request;
    request.method = method;
    request.target = target;
    // "/?a=1" gives path "/" and query "a=1". "/?" sets hasQuery with an empty query, and without
    // a mark substr takes the whole target as path.
    std::size_t mark = target.find('?');
    request.path = target.substr(0, mark);
    if (mark != std::string_view::npos) {
        request.hasQuery = true;
        request.query = target.substr(mark + 1);
        // The request line limit leaves 4096 bytes beyond a full query, so a short path could let
        // a longer query through without this test.
        if (request.query.size() > httpMaxForm) {
            return refuse(414,
                          "the query is longer than " + std::to_string(httpMaxForm) + " bytes");
        }
    }

    // The header fields, up to the empty line.
    std::size_t headersStart = lineEnd + 1;
    std::size_t pos = headersStart;
    while (true) {
        std::size_t end = data.find('\n', pos);
        std::size_t limit = headersStart + httpMaxHeaders;
        if (end == std::string_view::npos) {
            // Any line end still to come would lie past the limit, so the refusal is certain
            // already.
            if (data.size() > limit) {
                return refuse(
                    431, "the header fields exceed " + std::to_string(httpMaxHeaders) + " bytes");
            }
            return {};
        }
        // end + 1 counts the line feed, so the closing empty line is part of the 16 KiB.
        if (end + 1 > limit) {
            return refuse(431,
                          "the header fields exceed " + std::to_string(httpMaxHeaders) + " bytes");
        }
        std::string_view field = withoutLineEnd(data.substr(pos, end - pos));
        // Moved on before the empty-line test, so that after the break pos is at the first byte of
        // the body.
        pos = end + 1;
        if (field.empty()) {
            break;
        }
        if (field.front() == ' ' || field.front() == '\t') {
            return refuse(400, "a header field is folded over lines");
        }
        std::size_t colon = field.find(':');
        // A blank before the colon, as in "Host : x", is refused too, since a blank is no token
        // character.
        if (colon == std::string_view::npos || !isToken(field.substr(0, colon))) {
            return refuse(400, "a header field has no name");
        }
        std::string_view value = trimBlanks(field.substr(colon + 1));
        for (unsigned char c : value) {
            if ((c < 0x20 && c != '\t') || c == 0x7f) {
                return refuse(400, "a header value holds a control character");
            }
        }
        // Tested before the field is added: the hundredth still fits, the next is refused.
        if (request.headers.size() == maxHeaderFields) {
            return refuse(431, "more than " + std::to_string(maxHeaderFields) + " header fields");
        }
        request.headers.emplace_back(field.substr(0, colon), value);
    }

    // One Host at most, and a body only with a length the listener takes.
    int hosts = 0;
    for (const auto& field : request.headers) {
        hosts += equalsIgnoringAsciiCase(field.first, "Host") ? 1 : 0;
    }
    if (hosts > 1) {
        return refuse(400, "more than one Host field");
    }
    // Refused whatever its value and even beside a Content-Length, so the body's end depends on
    // one field alone.
    if (request.header("Transfer-Encoding") != nullptr) {
        return refuse(411, "a body without Content-Length");
    }
    bool hasLength = false;
    long long length = contentLength(request, &hasLength);
    if (length == -1) {
        return refuse(400, "the Content-Length is malformed");
    }
    if (length == -2) {
        return refuse(413, "the body is longer than " + std::to_string(httpMaxForm) + " bytes");
    }
    // Set only after the checks on the fields, so a caller that sees it may use them and `size`
    // while the body is incomplete.
    out.headersComplete = true;
    std::size_t bodyLength = static_cast<std::size_t>(length);
    // Counted from the start of `data`, leading empty lines included: a body of 30 starting at 120
    // makes 150.
    out.size = pos + bodyLength;
    // pos is at most data.size(), so the subtraction cannot wrap.
    if (data.size() - pos < bodyLength) {
        return out;  // the fields are known; the body is still on its way
    }
    request.body = data.substr(pos, bodyLength);
    out.state = RequestParse::State::Complete;
    return out;
}

std::string_view httpReason(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Error";
    }
}

}  // namespace brenvik
