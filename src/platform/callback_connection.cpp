// One connection to the callback listener: its request read within a deadline, the
// gate asked, the path routed and the answer written. Each runs on a thread of its own,
// so everything here blocks only that connection.
#include "platform/callback_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <vector>

#include "platform/answer_page.h"
#include "platform/ascii.h"
#include "platform/http_request.h"
#include "platform/https.h"
#include "platform/peer_uid.h"

namespace brenvik {

namespace {

// A silent or slow client is dropped after this long; each connection has its own
// thread, so it never holds up the others meanwhile.
constexpr int requestSeconds = 20;

std::atomic<bool> callbackTaken{false};

const char* const htmlType = "text/html; charset=utf-8";

long monotonicMillis() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Status line, fields and (unless `head`) the page; every answer closes the connection.
bool sendAnswer(int fd, int status, std::string_view page, bool head,
                std::string_view extraFields = "") {
    std::string text =
        "HTTP/1.1 " + std::to_string(status) + " " + std::string(httpReason(status)) + "\r\n";
    text += "Content-Type: ";
    text += htmlType;
    text += "\r\nContent-Length: " + std::to_string(page.size()) + "\r\n";
    text += "Cache-Control: no-store\r\nConnection: close\r\n";
    text += extraFields;
    text += "\r\n";
    if (!head) {
        text += page;
    }
    return sendAll(fd, text);
}

// Ends our side first and reads what the client still sends for a moment, so the
// answer is not lost to a reset when a refused body is still arriving.
void closeGently(int fd) {
    ::shutdown(fd, SHUT_WR);
    long end = monotonicMillis() + 1000;
    char sink[16384];
    std::size_t drained = 0;
    while (drained < 1024 * 1024) {
        long left = end - monotonicMillis();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n <= 0) {
            break;
        }
        drained += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Reads until one whole request is there, it is refused, or the time is up.
RequestParse readRequest(int fd) {
    std::string data;
    long end = monotonicMillis() + requestSeconds * 1000L;
    // Once the fields are read, the request is parsed again only when its body can be whole.
    std::size_t wanted = 0;
    char buffer[16384];
    while (true) {
        if (data.size() >= wanted) {
            RequestParse parse = parseHttpRequest(data);
            if (parse.state != RequestParse::State::Incomplete) {
                return parse;
            }
            if (parse.headersComplete) {
                wanted = parse.size;
                // A client that waits for leave to send its body gets it at once.
                const std::string* expect = parse.request.header("Expect");
                if (expect != nullptr && *expect == "100-continue") {
                    sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
                }
            }
        }
        long left = end - monotonicMillis();
        pollfd p{fd, POLLIN, 0};
        int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            RequestParse late;
            late.state = RequestParse::State::Refused;
            late.status = 408;
            return late;
        }
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            RequestParse gone;
            gone.state = RequestParse::State::Refused;  // the client left: nothing to answer
            gone.status = 0;
            return gone;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

// Each %XX that is a whole escape becomes its byte; any other "%" stays as it is.
std::string percentDecodePath(std::string_view path) {
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size()) {
            const int high = hexDigitValue(path[i + 1]);
            const int low = hexDigitValue(path[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += path[i];
    }
    return out;
}

// Query text is sent on in a redirect only when it is plain printable ASCII.
bool plainQuery(std::string_view query) {
    for (unsigned char c : query) {
        if (c <= 0x20 || c >= 0x7f || c == '#') {
            return false;
        }
    }
    return true;
}

std::string localHostOf(int fd, int* port) {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    *port = 0;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        return "";
    }
    char text[INET6_ADDRSTRLEN] = "";
    if (local.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&local);
        *port = ntohs(a->sin6_port);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]";
    }
    const auto* a = reinterpret_cast<const sockaddr_in*>(&local);
    *port = ntohs(a->sin_port);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return text;
}

}  // namespace

CallbackRequest connectionPeer(int fd) {
    CallbackRequest peer;
    peer.peerUid = loopbackPeerUid(fd);
    peer.localHost = localHostOf(fd, &peer.localPort);
    return peer;
}

void serveCallbackConnection(int fd, CallbackRequest callback, CallbackGate gate,
                             CallbackHandler handler) {
    const std::string refusedPage = answerPage("This request is not accepted here.");
    RequestParse parse = readRequest(fd);
    if (parse.state == RequestParse::State::Refused) {
        if (parse.status != 0) {
            sendAnswer(fd, parse.status, answerPage("The request cannot be served."), false);
        }
        closeGently(fd);
        return;
    }
    const IncomingRequest& request = parse.request;
    bool head = request.method == "HEAD";

    callback.method = request.method;
    callback.query = request.query;
    const std::string* field = request.header("Content-Type");
    callback.contentType = field != nullptr ? *field : "";
    callback.body = request.body;
    if ((field = request.header("Host")) != nullptr) {
        callback.host = *field;
    }
    if ((field = request.header("Sec-Fetch-Mode")) != nullptr) {
        callback.secFetchMode = *field;
    }
    if ((field = request.header("Sec-Fetch-Dest")) != nullptr) {
        callback.secFetchDest = *field;
    }

    if (!gate(callback)) {
        sendAnswer(fd, 403, refusedPage, head);
        closeGently(fd);
        return;
    }
    std::string path = percentDecodePath(request.path);
    std::string clean = cleanPath(path);
    if (clean != path) {
        std::string location = percentEncode(clean, "/-._~!$&'()*+,;=:@");
        if (request.hasQuery && !request.query.empty() && plainQuery(request.query)) {
            location += "?" + request.query;
        }
        sendAnswer(fd, 301, "", head, "Location: " + location + "\r\n");
        closeGently(fd);
        return;
    }
    if (path != "/") {
        sendAnswer(fd, 404, answerPage("Not found."), head);
        closeGently(fd);
        return;
    }
    if (callbackTaken.exchange(true)) {
        sendAnswer(fd, 503, answerPage("A sign-in is already being completed."), head);
        closeGently(fd);
        return;
    }
    bool sent = false;
    PageWriter page = [fd, head, &sent](std::string_view html) {
        if (sent) {
            return;
        }
        sent = true;
        sendAnswer(fd, 200, html, head);
        ::shutdown(fd, SHUT_WR);
    };
    handler(callback, page);
    page("");
    ::close(fd);
}

bool callbackBeingHandled() {
    return callbackTaken.load();
}

std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string clean;
    for (std::string_view part : parts) {
        clean += "/";
        clean += part;
    }
    if (clean.empty()) {
        return "/";
    }
    if (path.back() == '/') {
        clean += "/";
    }
    return clean;
}

}  // namespace brenvik
