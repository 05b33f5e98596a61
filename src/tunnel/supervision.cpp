#include "tunnel/supervision.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <thread>

#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/vici_client.h"
#include "run/report.h"
#include "run/settings.h"

namespace brenvik {

namespace {

constexpr const char* ikePortCommand =
    "netstat -nulp | grep -w '0.0.0.0:500' | awk '{print $4}' | cut -d':' -f2| sort| uniq";
constexpr const char* nattPortCommand =
    "netstat -nulp | grep -w '0.0.0.0:4500' | awk '{print $4}' | cut -d':' -f2 | sort | uniq";

// A pid with room to spare; nothing longer is read from the pid file.
constexpr std::size_t pidFileLimit = 64;
// A process environment larger than this is not the daemon's, which holds two variables.
constexpr std::size_t environLimit = 256 * 1024;

constexpr std::string_view lockName = "brenvik.lock";
constexpr auto lockWait = std::chrono::seconds(60);
constexpr auto lockPoll = std::chrono::milliseconds(100);

// How long a daemon that does not answer gets to end after SIGTERM, and after SIGKILL.
constexpr int stopWaitMs = 5000;
// How long the control socket may take to accept the liveness probe.
constexpr int probeMs = 5000;
// After the control script's start: how long, and how often, the control socket is tried.
constexpr auto startWait = std::chrono::milliseconds(1000);
constexpr auto startPoll = std::chrono::milliseconds(20);

std::string errnoText(std::string_view what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

[[noreturn]] void lockFails(const std::string& why) {
    echoFail(kLockUnsafe, why);
}

bool alive(const std::string& pid) {
    Result<std::string> read = readSmallRegularFile("/proc/" + pid + "/stat", 4096);
    if (!read.ok()) {
        return false;
    }
    const std::string& stat = *read;
    std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Sends `sig` and waits up to `waitMs` for the process to end. Through a pidfd when the kernel
// has one, so a pid taken over by another program after the check is never signalled.
bool signalAndWait(int pidfd, const std::string& pid, int sig, int waitMs) {
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0) {
        if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) != 0) {
            return errno == ESRCH;
        }
        struct pollfd ended {
            pidfd, POLLIN, 0
        };
        while (::poll(&ended, 1, waitMs) < 0 && errno == EINTR) {
        }
        return !alive(pid);
    }
#endif
    if (::kill(static_cast<pid_t>(std::stoi(pid)), sig) != 0) {
        return errno == ESRCH;
    }
    for (int waited = 0; waited < waitMs && alive(pid); waited += 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !alive(pid);
}

// Stops the layout's daemon that does not answer on its control socket: SIGTERM, then SIGKILL.
void stopDaemon(const std::string& pid) {
    int pidfd = pidfdOpen(static_cast<pid_t>(std::stoi(pid)));
    // Checked again with the pidfd held: the process it names is the one checked.
    if (Result<> daemon = checkLayoutCharon(pid); !daemon.ok()) {
        echoDebugError("- %s", daemon.error());
    } else if (!signalAndWait(pidfd, pid, SIGTERM, stopWaitMs) && checkLayoutCharon(pid).ok()) {
        echoDebug("- The daemon with id " + pid + " did not end; killing it.");
        signalAndWait(pidfd, pid, SIGKILL, stopWaitMs);
    }
    if (pidfd >= 0) {
        ::close(pidfd);
    }
}

Result<> checkDaemonAnswers(int deadlineMs = probeMs) {
    ViciChannel probe;
    Result<> opened = openViciChannel(probe, charonViciSocket, deadlineMs);
    if (opened.ok()) {
        closeViciChannel(probe);
    }
    return opened;
}

// Returns as soon as the freshly started daemon's control socket accepts, or after startWait
// without it: a daemon that never answers then fails at the run's first daemon command.
void waitForControlSocket() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + startWait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (checkDaemonAnswers(static_cast<int>(std::max<long>(left.count(), 1))).ok()) {
            return;
        }
        left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return;  // the connect step reports why, as it did after the fixed pause
        }
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(startPoll)));
    }
}

// The layout's run directory, made when it is missing: 0700, root's, and only inside a layout
// directory of root's that no one else can write. Fails with why otherwise.
Result<> makeRunDir(const std::string& dirPath) {
    std::size_t slash = dirPath.rfind('/');
    std::string parentPath = dirPath.substr(0, slash);
    std::string name = dirPath.substr(slash + 1);
    int parent = ::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent < 0) {
        return fail(errnoText("open " + parentPath, errno));
    }
    struct stat st {};
    if (::fstat(parent, &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        ::close(parent);
        return fail(parentPath + " must belong to root and be writable by no one else");
    }
    // Another run may have made it meanwhile; the caller checks what is there either way.
    int made = ::mkdirat(parent, name.c_str(), 0700);
    int mkdirError = errno;
    ::close(parent);
    if (made != 0 && mkdirError != EEXIST) {
        return fail(errnoText("mkdir " + dirPath, mkdirError));
    }
    return {};
}

}  // namespace

std::string trimPid(std::string_view content) {
    return std::string(trimAsciiSpace(content));
}

