/*
 * Checks who owns the client end of a loopback TCP connection, as found by two lookups from the
 * accepted socket and by a parser of /proc/net/tcp text. The first test makes real connections,
 * with the client socket created under another uid when run as root, and also closes some clients
 * before the lookup. The second feeds the parser a hand-made table, so that socket states which
 * are hard to produce on demand are covered too. In both, -1 means that no owner can be named.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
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

// The kernel records the effective uid at the moment a socket is created, so the switch has to
// surround just the socket call. It works because seteuid leaves the real uid at 0, which allows
// the way back; that is also why the second check asks getuid and not geteuid.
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

// Returns nothing because the ASSERT macros need a void function; the caller reads the sockets
// from `pair`.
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
    // The bind used port 0, so the port to connect to is known only after this call.
    ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&address), &size), 0);
    if (dualStackClient) {
        // An IPv6 socket reaching 127.0.0.1 through a mapped address.
        const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
        sockaddr_in6 mapped{};
        mapped.sin6_family = AF_INET6;
        // Copied without ntohs, as both structures hold the port in network order.
        mapped.sin6_port = a->sin_port;
        // Ten zero bytes, two of 0xff and the four IPv4 bytes make ::ffff:127.0.0.1.
        mapped.sin6_addr.s6_addr[10] = 0xff;
        mapped.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(&mapped.sin6_addr.s6_addr[12], &a->sin_addr, 4);
        pair->client = clientSocket(AF_INET6);
        ASSERT_EQ(::connect(pair->client, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), 0);
    } else {
        pair->client = clientSocket(family);
        ASSERT_EQ(::connect(pair->client, reinterpret_cast<sockaddr*>(&address), size), 0);
    }
    // connect has already returned because the kernel completes the handshake for the backlog, so
    // one thread can play both ends.
    pair->accepted = ::accept(server, nullptr, nullptr);
    ::close(server);
    ASSERT_GE(pair->accepted, 0);
}

// Whether /proc/net/tcp or tcp6 lists an entry of local port `port` that no one owns any
// more and that reports uid 0: the closed client's timewait entry, once its FIN is acked.
bool closedEntryListed(int port) {
    // The table writes ports as four uppercase hex digits: 54000 becomes ":D2F0". Comparing the
    // last five characters of the address fits both tables, although IPv6 addresses are longer.
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(path);
        std::string line;
        // The first line holds the column titles.
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream columns(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            columns >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (local.size() > 5 && local.compare(local.size() - 5, 5, suffix) == 0 && uid == "0" &&
                inode == "0") {
                return true;
            }
        }
    }
    return false;
}

// Gives the port in host order, or -1 on failure. It needs an open socket, so the test calls it
// before closing the client.
int localPort(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return -1;
    }
    return address.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port)
               : ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

TEST(PeerUid, TheClientSocketsOwnerFromTheKernelAndFromProc) {
    struct Case {
        const char* name;
        int family;
        bool dualStack;
        bool sentAndClosed;  // the client sent its request and closed before the lookup
    } cases[] = {
        {"IPv4", AF_INET, false, false},
        {"IPv6", AF_INET6, false, false},
        {"IPv6 socket to 127.0.0.1", AF_INET, true, false},
        {"IPv4, sent and closed", AF_INET, false, true},
        {"IPv6, sent and closed", AF_INET6, false, true},
        {"IPv6 socket to 127.0.0.1, sent and closed", AF_INET, true, true},
    };
    for (const Case& c : cases) {
        Pair pair;
        connectPair(c.family, c.dualStack, &pair);
        long expected = static_cast<long>(clientUid);
        if (c.sentAndClosed) {
            // Its entry soon reports uid 0, which must not pass for root.
            const char request[] = "POST / HTTP/1.1\r\n\r\n";
            ASSERT_EQ(::send(pair.client, request, sizeof request - 1, 0),
                      static_cast<ssize_t>(sizeof request - 1));
            int port = localPort(pair.client);
            ::close(pair.client);
            // Keeps the destructor from closing the same number again, which could by then belong
            // to another socket.
            pair.client = -1;
            // The entry changes only after the other side has acknowledged the close, so this
            // waits in steps of 10 ms, at most about 2 seconds.
            for (int i = 0; i < 200 && !closedEntryListed(port); ++i) {
                ::usleep(10000);
            }
            ASSERT_TRUE(closedEntryListed(port)) << c.name;
            // Uid 0 in such an entry means that no owner is left, so the answer must be -1 and not
            // root.
            expected = -1;
        }
        EXPECT_EQ(loopbackPeerUid(pair.accepted), expected) << c.name;
        EXPECT_EQ(loopbackPeerUidFromProc(pair.accepted), expected) << c.name;
    }
    EXPECT_EQ(loopbackPeerUid(-1), -1);
}

TEST(PeerUid, ProcTableLines) {
    const std::string head =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n";
    const std::string listener =
        "   0: 0100007F:9517 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
        "0 1 1 0000000000000000 100 0 0 10 0\n";
    const std::string accepted =
        "   2: 0100007F:9517 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000     0        "
        "0 3 1 0000000000000000 20 4 30 10 -1\n";
    // The client's line with state `state`, uid `uid` and inode `inode`.
    auto client = [](const char* state, const char* uid, const char* inode) {
        return std::string("   1: 0100007F:D2F0 0100007F:9517 ") + state +
               " 00000000:00000000 00:00000000 00000000  " + uid + "        0 " + inode +
               " 1 0000000000000000 20 4 30 10 -1\n";
    };
    // An owner counts only with a nonzero inode, readable numbers and a state in which the socket
    // still belongs to someone. States 06, 07 and 0C are refused even with an inode. Uid 0 with
    // inode 2 in state 01 is really root and must be told apart from the 0 of an ownerless entry.
    struct Case {
        const char* name;
        std::string line;
        long uid;
    } cases[] = {
        {"established", client("01", "1500", "2"), 1500},
        {"half-closed by the client, still open", client("05", "1500", "2"), 1500},
        {"root's own socket", client("01", "0", "2"), 0},
        {"TIME_WAIT", client("06", "0", "0"), -1},
        {"timewait entry of a FIN_WAIT2", client("05", "0", "0"), -1},
        {"orphan without an inode", client("04", "1500", "0"), -1},
        {"TIME_WAIT with an inode", client("06", "1500", "2"), -1},
        {"CLOSE", client("07", "1500", "2"), -1},
        {"NEW_SYN_RECV", client("0C", "0", "2"), -1},
        {"state not hexadecimal", client("0x", "1500", "2"), -1},
        {"uid not a number", client("01", "15x0", "2"), -1},
        {"inode not a number", client("01", "1500", "-2"), -1},
        {"cut short",
         "   1: 0100007F:D2F0 0100007F:9517 01 00000000:00000000 00:00000000 "
         "00000000  1500\n",
         -1},
        {"no line of the client", "", -1},
    };
    for (const Case& c : cases) {
        // The listener comes first and shares its local address with the accepted socket, but its
        // remote address is all zeros. A parser that compared only the local side would pick the
        // wrong line.
        const std::string table = head + listener + c.line + accepted;
        EXPECT_EQ(procNetTcpUid(table, "0100007F:D2F0", "0100007F:9517"), c.uid) << c.name;
        // The lines of others stay theirs.
        EXPECT_EQ(procNetTcpUid(table, "0100007F:9517", "0100007F:D2F0"), 0) << c.name;
    }
    EXPECT_EQ(procNetTcpUid("", "0100007F:D2F0", "0100007F:9517"), -1);
    // The column header alone never matches.
    EXPECT_EQ(procNetTcpUid(head + listener, "local_address", "rem_address"), -1);
}

}  // namespace
}  // namespace brenvik
