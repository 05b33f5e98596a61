// The callback listener's sockets: opened on both loopback addresses, and served by a
// loop that hands each accepted connection the gate lets in to a thread of its own, up
// to a limit.
#include "platform/callback_listener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/callback_connection.h"

namespace brenvik {

namespace {

// An answer that the client does not take in is given up after this long.
constexpr int sendSeconds = 10;
// Connections served at once; more are closed at once (nothing legitimate needs them).
// Only connections the gate has let in count, so no one else can use them up.
constexpr int maxConnections = 32;

int listener4 = -1;
int listener6 = -1;
std::atomic<int> connections{0};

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
Result<int> openListener(int family, int port) {
    int sock = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return fail(std::strerror(errno));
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
        std::string error = std::strerror(errno);
        ::close(sock);
        return fail(error);
    }
    return sock;
}

void startConnection(int fd, CallbackGate gate, CallbackHandler handler) {
    // Who is at the other end is known before the connection costs anything: one of
    // another or an unknown owner gets no slot, no thread, no answer and no draining.
    CallbackRequest peer = connectionPeer(fd);
    if (!gate(peer)) {
        ::close(fd);
        return;
    }
    if (connections.fetch_add(1) >= maxConnections) {
        connections.fetch_sub(1);
        ::close(fd);
        return;
    }
    timeval timeout{sendSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    try {
        std::thread([fd, peer = std::move(peer), gate, handler]() mutable {
            serveCallbackConnection(fd, std::move(peer), gate, handler);
            connections.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        connections.fetch_sub(1);
        ::close(fd);
    }
}

}  // namespace

Result<> openCallbackListener(int port) {
    Result<int> opened = openListener(AF_INET, port);
    if (!opened.ok()) {
        return fail("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + opened.error());
    }
    listener4 = *opened;
    // A program holding the port on only one of the two could take the callback.
    if (hasIpv6Loopback()) {
        opened = openListener(AF_INET6, port);
        if (!opened.ok()) {
            ::close(listener4);
            listener4 = -1;
            return fail("cannot listen on [::1]:" + std::to_string(port) + ": " + opened.error());
        }
        listener6 = *opened;
    }
    return {};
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
    while (callbackBeingHandled()) {
        ::pause();
    }
    return error;
}

}  // namespace brenvik
