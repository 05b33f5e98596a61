#include "platform/terminal.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <iterator>

namespace brenvik {

namespace {

std::string pending;  // read from stdin but not yet used
bool ended = false;

// A terminal that was hung up reads as end of input for good.
bool hungUp() {
    pollfd entry{STDIN_FILENO, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Refills the buffer; false at end of input or on a read error. A Ctrl-D typed
// at a terminal ends only the read it answers; a pipe or file stays ended.
bool fill() {
    if (ended)
        return false;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) {
            pending.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        ended = n < 0 || !::isatty(STDIN_FILENO) || hungUp();
        return false;
    }
}

bool isSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

termios savedTerminal;
termios silentTerminal;  // savedTerminal with echo off
std::atomic<bool> terminalChanged{false};

// The signals that end the run while echo is off; each puts echo back first.
constexpr int endingSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

// Puts echo back, then lets the signal's default action end the process, so
// the shell sees the signal that ended the run.
void restoreAndEnd(int signo) {
    if (terminalChanged.load()) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    }
    ::signal(signo, SIG_DFL);
    ::raise(signo);
}

// Ctrl-Z: echo back on for the shell while stopped, off again once continued.
void restoreAndStop(int signo) {
    const int saved = errno;
    const bool changed = terminalChanged.load();
    if (changed) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    }
    struct sigaction stop {};
    struct sigaction mine {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    ::sigaction(signo, &stop, &mine);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signo);
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signo);  // stops here until SIGCONT
    ::sigaction(signo, &mine, nullptr);
    if (changed && terminalChanged.load()) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &silentTerminal);
    }
    errno = saved;
}

// Continued after a stop we did not see (SIGSTOP): the shell may have put
// echo back, so switch it off again.
void silenceAgain(int) {
    const int saved = errno;
    if (terminalChanged.load()) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &silentTerminal);
    }
    errno = saved;
}

bool echoIsOff() {
    termios now{};
    return ::tcgetattr(STDIN_FILENO, &now) == 0 && (now.c_lflag & ECHO) == 0;
}

}  // namespace

Result<std::string> readWord() {
    std::size_t start = 0;
    for (;;) {
        while (start < pending.size() && isSpace(pending[start]))
            ++start;
        if (start < pending.size())
            break;
        pending.clear();
        start = 0;
        if (!fill()) {
            return fail("EOF");
        }
    }
    std::size_t end = start;
    for (;;) {
        while (end < pending.size() && !isSpace(pending[end]))
            ++end;
        if (end < pending.size() || !fill())
            break;
    }
    std::string word = pending.substr(start, end - start);
    // The white space that ends the word is consumed with it.
    pending.erase(0, end < pending.size() ? end + 1 : end);
    return word;
}

std::string readLineNoEcho() {
    termios attrs{};
    if (::tcgetattr(STDIN_FILENO, &attrs) != 0) {
        return "";
    }
    savedTerminal = attrs;
    attrs.c_lflag &= static_cast<tcflag_t>(~ECHO);
    silentTerminal = attrs;

    // The handlers are in place before echo goes off, and each restores it.
    struct sigaction restore {};
    restore.sa_handler = restoreAndEnd;
    sigemptyset(&restore.sa_mask);
    struct sigaction previous[std::size(endingSignals)]{};
    for (std::size_t i = 0; i < std::size(endingSignals); ++i) {
        ::sigaction(endingSignals[i], &restore, &previous[i]);
    }
    struct sigaction stop = restore;
    struct sigaction previousStop {};
    stop.sa_handler = restoreAndStop;
    ::sigaction(SIGTSTP, &stop, &previousStop);
    struct sigaction resume = restore;
    struct sigaction previousResume {};
    resume.sa_handler = silenceAgain;
    ::sigaction(SIGCONT, &resume, &previousResume);

    terminalChanged = true;
    const bool silent = ::tcsetattr(STDIN_FILENO, TCSANOW, &attrs) == 0 && echoIsOff();
    if (!silent) {
        // What would be typed would show: read nothing, as for a failed no-echo read.
        terminalChanged = false;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    }

    std::string line;
    if (silent) {
        std::size_t end;
        while ((end = pending.find('\n')) == std::string::npos && fill()) {
        }
        if (end == std::string::npos) {
            line.swap(pending);
        } else {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
    }

    if (terminalChanged.exchange(false)) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    }
    for (std::size_t i = 0; i < std::size(endingSignals); ++i) {
        ::sigaction(endingSignals[i], &previous[i], nullptr);
    }
    ::sigaction(SIGTSTP, &previousStop, nullptr);
    ::sigaction(SIGCONT, &previousResume, nullptr);
    return line;
}

Result<std::string> readDecimalCode() {
    Result<std::string> word = readWord();
    if (!word.ok()) {
        return word;
    }
    for (char c : *word) {
        if (c < '0' || c > '9') {
            return fail("expected integer");
        }
    }
    std::size_t first = word->find_first_not_of('0');
    return first == std::string::npos ? std::string("0") : word->substr(first);
}

}  // namespace brenvik
