/*
 * Tests the helpers behind a browser sign-on: who may call back to the local listener, which uid
 * counts as the desktop user, which session variables the URL opener gets, and the notice shown to
 * the user. The callback cases start from one admissible request and alter its fields.
 * callbackOwnerUid and sudoUserUid are fed sudo's variables as plain arguments, so the process
 * environment plays no part. The session tests build a private directory tree with real socket
 * files, since openerEnvironment is expected to look at what kind of file it finds.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "account/browser_sign_on.h"

namespace brenvik {
namespace {

// Builds a request that is admitted when `uid` is the owner, so a case can change one field and
// the verdict turns on it. secFetchDest stays unset, which must not by itself cause a refusal.
CallbackRequest fromBrowser(long uid) {
    CallbackRequest r;
    r.peerUid = uid;
    r.localHost = "127.0.0.1";
    r.localPort = 38091;
    r.host = "127.0.0.1:38091";
    r.secFetchMode = "navigate";
    return r;
}

// Uid 1500 is the desktop user throughout. The Host must be the listener's own address or
// localhost in any letter case, with port 38091; the fetch fields may be missing, but when present
// they must match exactly, so an empty value is refused.
TEST(CallbackAdmission, OnlyTheDesktopUserNavigatingToTheListener) {
    struct Case {
        const char* name;
        long peerUid;
        std::optional<std::string> host;
        std::optional<std::string> mode;
        std::string localHost;
        bool admitted;
        std::optional<std::string> dest = std::nullopt;
    } cases[] = {
        {"desktop user", 1500, "127.0.0.1:38091", "navigate", "127.0.0.1", true},
        {"root, while a desktop user is known", 0, "127.0.0.1:38091", "navigate", "127.0.0.1",
         false},
        {"another user", 1600, "127.0.0.1:38091", "navigate", "127.0.0.1", false},
        {"owner unknown", -1, "127.0.0.1:38091", "navigate", "127.0.0.1", false},
        {"curl: no browser fields", 1500, std::nullopt, std::nullopt, "127.0.0.1", true},
        {"image of a page", 1500, "127.0.0.1:38091", "no-cors", "127.0.0.1", false},
        {"fetch of a page", 1500, "127.0.0.1:38091", "cors", "127.0.0.1", false},
        {"mode in capitals", 1500, "127.0.0.1:38091", "NAVIGATE", "127.0.0.1", false},
        {"empty mode", 1500, "127.0.0.1:38091", "", "127.0.0.1", false},
        // A navigation of a frame (another page's hidden iframe) is not the window's page.
        {"top-level page", 1500, "127.0.0.1:38091", "navigate", "127.0.0.1", true, "document"},
        {"iframe", 1500, "127.0.0.1:38091", "navigate", "127.0.0.1", false, "iframe"},
        {"frame", 1500, "127.0.0.1:38091", "navigate", "127.0.0.1", false, "frame"},
        {"destination in capitals", 1500, "127.0.0.1:38091", "navigate", "127.0.0.1", false,
         "DOCUMENT"},
        {"empty destination", 1500, "127.0.0.1:38091", "navigate", "127.0.0.1", false, ""},
        {"document but no navigation", 1500, "127.0.0.1:38091", "no-cors", "127.0.0.1", false,
         "document"},
        {"localhost", 1500, "localhost:38091", "navigate", "127.0.0.1", true},
        {"LocalHost", 1500, "LocalHost:38091", "navigate", "[::1]", true},
        {"::1", 1500, "[::1]:38091", "navigate", "[::1]", true},
        {"other loopback address", 1500, "[::1]:38091", "navigate", "127.0.0.1", false},
        {"no port", 1500, "127.0.0.1", "navigate", "127.0.0.1", false},
        {"other port", 1500, "127.0.0.1:80", "navigate", "127.0.0.1", false},
        {"rebound name", 1500, "sso.evil.test:38091", "navigate", "127.0.0.1", false},
        {"localhost with a dot", 1500, "localhost.:38091", "navigate", "127.0.0.1", false},
        {"empty host", 1500, "", "navigate", "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        CallbackRequest r = fromBrowser(c.peerUid);
        r.host = c.host;
        r.secFetchMode = c.mode;
        r.secFetchDest = c.dest;
        r.localHost = c.localHost;
        EXPECT_EQ(callbackAdmitted(r, 1500), c.admitted) << c.name;
    }
    // Without a sudo user only root is let in; with one that cannot be resolved, no one.
    EXPECT_FALSE(callbackAdmitted(fromBrowser(1500), 0));
    EXPECT_TRUE(callbackAdmitted(fromBrowser(0), 0));
    EXPECT_FALSE(callbackAdmitted(fromBrowser(-1), 0));
    // -1 means both an unknown peer and an owner that could not be resolved. Comparing the two
    // uids for equality alone would let this request in.
    EXPECT_FALSE(callbackAdmitted(fromBrowser(-1), -1));
    EXPECT_FALSE(callbackAdmitted(fromBrowser(0), -1));
}

// Empty variables count as unset, so two empty ones give 0, root. A value that is there but
// unusable, such as uid "15x" or an unknown user name, gives -1 and must not slide back to 0.
TEST(CallbackAdmission, RootOnlyWithoutASudoUser) {
    struct Case {
        const char* sudoUid;
        const char* sudoUser;
        long owner;
    } cases[] = {
        {nullptr, nullptr, 0},
        {"", "", 0},
        {"1500", "ada", 1500},
        {"1500", nullptr, 1500},
        {nullptr, "root", 0},  // sudo run by root: root is the desktop user
        {nullptr, "no-such-user-here", -1},
        {"15x", nullptr, -1},
        {"", "no-such-user-here", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(callbackOwnerUid(c.sudoUid, c.sudoUser), c.owner)
            << (c.sudoUid ? c.sudoUid : "(unset)") << " " << (c.sudoUser ? c.sudoUser : "(unset)");
    }
}

// The uid is preferred to the name: "1500" with "nobody" gives 1500. The name is looked up only
// when the uid is null or empty, and with neither the result is -1, not root.
TEST(CallbackAdmission, SudoUserUid) {
    EXPECT_EQ(sudoUserUid("1500", "nobody"), 1500);
    EXPECT_EQ(sudoUserUid("0", nullptr), 0);
    EXPECT_EQ(sudoUserUid(nullptr, "root"), 0);
    EXPECT_EQ(sudoUserUid("", "root"), 0);
    EXPECT_EQ(sudoUserUid(nullptr, nullptr), -1);
    EXPECT_EQ(sudoUserUid(nullptr, "no-such-user-here"), -1);
    // A malformed uid does not fall back on the name, though "root" would resolve to 0. 4294967295
    // is 2^32 - 1, which as a 32-bit uid_t is the same as -1, the "no uid" value of the system
    // calls.
    for (const char* bad : {"-1", "15x", " 15", "99999999999", "4294967295"}) {
        EXPECT_EQ(sudoUserUid(bad, "root"), -1) << bad;
    }
}

// Gives each test its own temporary `base`, with `dir` as the uid's session directory below it.
// SetUp only names `dir`; a test creates it, because its absence or its kind is part of what is
// tested.
class Session : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/bvk-session-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base = pattern;
        // The effective uid owns the files the test creates, so the session directory belongs to
        // the uid that is asked about.
        uid = ::geteuid();
        dir = base + "/" + std::to_string(uid);
    }
    void TearDown() override { std::filesystem::remove_all(base); }

    // Leaves a socket file at `path`. bind creates the file and close does not remove it, so no
    // listener has to stay alive for the test.
    void socketAt(const std::string& path) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // copy adds no terminator; the zeroed structure and the byte held back provide it. A path
        // too long for sun_path would be cut short without an error here.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        ::close(fd);
    }

    std::string base;
    std::string dir;
    uid_t uid = 0;
};

// Of the Wayland sockets the lowest number wins, compared as a number: 2 comes before 10, although
// "wayland-10" sorts first as text. "wayland-x" has no number, and "wayland-1" is a directory, so
// neither is chosen.
TEST_F(Session, TheUsersOwnSessionIsPassed) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    socketAt(dir + "/wayland-10");
    socketAt(dir + "/wayland-2");
    socketAt(dir + "/wayland-x");
    ASSERT_EQ(::mkdir((dir + "/wayland-1").c_str(), 0700), 0);  // not a socket
    socketAt(dir + "/bus");
    std::vector<std::string> expected{"DISPLAY=:0", "XAUTHORITY=/home/a/.Xauthority",
                                      "XDG_RUNTIME_DIR=" + dir, "WAYLAND_DISPLAY=wayland-2",
                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir + "/bus"};
    EXPECT_EQ(openerEnvironment(":0", "/home/a/.Xauthority", uid, base), expected);
    // Another uid's session is not this one's: only the X11 variables go.
    EXPECT_EQ(openerEnvironment(":0", nullptr, uid + 1, base),
              std::vector<std::string>{"DISPLAY=:0"});
}

TEST_F(Session, NothingOfASessionThatIsNotThere) {
    EXPECT_EQ(openerEnvironment(nullptr, "", uid, base), std::vector<std::string>{});
    // A link in place of the directory, and a regular file in place of the bus.
    std::string elsewhere = base + "/elsewhere";
    // The link's target is a real directory with the same owner and mode as a good one, so only
    // the link itself can be the reason for the empty result.
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), dir.c_str()), 0);
    EXPECT_EQ(openerEnvironment(nullptr, nullptr, uid, base), std::vector<std::string>{});
    ASSERT_EQ(::unlink(dir.c_str()), 0);
    // Now the directory is genuine and is passed on, while the regular file named "bus" must not
    // yield a bus address.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ::close(::creat((dir + "/bus").c_str(), 0600));
    EXPECT_EQ(openerEnvironment(nullptr, nullptr, uid, base),
              std::vector<std::string>{"XDG_RUNTIME_DIR=" + dir});
}

TEST(SignOnNotice, UrlOnALineOfItsOwnAndTheSshHint) {
    std::string url = "https://sso.acme.test/login?id=MCww+/=";
    for (bool opened : {true, false}) {
        std::string notice = signOnNotice(url, opened);
        // The line ends on both sides keep other text off the URL's line, so it can be copied
        // whole.
        EXPECT_NE(notice.find("\n" + url + "\n"), std::string::npos);
        EXPECT_NE(notice.find("ssh -L 38091:127.0.0.1:38091 HOST"), std::string::npos);
        EXPECT_EQ(notice.find("being opened") != std::string::npos, opened);
    }
    // Bytes beyond ASCII become percent escapes one by one: c3 a9 turns into %C3%A9. The bytes c2
    // 9b are a control character that some terminals obey, so they must not be printed raw.
    EXPECT_EQ(asciiUrl("https://s.test/caf\xc3\xa9?x=\xc2\x9b"),
              "https://s.test/caf%C3%A9?x=%C2%9B");
    // An ASCII URL passes unchanged; escaping its "+", "/" or "=" again would alter the id it
    // carries.
    EXPECT_EQ(asciiUrl(url), url);
}

}  // namespace
}  // namespace brenvik
