#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

namespace brenvik {

namespace {

constexpr const char* programSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Every program brenvik runs, runs as root: none of them gets brenvik's own environment,
// which is the caller's as far as sudo lets it through (a PATH with a directory of theirs
// first would make `dmidecode` in a pipeline theirs). They get this one instead: PATH,
// Debian's secure_path for root, whose directories only root can write, and nothing else.
// Nothing the programs do needs more. The pipelines' tools read no variable (without LANG
// and LC_* they work bytewise in the C locale, which an ID and port numbers want), the
// daemon's control script sets its own PATH and starts the daemon with `env -i`, and sudo
// builds the URL opener's environment itself (HOME, USER and the like of the target
// user), to which the opener's session variables are handed as arguments of env(1).
char** programEnvironment() {
    static std::string path = std::string("PATH=") + programSearchPath;
    static char* environment[] = {path.data(), nullptr};
    return environment;
}

// `name` looked up in programSearchPath, as execvp would look it up in that PATH; a
// name with a slash stays as it is. `name` itself when it is nowhere, so that the spawn
// fails with "No such file or directory".
std::string inSearchPath(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) {
        return name;
    }
    std::string_view dirs = programSearchPath;
    while (!dirs.empty()) {
        std::size_t end = dirs.find(':');
        std::string candidate = std::string(dirs.substr(0, end)) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        dirs.remove_prefix(end == std::string_view::npos ? dirs.size() : end + 1);
    }
    return name;
}

struct Pipe {
    int read = -1;
    int write = -1;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        read = fds[0];
        write = fds[1];
        return true;
    }
    void closeBoth() {
        if (read >= 0)
            ::close(read);
        if (write >= 0)
            ::close(write);
        read = write = -1;
    }
};

// brenvik ignores SIGPIPE itself; the programs it runs get the default back,
// so a pipeline stage ends as usual when the next one stops reading.
void initAttributes(posix_spawnattr_t* attributes, short extraFlags) {
    posix_spawnattr_init(attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(attributes, &defaults);
    posix_spawnattr_setflags(attributes, static_cast<short>(POSIX_SPAWN_SETSIGDEF | extraFlags));
}

// The program's path, then its arguments, then the closing null.
std::vector<char*> argumentVector(const std::string& path, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

// Reads both pipes until each reports end of file, or until the program has
// ended: a daemon it left behind may hold the pipes open for ever, and its
// output is not the program's. Gives the wait status, or returns the errno
// of a wait that could not have the program's status (0 when it could).
int drain(pid_t pid, int outFd, int errFd, std::string& out, std::string& err, int& status) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = errFd >= 0 ? 2 : 1;
    bool exited = false;
    int waitError = 0;
    status = 0;
    char buf[8192];
    while (open > 0) {
        // Once the program has ended, take only what is already in the pipes.
        int ready = ::poll(fds, 2, exited ? 0 : 50);
        if (ready < 0) {
            if (errno != EINTR)
                break;
            continue;
        }
        if (ready == 0 && exited) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
        if (!exited) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done < 0 && errno != EINTR) {
                waitError = errno;
            }
            exited = done == pid || waitError != 0;
        }
    }
    for (pollfd& f : fds) {
        if (f.fd >= 0)
            ::close(f.fd);
    }
    if (!exited) {
        pid_t done;
        while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (done < 0) {
            waitError = errno;
        }
    }
    return waitError;
}

}  // namespace

ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args,
                         Capture capture, bool searchPath) {
    ProcessResult result;
    Pipe outPipe, errPipe;
    if (!outPipe.open() || (capture == Capture::Separate && !errPipe.open())) {
        result.error = std::string("pipe: ") + std::strerror(errno);
        outPipe.closeBoth();
        errPipe.closeBoth();
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(
        &actions, capture == Capture::Separate ? errPipe.write : outPipe.write, STDERR_FILENO);
    // Nothing else of ours reaches the program (the sign-on listener's sockets above all).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    initAttributes(&attributes, 0);
    std::vector<char*> argv = argumentVector(path, args);
    const std::string program = searchPath ? inSearchPath(path) : path;

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(),
                           programEnvironment());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(outPipe.write);
    outPipe.write = -1;
    if (errPipe.write >= 0) {
        ::close(errPipe.write);
        errPipe.write = -1;
    }
    if (rc != 0) {
        result.error = "fork/exec " + path + ": " + std::strerror(rc);
        outPipe.closeBoth();
        errPipe.closeBoth();
        return result;
    }
    result.started = true;
    int status = 0;
    if (int waitError = drain(pid, outPipe.read, errPipe.read, result.out, result.err, status)) {
        // Nothing tells how it ended (SIGCHLD ignored, say): not a success.
        result.error = std::string("wait: ") + std::strerror(waitError);
    } else if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
        if (result.exitStatus != 0) {
            result.error = "exit status " + std::to_string(result.exitStatus);
        }
    } else if (WIFSIGNALED(status)) {
        result.error = std::string("signal: ") + ::strsignal(WTERMSIG(status));
    }
    return result;
}

Result<> startDetached(const std::string& path, const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    initAttributes(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv = argumentVector(path, args);
    pid_t pid = -1;
    int rc =
        ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), programEnvironment());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        return fail("fork/exec " + path + ": " + std::strerror(rc));
    }
    return {};
}

}  // namespace brenvik
