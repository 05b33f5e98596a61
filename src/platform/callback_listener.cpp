#include "platform/callback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/http_request.h"
#include "platform/https.h"

namespace brenvik {

namespace {

// A silent or slow client is dropped after this long; each connection has its own
// thread, so it never holds up the others meanwhile.
constexpr int requestSeconds = 20;
constexpr int sendSeconds = 10;
// Connections served at once; more are closed at once (nothing legitimate needs them).
constexpr int maxConnections = 32;

int listener4 = -1;
int listener6 = -1;
std::atomic<bool> callbackTaken{false};
std::atomic<int> connections{0};

const char* const htmlType = "text/html; charset=utf-8";

std::string shortPage(std::string_view text) {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Brenvik</title></head>"
           "<body><p>" +
           std::string(text) + "</p></body></html>\n";
}

bool hasIpv6Loopback() {
    int sock = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return false;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool ok = ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(sock);
    return ok;
}

// Reusing an address still in TIME_WAIT is fine; sharing a port with a listener of
// another program (SO_REUSEPORT) is not. Nothing we start inherits the socket.
int openListener(int family, int port, std::string* error) {
    int sock = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        *error = std::strerror(errno);
        return -1;
    }
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int rc = 0;
    if (family == AF_INET6) {
        ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        rc = ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        rc = ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (rc != 0 || ::listen(sock, SOMAXCONN) != 0) {
        *error = std::strerror(errno);
        ::close(sock);
        return -1;
    }
    return sock;
}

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

std::string percentDecodePath(std::string_view path) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 &&
            hex(path[i + 2]) >= 0) {
            out += static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
            i += 2;
        } else {
            out += path[i];
        }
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

void serveConnection(int fd, CallbackGate gate, CallbackHandler handler) {
    const std::string refusedPage = shortPage("This request is not accepted here.");
    CallbackRequest callback;
    callback.peerUid = loopbackPeerUid(fd);
    callback.localHost = localHostOf(fd, &callback.localPort);
    // A socket the gate refuses whatever it sends is answered before its request is read,
    // so nobody else's connections wait out the read deadline here.
    if (!gate(callback)) {
        sendAnswer(fd, 403, refusedPage, false);
        closeGently(fd);
        return;
    }
    RequestParse parse = readRequest(fd);
    if (parse.state == RequestParse::State::Refused) {
        if (parse.status != 0) {
            sendAnswer(fd, parse.status, shortPage("The request cannot be served."), false);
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
        sendAnswer(fd, 404, shortPage("Not found."), head);
        closeGently(fd);
        return;
    }
    if (callbackTaken.exchange(true)) {
        sendAnswer(fd, 503, shortPage("A sign-in is already being completed."), head);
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

void startConnection(int fd, CallbackGate gate, CallbackHandler handler) {
    if (connections.fetch_add(1) >= maxConnections) {
        connections.fetch_sub(1);
        ::close(fd);
        return;
    }
    timeval timeout{sendSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    try {
        std::thread([fd, gate, handler] {
            serveConnection(fd, gate, handler);
            connections.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        connections.fetch_sub(1);
        ::close(fd);
    }
}

// One exact lookup in the kernel's socket table (sock_diag): the socket whose own
// address is our peer's and whose remote address is ours.
long diagLookup(const sockaddr_storage& peer, const sockaddr_storage& local) {
    int sock = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (sock < 0) {
        return -1;
    }
    timeval timeout{2, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    inet_diag_req_v2& request = message.request;
    request.sdiag_family = static_cast<std::uint8_t>(peer.ss_family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0U;
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (peer.ss_family == AF_INET6) {
        const auto* p = reinterpret_cast<const sockaddr_in6*>(&peer);
        const auto* l = reinterpret_cast<const sockaddr_in6*>(&local);
        request.id.idiag_sport = p->sin6_port;
        request.id.idiag_dport = l->sin6_port;
        std::memcpy(request.id.idiag_src, &p->sin6_addr, 16);
        std::memcpy(request.id.idiag_dst, &l->sin6_addr, 16);
    } else {
        const auto* p = reinterpret_cast<const sockaddr_in*>(&peer);
        const auto* l = reinterpret_cast<const sockaddr_in*>(&local);
        request.id.idiag_sport = p->sin_port;
        request.id.idiag_dport = l->sin_port;
        std::memcpy(request.id.idiag_src, &p->sin_addr, 4);
        std::memcpy(request.id.idiag_dst, &l->sin_addr, 4);
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    long uid = -1;
    if (::sendto(sock, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char answer[8192];
        ssize_t n = ::recv(sock, answer, sizeof answer, 0);
        for (auto* h = reinterpret_cast<nlmsghdr*>(answer);
             n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                break;
            }
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // The kernel answers for the very socket asked about; check it all the same.
            if (found->id.idiag_sport == request.id.idiag_sport &&
                found->id.idiag_dport == request.id.idiag_dport &&
                std::memcmp(found->id.idiag_src, request.id.idiag_src, 16) == 0 &&
                std::memcmp(found->id.idiag_dst, request.id.idiag_dst, 16) == 0) {
                uid = found->idiag_uid;
            }
            break;
        }
    }
    ::close(sock);
    return uid;
}

// An address and port as /proc/net/tcp and tcp6 write them: each 32-bit word of the
// address as the machine reads it, in hexadecimal, then the port.
std::string procNetAddress(const sockaddr_storage& address, bool mapped) {
    char text[64];
    if (address.ss_family == AF_INET6 || mapped) {
        std::uint32_t words[4] = {0, 0, 0, 0};
        int port = 0;
        if (address.ss_family == AF_INET6) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
            std::memcpy(words, &a->sin6_addr, 16);
            port = ntohs(a->sin6_port);
        } else {
            const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
            const unsigned char prefix[4] = {0, 0, 0xff, 0xff};
            std::memcpy(&words[2], prefix, 4);
            std::memcpy(&words[3], &a->sin_addr, 4);
            port = ntohs(a->sin_port);
        }
        std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2],
                      words[3], port);
        return text;
    }
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
    std::uint32_t word = 0;
    std::memcpy(&word, &a->sin_addr, 4);
    std::snprintf(text, sizeof text, "%08X:%04X", word, ntohs(a->sin_port));
    return text;
}

// A busy machine has many sockets; the table is read whole, but not without end.
std::string socketTable(const char* path) {
    Result<std::string> table = readSmallRegularFile(path, 64U << 20);
    return table.ok() ? *table : "";
}

// Where the kernel's socket diagnostics cannot be asked (a filtered netlink), the same
// table is read from /proc. A client on a dual-stack socket is listed in tcp6 with a
// mapped address even when it came to 127.0.0.1.
long procNetLookup(const sockaddr_storage& peer, const sockaddr_storage& local) {
    if (peer.ss_family == AF_INET) {
        long uid = procNetTcpUid(socketTable("/proc/net/tcp"), procNetAddress(peer, false),
                                 procNetAddress(local, false));
        if (uid >= 0) {
            return uid;
        }
    }
    bool mapped = peer.ss_family == AF_INET;
    return procNetTcpUid(socketTable("/proc/net/tcp6"), procNetAddress(peer, mapped),
                         procNetAddress(local, mapped));
}

}  // namespace

long procNetTcpUid(std::string_view table, std::string_view own, std::string_view remote) {
    std::size_t start = table.find('\n');  // the first line names the columns
    while (start != std::string_view::npos && start < table.size()) {
        std::size_t end = table.find('\n', start + 1);
        std::string_view line = table.substr(
            start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
        start = end;
        // sl local rem st tx:rx tr:when retrnsmt uid ...
        std::vector<std::string_view> columns;
        std::size_t at = 0;
        while (columns.size() < 8 && at < line.size()) {
            std::size_t from = line.find_first_not_of(' ', at);
            if (from == std::string_view::npos) {
                break;
            }
            std::size_t to = line.find(' ', from);
            columns.push_back(
                line.substr(from, to == std::string_view::npos ? line.size() - from : to - from));
            at = to == std::string_view::npos ? line.size() : to;
        }
        if (columns.size() < 8 || columns[1] != own || columns[2] != remote) {
            continue;
        }
        std::string_view uid = columns[7];
        if (uid.empty() || uid.size() > 10 ||
            uid.find_first_not_of("0123456789") != std::string_view::npos) {
            return -1;
        }
        return std::strtol(std::string(uid).c_str(), nullptr, 10);
    }
    return -1;
}

namespace {

bool connectionEnds(int fd, sockaddr_storage* peer, sockaddr_storage* local) {
    socklen_t peerSize = sizeof *peer;
    socklen_t localSize = sizeof *local;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(peer), &peerSize) == 0 &&
           ::getsockname(fd, reinterpret_cast<sockaddr*>(local), &localSize) == 0 &&
           peer->ss_family == local->ss_family &&
           (peer->ss_family == AF_INET || peer->ss_family == AF_INET6);
}

}  // namespace

long loopbackPeerUid(int fd) {
    sockaddr_storage peer{};
    sockaddr_storage local{};
    if (!connectionEnds(fd, &peer, &local)) {
        return -1;
    }
    long uid = diagLookup(peer, local);
    return uid >= 0 ? uid : procNetLookup(peer, local);
}

long loopbackPeerUidFromProc(int fd) {
    sockaddr_storage peer{};
    sockaddr_storage local{};
    return connectionEnds(fd, &peer, &local) ? procNetLookup(peer, local) : -1;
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

std::string openCallbackListener(int port) {
    std::string error;
    listener4 = openListener(AF_INET, port, &error);
    if (listener4 < 0) {
        return "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + error;
    }
    // A program holding the port on only one of the two could take the callback.
    if (hasIpv6Loopback()) {
        listener6 = openListener(AF_INET6, port, &error);
        if (listener6 < 0) {
            ::close(listener4);
            listener4 = -1;
            return "cannot listen on [::1]:" + std::to_string(port) + ": " + error;
        }
    }
    return "";
}

std::string serveCallbackListener(CallbackGate gate, CallbackHandler handler) {
    if (listener4 < 0) {
        return "the listener is not open";
    }
    std::vector<pollfd> listeners{{listener4, POLLIN, 0}};
    if (listener6 >= 0) {
        listeners.push_back({listener6, POLLIN, 0});
    }
    std::string error;
    while (error.empty()) {
        if (::poll(listeners.data(), listeners.size(), -1) < 0) {
            if (errno != EINTR) {
                error = std::string("the listener stopped: ") + std::strerror(errno);
            }
            continue;
        }
        for (pollfd& p : listeners) {
            if (p.revents == 0) {
                continue;
            }
            if ((p.revents & POLLIN) == 0) {
                error = "the listener stopped";
                break;
            }
            int fd = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                startConnection(fd, gate, handler);
            } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors for now: the connections being served free some.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            } else if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED &&
                       errno != EPROTO) {
                error = std::string("the listener stopped: ") + std::strerror(errno);
                break;
            }
        }
    }
    // A callback being handled ends the run itself.
    while (callbackTaken.load()) {
        ::pause();
    }
    return error;
}

}  // namespace brenvik
