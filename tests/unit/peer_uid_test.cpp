#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <string>

#include "platform/peer_uid.h"

namespace brenvik {
namespace {

// A connected loopback pair: the accepted end and the client's end.
struct Pair {
    int accepted = -1;
    int client = -1;
    ~Pair() {
        ::close(accepted);
        ::close(client);
    }
};

// The client's socket is made under another uid when the test runs as root, so the
// owner found cannot be the listener's own by accident.
const uid_t clientUid = ::geteuid() == 0 ? 4242 : ::geteuid();

int clientSocket(int family) {
    if (::geteuid() == 0 && ::seteuid(clientUid) != 0) {
        return -1;
    }
    int fd = ::socket(family, SOCK_STREAM, 0);
    if (clientUid != 0 && ::getuid() == 0) {
        EXPECT_EQ(::seteuid(0), 0);
    }
    return fd;
}

void connectPair(int family, bool dualStackClient, Pair* pair) {
    int server = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage address{};
    socklen_t size = 0;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        size = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof *a;
    }
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&address), &size), 0);
    if (dualStackClient) {
        // An IPv6 socket reaching 127.0.0.1 through a mapped address.
        const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
        sockaddr_in6 mapped{};
        mapped.sin6_family = AF_INET6;
        mapped.sin6_port = a->sin_port;
        mapped.sin6_addr.s6_addr[10] = 0xff;
        mapped.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(&mapped.sin6_addr.s6_addr[12], &a->sin_addr, 4);
        pair->client = clientSocket(AF_INET6);
        ASSERT_EQ(::connect(pair->client, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), 0);
    } else {
        pair->client = clientSocket(family);
        ASSERT_EQ(::connect(pair->client, reinterpret_cast<sockaddr*>(&address), size), 0);
    }
    pair->accepted = ::accept(server, nullptr, nullptr);
    ::close(server);
    ASSERT_GE(pair->accepted, 0);
}

TEST(PeerUid, TheClientSocketsOwnerFromTheKernelAndFromProc) {
    struct Case {
        const char* name;
        int family;
        bool dualStack;
    } cases[] = {{"IPv4", AF_INET, false},
                 {"IPv6", AF_INET6, false},
                 {"IPv6 socket to 127.0.0.1", AF_INET, true}};
    for (const Case& c : cases) {
        Pair pair;
        connectPair(c.family, c.dualStack, &pair);
        EXPECT_EQ(loopbackPeerUid(pair.accepted), static_cast<long>(clientUid)) << c.name;
        EXPECT_EQ(loopbackPeerUidFromProc(pair.accepted), static_cast<long>(clientUid)) << c.name;
    }
    EXPECT_EQ(loopbackPeerUid(-1), -1);
}

TEST(PeerUid, ProcTableLines) {
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:9517 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
        "0 1 1 0000000000000000 100 0 0 10 0\n"
        "   1: 0100007F:D2F0 0100007F:9517 01 00000000:00000000 00:00000000 00000000  1500        "
        "0 2 1 0000000000000000 20 4 30 10 -1\n"
        "   2: 0100007F:9517 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000     0        "
        "0 3 1 0000000000000000 20 4 30 10 -1\n"
        "   3: 0100007F:D2F1 0100007F:9517 01 00000000:00000000 00:00000000 00000000  15x0\n";
    EXPECT_EQ(procNetTcpUid(table, "0100007F:D2F0", "0100007F:9517"), 1500);
    EXPECT_EQ(procNetTcpUid(table, "0100007F:9517", "0100007F:D2F0"), 0);
    EXPECT_EQ(procNetTcpUid(table, "0100007F:D2F1", "0100007F:9517"), -1);
    EXPECT_EQ(procNetTcpUid(table, "0100007F:D2F2", "0100007F:9517"), -1);
    EXPECT_EQ(procNetTcpUid("", "0100007F:D2F0", "0100007F:9517"), -1);
    // The column header alone never matches.
    EXPECT_EQ(procNetTcpUid(table, "local_address", "rem_address"), -1);
}

}  // namespace
}  // namespace brenvik
