#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/process.h"
#include "platform/vici_client.h"
#include "run/settings.h"
#include "tunnel/status.h"
#include "tunnel/supervision.h"
#include "vici_test_daemon.h"

namespace brenvik {
namespace {

ViciMessage ikeSa(const char* state, const char* remoteId, const char* childState,
                  const char* activeTask = nullptr, const char* initiatorSpi = nullptr) {
    ViciMessage sa;
    sa.setText("uniqueid", "1");
    sa.setText("state", state);
    if (initiatorSpi)
        sa.setText("initiator-spi", initiatorSpi);
    if (remoteId)
        sa.setText("remote-id", remoteId);
    ViciMessage children;
    if (childState) {
        ViciMessage child;
        child.setText("name", "bvk");
        child.setText("state", childState);
        children.setSection("bvk-1", child);
    }
    sa.setSection("child-sas", children);
    if (activeTask)
        sa.setList("tasks-active", {activeTask});
    ViciMessage event;
    event.setSection("brenvik", sa);
    return event;
}

TEST(StatusWait, JudgesTheSaByItsState) {
    struct Case {
        ViciMessage event;
        TunnelState expected;
    } cases[] = {
        {ikeSa("ESTABLISHED", "vpn.example", "INSTALLED"), TunnelState::Connected},
        {ikeSa("REKEYING", "vpn.example", "REKEYED"), TunnelState::Connected},
        {ikeSa("ESTABLISHED", "vpn.example", "UPDATING"), TunnelState::Connected},
        // The configured identity shows before the server proved it.
        {ikeSa("CONNECTING", "vpn.example", nullptr, "IKE_AUTH"), TunnelState::Waiting},
        {ikeSa("CONNECTING", "%any", nullptr, "IKE_INIT"), TunnelState::Waiting},
        {ikeSa("ESTABLISHED", "%any", "INSTALLED"), TunnelState::Waiting},
        {ikeSa("ESTABLISHED", "vpn.example", "INSTALLING"), TunnelState::Waiting},
        {ikeSa("ESTABLISHED", "vpn.example", nullptr, "CHILD_CREATE"), TunnelState::Waiting},
        {ikeSa("DELETING", "vpn.example", "INSTALLED"), TunnelState::Gone},
        {ikeSa("DESTROYING", "vpn.example", nullptr), TunnelState::Gone},
        {ikeSa("DELETING", nullptr, "INSTALLED"), TunnelState::Malformed},
        {ikeSa("ESTABLISHED", "vpn.example", nullptr), TunnelState::Failed},
        {ikeSa("ESTABLISHED", nullptr, "INSTALLED"), TunnelState::Malformed},
    };
    for (const Case& c : cases) {
        std::string remote;
        EXPECT_EQ(judgeIkeSa(c.event, &remote), c.expected)
            << dumpViciMessage(*c.event.section("brenvik"));
    }
    ViciMessage notSection;
    notSection.setText("brenvik", "text");
    std::string remote;
    EXPECT_EQ(judgeIkeSa(notSection, &remote), TunnelState::Malformed);
}

ViciMessage otherConnection() {
    ViciMessage sa;
    sa.setText("state", "ESTABLISHED");
    sa.setText("remote-id", "other.example");
    ViciMessage event;
    event.setSection("other", sa);
    return event;
}

ViciMessage answer(const char* success, const char* errmsg = nullptr) {
    ViciMessage message;
    message.setText("success", success);
    if (errmsg)
        message.setText("errmsg", errmsg);
    return message;
}

TEST(StatusWait, WalksAListingInOrder) {
    using Kind = ListingVerdict::Kind;
    ViciMessage malformed;
    malformed.setText("brenvik", "not a section");
    struct Case {
        const char* name;
        std::vector<ViciMessage> messages;
        std::optional<Kind> kind;  // none: the answer is refused
        TunnelState state;
        std::string remoteId;
    } cases[] = {
        {"empty answer", {}, Kind::NoTunnel, TunnelState::Waiting, ""},
        {"only another connection",
         {otherConnection(), answer("yes")},
         Kind::NoTunnel,
         TunnelState::Waiting,
         ""},
        {"other connection first",
         {otherConnection(), ikeSa("ESTABLISHED", "vpn.example", "INSTALLED")},
         Kind::Judged,
         TunnelState::Connected,
         "vpn.example"},
        {"first of two decides",
         {ikeSa("CONNECTING", "%any", nullptr, "IKE_INIT"),
          ikeSa("ESTABLISHED", "vpn.example", "INSTALLED")},
         Kind::Judged,
         TunnelState::Waiting,
         "%any"},
        {"deleting, then up",
         {ikeSa("DELETING", "old.example", "INSTALLED"),
          ikeSa("ESTABLISHED", "vpn.example", "INSTALLED")},
         Kind::Judged,
         TunnelState::Connected,
         "vpn.example"},
        {"only being deleted",
         {ikeSa("DELETING", "old.example", "INSTALLED"),
          ikeSa("DESTROYING", "older.example", nullptr), answer("yes")},
         Kind::NoTunnel,
         TunnelState::Waiting,
         ""},
        {"destroying, then connecting",
         {ikeSa("DESTROYING", "old.example", nullptr),
          ikeSa("CONNECTING", "%any", nullptr, "IKE_INIT")},
         Kind::Judged,
         TunnelState::Waiting,
         "%any"},
        {"deleting, then refused",
         {ikeSa("DELETING", "old.example", "INSTALLED"), answer("no", "busy")},
         std::nullopt,
         TunnelState::Waiting,
         ""},
        {"malformed first",
         {malformed, ikeSa("ESTABLISHED", "vpn.example", "INSTALLED")},
         Kind::Judged,
         TunnelState::Malformed,
         ""},
        {"up, then malformed",
         {ikeSa("ESTABLISHED", "vpn.example", "INSTALLED"), malformed},
         Kind::Judged,
         TunnelState::Connected,
         "vpn.example"},
        {"refused before any SA",
         {answer("no", "busy"), ikeSa("ESTABLISHED", "v", "INSTALLED")},
         std::nullopt,
         TunnelState::Waiting,
         ""},
    };
    for (const Case& c : cases) {
        Result<ListingVerdict> verdict = judgeListing(c.messages);
        ASSERT_EQ(verdict.ok(), c.kind.has_value()) << c.name;
        if (!verdict.ok()) {
            continue;
        }
        EXPECT_EQ(verdict->kind, *c.kind) << c.name;
        EXPECT_EQ(verdict->state, c.state) << c.name;
        EXPECT_EQ(verdict->remoteId, c.remoteId) << c.name;
    }
    EXPECT_EQ(judgeListing({answer("no", "busy")}).error(), "vici: command failed: busy");
}

// --- the status action against a scripted daemon ---------------------------

namespace fs = std::filesystem;

// The daemon's replies to one listing: the registration for the listed SAs confirmed, the SAs
// and the answer, the unregistration confirmed.
std::vector<std::string> listingReplies(const std::vector<ViciMessage>& sas) {
    std::string listed;
    for (const ViciMessage& sa : sas) {
        listed += segment(ViciPacketType::Event, "list-sa", sa);
    }
    return {kConfirm, listed + segment(ViciPacketType::CmdResponse), kConfirm};
}

// Answers the first two connections made to the listening socket, the run's command and event
// connections, as the tests' daemon does: the command connection from the script, then the usual
// answers. Records what came on the command connection. Ends once `stop` is set and both are
// closed (or were never made).
void answerRun(int listenFd, const Script& command, const std::atomic<bool>& stop,
               std::vector<ViciPacket>& received) {
    int fds[2] = {-1, -1};
    int accepted = 0;
    std::size_t used = 0;
    while (!stop || fds[0] >= 0 || fds[1] >= 0) {
        pollfd entries[3] = {
            {accepted < 2 ? listenFd : -1, POLLIN, 0}, {fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (::poll(entries, 3, 50) <= 0) {
            continue;
        }
        if (entries[0].revents != 0) {
            fds[accepted++] = ::accept(listenFd, nullptr, nullptr);
        }
        for (int i = 0; i < 2; ++i) {
            if (entries[i + 1].revents == 0) {
                continue;
            }
            std::optional<ViciPacket> packet = readSegment(fds[i]);
            if (!packet) {
                ::close(fds[i]);
                fds[i] = -1;
            } else if (i == 0 && used < command.replies.size()) {
                received.push_back(*packet);
                writeAll(fds[i], command.replies[used++]);
            } else {
                if (i == 0) {
                    received.push_back(*packet);
                }
                writeAll(fds[i], usualReply(*packet));
            }
        }
    }
}

bool writeProcFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    const bool written =
        fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) {
        ::close(fd);
    }
    return written;
}

// Gives this process a world of its own: `dir` seen at the layout's run directory and an empty
// network stack, so that neither the machine's layout nor its firewall is seen or touched. False
// when that cannot be done.
bool enterPrivateWorld(const std::string& dir) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // Root may make the namespaces outright; anyone else makes them inside a user namespace.
    constexpr int kNamespaces = CLONE_NEWNS | CLONE_NEWNET;
    if (::unshare(kNamespaces) != 0 &&
        (::unshare(CLONE_NEWUSER | kNamespaces) != 0 ||
         !writeProcFile("/proc/self/setgroups", "deny") ||
         !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
         !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))) {
        return false;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    // Where the layout is missing, an empty file system over its deepest existing folder gives the
    // run directory a place; never over / or /usr, which the process still needs.
    const fs::path runDir(daemonRunDir);
    std::error_code error;
    if (!fs::is_directory(runDir, error)) {
        fs::path existing = runDir.parent_path();
        while (!fs::is_directory(existing, error)) {
            existing = existing.parent_path();
        }
        if (existing == "/" || existing == "/usr" ||
            ::mount("tmpfs", existing.c_str(), "tmpfs", 0, nullptr) != 0 ||
            !fs::create_directories(runDir, error)) {
            return false;
        }
    }
    return ::mount(dir.c_str(), runDir.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// The exit statuses of a run that could not be set up.
inline constexpr int kNoPrivateWorld = 77;
inline constexpr int kNoHoldTable = 78;

// How one status run went.
struct StatusRun {
    std::string out;
    int status = -1;                    // the exit status; -1 when the run did not exit
    std::vector<std::string> commands;  // the command requests the daemon got, in order
};

// Runs bvkCheckStatus in a child process (it ends the process), in a private world whose run
// directory holds the daemon's socket. When held, the hold is in place there as the tunnel hook
// leaves it: its state file for this boot, its table in the (private) kernel.
StatusRun runStatus(StatusRoad road, const Script& command, bool held) {
    StatusRun run;
    char pattern[] = "/tmp/brenvik-status-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return run;
    }
    const fs::path dir = pattern;
    const fs::path socketPath = dir / fs::path(charonViciSocket).filename();
    if (held) {
        std::ifstream bootIdFile("/proc/sys/kernel/random/boot_id");
        std::string bootId;
        std::getline(bootIdFile, bootId);
        EXPECT_FALSE(bootId.empty());
        std::ofstream(dir / fs::path(holdStateFile).filename()) << "boot=" << bootId << "\n";
    }
    const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    int out[2] = {-1, -1};
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd, 4) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "daemon socket: " << std::strerror(errno);
    } else if (const pid_t pid = ::fork(); pid == 0) {
        // The child: before any thread of the test's daemon exists.
        if (::dup2(out[1], STDOUT_FILENO) < 0 || !enterPrivateWorld(dir)) {
            ::_exit(kNoPrivateWorld);
        }
        if (held && !runProcess("/usr/sbin/nft", {"add", "table", "inet", "brenvik_hold", ";",
                                                  "add", "chain", "inet", "brenvik_hold", "output"})
                         .ok()) {
            ::_exit(kNoHoldTable);
        }
        bvkCheckStatus(road);
    } else {
        ::close(out[1]);
        out[1] = -1;
        std::atomic<bool> stop{false};
        std::vector<ViciPacket> received;
        std::thread daemon(answerRun, listenFd, std::cref(command), std::cref(stop),
                           std::ref(received));
        char buffer[256];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
            if (n > 0) {
                run.out.append(buffer, static_cast<std::size_t>(n));
            } else if (errno != EINTR) {
                break;
            }
        }
        int waitStatus = 0;
        if (pid > 0 && ::waitpid(pid, &waitStatus, 0) == pid && WIFEXITED(waitStatus)) {
            run.status = WEXITSTATUS(waitStatus);
        }
        stop = true;
        daemon.join();
        for (const ViciPacket& packet : received) {
            if (packet.type == ViciPacketType::CmdRequest) {
                run.commands.push_back(packet.name);
            }
        }
    }
    for (int fd : {listenFd, out[0], out[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    std::error_code error;
    fs::remove_all(dir, error);
    return run;
}

struct StatusCase {
    const char* what;
    StatusRoad road;
    std::vector<std::vector<ViciMessage>> listings;  // what the daemon lists, in turn
    std::string out;
    std::vector<std::string> commands;
};

// Runs each case, with or without the hold in place; skips where the private world cannot be made.
void expectStatusRuns(const std::vector<StatusCase>& cases, bool held) {
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.what);
        Script command;
        for (const std::vector<ViciMessage>& listing : c.listings) {
            for (std::string& reply : listingReplies(listing)) {
                command.replies.push_back(std::move(reply));
            }
        }
        const StatusRun run = runStatus(c.road, command, held);
        if (run.status == kNoPrivateWorld) {
            GTEST_SKIP() << "no private mount and network namespaces can be made here";
        }
        if (run.status == kNoHoldTable) {
            GTEST_SKIP() << "no nftables table can be made in a private network namespace";
        }
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.commands, c.commands);
    }
}

