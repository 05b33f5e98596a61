// Who is at the other end of a loopback connection: the owner of the client's socket,
// found in the kernel's socket table. The listener admits callbacks by that owner, and a
// socket's uid cannot be claimed by what the client sends.
#include "platform/peer_uid.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/files.h"

namespace brenvik {

namespace {

// The kernel's numbers of these states, as sock_diag and /proc/net/tcp give them.
constexpr unsigned timeWait = 6;
constexpr unsigned closed = 7;
constexpr unsigned newSynRecv = 12;

// A closed client's entry is no socket anyone owns: the orphan a close leaves behind and
// the TIME_WAIT entry after it have no inode, and TIME_WAIT reports uid 0 besides; a
// connection not yet accepted (NEW_SYN_RECV) or gone (CLOSE) has no owner either. A
// timewait entry can report its substate (FIN_WAIT2), so the inode is what tells.
bool fullSocket(unsigned state, bool hasInode) {
    return hasInode && state != timeWait && state != closed && state != newSynRecv;
}

// One exact lookup in the kernel's socket table (sock_diag): the socket whose own
// address is our peer's and whose remote address is ours. The owner's uid, -1 when
// the kernel names an entry that has none, nothing when the kernel could not be asked.
std::optional<long> diagLookup(const sockaddr_storage& peer, const sockaddr_storage& local) {
    int sock = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (sock < 0) {
        return std::nullopt;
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
    std::optional<long> uid;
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
                uid = fullSocket(found->idiag_state, found->idiag_inode != 0)
                          ? static_cast<long>(found->idiag_uid)
                          : -1L;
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

// A column of at most `digits` decimal digits.
bool decimal(std::string_view text, std::size_t digits) {
    return !text.empty() && text.size() <= digits &&
           text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool connectionEnds(int fd, sockaddr_storage* peer, sockaddr_storage* local) {
    socklen_t peerSize = sizeof *peer;
    socklen_t localSize = sizeof *local;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(peer), &peerSize) == 0 &&
           ::getsockname(fd, reinterpret_cast<sockaddr*>(local), &localSize) == 0 &&
           peer->ss_family == local->ss_family &&
           (peer->ss_family == AF_INET || peer->ss_family == AF_INET6);
}

}  // namespace

long procNetTcpUid(std::string_view table, std::string_view own, std::string_view remote) {
    std::size_t start = table.find('\n');  // the first line names the columns
    while (start != std::string_view::npos && start < table.size()) {
        std::size_t end = table.find('\n', start + 1);
        std::string_view line = table.substr(
            start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
        start = end;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
        std::vector<std::string_view> columns;
        std::size_t at = 0;
        while (columns.size() < 10 && at < line.size()) {
            std::size_t from = line.find_first_not_of(' ', at);
            if (from == std::string_view::npos) {
                break;
            }
            std::size_t to = line.find(' ', from);
            columns.push_back(
                line.substr(from, to == std::string_view::npos ? line.size() - from : to - from));
            at = to == std::string_view::npos ? line.size() : to;
        }
        if (columns.size() < 3 || columns[1] != own || columns[2] != remote) {
            continue;
        }
        // The state in hexadecimal (06: TIME_WAIT, or a timewait entry's substate) and the
        // inode in decimal; a line cut short is no full socket either.
        if (columns.size() < 10 || columns[3].size() != 2 ||
            columns[3].find_first_not_of("0123456789ABCDEF") != std::string_view::npos ||
            !decimal(columns[7], 10) || !decimal(columns[9], 20)) {
            return -1;
        }
        auto state =
            static_cast<unsigned>(std::strtoul(std::string(columns[3]).c_str(), nullptr, 16));
        if (!fullSocket(state, columns[9].find_first_not_of('0') != std::string_view::npos)) {
            return -1;
        }
        return std::strtol(std::string(columns[7]).c_str(), nullptr, 10);
    }
    return -1;
}

long loopbackPeerUid(int fd) {
    sockaddr_storage peer{};
    sockaddr_storage local{};
    if (!connectionEnds(fd, &peer, &local)) {
        return -1;
    }
    // The kernel's answer stands; /proc is read only when it cannot be asked.
    std::optional<long> uid = diagLookup(peer, local);
    return uid ? *uid : procNetLookup(peer, local);
}

long loopbackPeerUidFromProc(int fd) {
    sockaddr_storage peer{};
    sockaddr_storage local{};
    return connectionEnds(fd, &peer, &local) ? procNetLookup(peer, local) : -1;
}

}  // namespace brenvik