bool isPidText(std::string_view pid) {
    if (pid.empty())
        return false;
    for (char c : pid) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

Result<> checkLayoutCharon(const std::string& pid) {
    std::string proc = "/proc/" + pid;
    char exe[4096];
    ssize_t n = ::readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    if (n < 0 || !alive(pid)) {
        return fail("no process with id " + pid);
    }
    // An upgrade that replaced the binary leaves the running daemon's link marked "(deleted)".
    std::string_view path(exe, static_cast<std::size_t>(n));
    std::string charon(charonBinary);
    struct stat owner {};
    std::string environ;
    // The same file by device and inode: a daemon in another mount namespace under a chroot names
    // its binary by another path.
    struct stat running {};
    struct stat installed {};
    bool sameFile = ::stat((proc + "/exe").c_str(), &running) == 0 &&
                    ::stat(charon.c_str(), &installed) == 0 && running.st_dev == installed.st_dev &&
                    running.st_ino == installed.st_ino;
    bool isDaemon = (sameFile || path == charon + " (deleted)") &&
                    ::stat(proc.c_str(), &owner) == 0 && owner.st_uid == 0;
    if (isDaemon) {
        Result<std::string> read = readSmallRegularFile(proc + "/environ", environLimit);
        isDaemon = read.ok();
        if (isDaemon) {
            environ = std::move(*read);
        }
    }
    if (isDaemon) {
        // The control script starts the daemon with exactly this variable.
        std::string wanted = "STRONGSWAN_CONF=" + std::string(charonConfFile);
        isDaemon = false;
        for (std::size_t at = 0; at < environ.size();) {
            std::size_t end = environ.find('\0', at);
            if (end == std::string::npos)
                end = environ.size();
            if (std::string_view(environ).substr(at, end - at) == wanted) {
                isDaemon = true;
                break;
            }
            at = end + 1;
        }
    }
    if (!isDaemon) {
        return fail("process " + pid + " is not the daemon layout's charon");
    }
    return {};
}

void lockDaemonControl() {
    std::string dirPath(daemonRunDir);
    int dir = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0 && errno == ENOENT) {
        std::string layoutPath = dirPath.substr(0, dirPath.rfind('/'));
        struct stat layout {};
        if (::lstat(layoutPath.c_str(), &layout) != 0 && errno == ENOENT) {
            // No layout: no daemon runs or can be started from it, so there is nothing to keep
            // two runs from changing; the run fails at its first daemon command.
            echoDebug("- No VPN daemon layout at " + layoutPath + "; nothing to lock.");
            return;
        }
        // Without its directory, two runs could start two daemons: it is made, or the run ends.
        if (Result<> made = makeRunDir(dirPath); !made.ok()) {
            lockFails(made.error());
        }
        dir = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (dir < 0) {
        lockFails(errnoText("open " + dirPath, errno));
    }
    struct stat st {};
    if (::fstat(dir, &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        ::close(dir);
        lockFails(dirPath + " must belong to root and be writable by no one else");
    }
    int fd = ::openat(dir, std::string(lockName).c_str(),
                      O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    int openError = errno;
    ::close(dir);
    std::string lockPath = dirPath + "/" + std::string(lockName);
    if (fd < 0) {
        lockFails(errnoText("open " + lockPath, openError));
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
        lockFails(lockPath + " is not a regular file of root's");
    }
    if ((st.st_mode & 07777) != 0600) {
        ::fchmod(fd, 0600);
    }
    auto deadline = std::chrono::steady_clock::now() + lockWait;
    bool told = false;
    // Polled rather than blocking, so the wait has an end; the descriptor stays open (and the
    // lock held) until the process ends.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            lockFails(errnoText("lock " + lockPath, errno));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            echoFail(kLockTimedOut);
        }
        if (!told) {
            echoDebug("- Waiting for another brenvik run to finish with the VPN daemon.");
            told = true;
        }
        std::this_thread::sleep_for(lockPoll);
    }
}

void daemonCheck() {
    // Each pipeline walks every process's descriptors (netstat -p): run side by side, a cold
    // start waits for one of them, not for both in a row. Their answers are judged in order.
    std::future<ProcessResult> nattRun = std::async(std::launch::async, [] {
        return runProcess("/bin/sh", {"-c", nattPortCommand});
    });
    ProcessResult ike = runProcess("/bin/sh", {"-c", ikePortCommand});
    ProcessResult natt = nattRun.get();
    if (trimPid(ike.out) == "500") {
        echoFail(kSocketsInUse, ike.error);
    }
    if (trimPid(natt.out) == "4500") {
        echoFail(kSocketsInUse, natt.error);
    }
}

void startIpsec() {
    daemonCheck();
    runProcess(std::string(ipsecControlScript), {"start"}, Capture::Combined);
    waitForControlSocket();
}

void checkCharonProc() {
    echoDebug("- Executing BVK IPSec daemon check.");
    if (!fileExists(charonPidFile)) {
        startIpsec();
        return;
    }
    echoDebug("- A bvk_ipsec pid file exists, checking for PID.");
    Result<std::string> read = readSmallRegularFile(charonPidFile, pidFileLimit);
    if (!read.ok()) {
        echoDebugError("- %s", read.error());
        echoDebug("- Failed to read pid file.");
    }
    std::string content = read.ok() ? *read : "";
    std::string pid = trimPid(content);
    echoDebug("- BVK_IPSec PID is " + pid);

    // Only digits may become part of a /proc path. The daemon is alive only when the pid is
    // the layout's charon and its control socket accepts: a pid file that outlived its daemon
    // may name any program now, and a daemon whose socket is gone serves no run.
    Result<> daemon =
        isPidText(pid) ? checkLayoutCharon(pid) : fail("the pid file does not hold a process id");
    if (daemon.ok()) {
        Result<> answers = checkDaemonAnswers();
        if (answers.ok()) {
            echoDebug("- Found process running with id " + pid);
            return;
        }
        echoDebugError("- %s", answers.error());
        echoDebug("- The daemon with id " + pid + " does not answer; starting it afresh.");
        stopDaemon(pid);
        ::unlink(std::string(charonPidFile).c_str());
        startIpsec();
        return;
    }
    echoDebugError("- %s", daemon.error());
    echoDebug("- Failed to find process with id " + pid);
    ::unlink(std::string(charonPidFile).c_str());
    startIpsec();
}

}  // namespace brenvik