const ViciMessage kConnecting = ikeSa("CONNECTING", "%any", nullptr, "IKE_INIT", "11");
const ViciMessage kRetrying = ikeSa("CONNECTING", "%any", nullptr, "IKE_INIT", "22");
const ViciMessage kUp = ikeSa("ESTABLISHED", "vpn.example", "INSTALLED", nullptr, "11");
const std::string kConnected = "\nConnected to vpn.example\n";
const std::string kNoneFound = "\nNo active connection found.\n";

TEST(StatusAction, WaitsForATunnelBeingSetUp) {
    const ViciMessage installing = ikeSa("ESTABLISHED", "vpn.example", "INSTALLING", nullptr, "22");
    const ViciMessage upRetried = ikeSa("ESTABLISHED", "vpn.example", "INSTALLED", nullptr, "22");
    const ViciMessage deleting = ikeSa("DELETING", "vpn.example", nullptr, nullptr, "11");
    const std::vector<std::string> twoListings = {"list-sas", "list-sas"};
    expectStatusRuns(
        {
            {"up after the set-up",
             StatusRoad::Once,
             {{kConnecting}, {kUp}},
             kConnected,
             twoListings},
            // The daemon's next attempt ends connect's wait, not the status action's.
            {"a new attempt, then a child being installed",
             StatusRoad::Once,
             {{kConnecting}, {kRetrying}, {installing}, {upRetried}},
             kConnected,
             {"list-sas", "list-sas", "list-sas", "list-sas"}},
            {"gone during the set-up",
             StatusRoad::Once,
             {{kConnecting}, {deleting}},
             kNoneFound,
             twoListings},
            {"connect's wait: a first attempt never answered",
             StatusRoad::ConnectWait,
             {{kConnecting}, {kRetrying}},
             kNoneFound,
             {"list-sas", "list-sas", "unload-conn"}},
        },
        false);
}

// Under a hold, the tunnel being set up is a lost one coming back: no waiting for it.
TEST(StatusAction, AnswersAtOnceUnderAHold) {
    expectStatusRuns(
        {
            {"a lost tunnel coming back",
             StatusRoad::Once,
             {{kConnecting}, {kUp}},
             kNoneFound + "Traffic is held back while the tunnel is being re-established; `brenvik "
                          "disconnect` ends it.\n",
             {"list-sas"}},
            {"a lost tunnel not coming back",
             StatusRoad::Once,
             {{}},
             kNoneFound +
                 "Traffic is held back since the tunnel was lost; `brenvik disconnect` ends it.\n",
             {"list-sas"}},
        },
        true);
}

TEST(Supervision, PidFileContent) {
    EXPECT_EQ(trimPid("  1234\n"), "1234");
    EXPECT_EQ(trimPid("\t\n "), "");
    EXPECT_EQ(trimPid("12 34"), "12 34");
    EXPECT_TRUE(isPidText("1234"));
    for (const char* bad : {"", "12 34", "../1", "-1", "1a", "1/comm"}) {
        EXPECT_FALSE(isPidText(bad)) << bad;
    }
}

}  // namespace
}  // namespace brenvik
