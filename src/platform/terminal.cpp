#include "platform/terminal.h"

#include <termios.h>
#include <unistd.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>

namespace brenvik {

namespace {

std::string pending;  // read from stdin but not yet used
bool ended = false;

// Refills the buffer; false at end of input or on a read error.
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
        ended = true;
        return false;
    }
}

bool isSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

termios savedTerminal;
std::atomic<bool> terminalChanged{false};

// Puts echo back, then lets the signal's default action end the process, so
// the shell sees the signal that ended the run.
void restoreAndEnd(int signo) {
    if (terminalChanged.load()) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    }
    ::signal(signo, SIG_DFL);
    ::raise(signo);
}

}  // namespace

bool readWord(std::string* word, std::string* error) {
    std::size_t start = 0;
    for (;;) {
        while (start < pending.size() && isSpace(pending[start]))
            ++start;
        if (start < pending.size())
            break;
        pending.clear();
        start = 0;
        if (!fill()) {
            *error = "EOF";
            return false;
        }
    }
    std::size_t end = start;
    for (;;) {
        while (end < pending.size() && !isSpace(pending[end]))
            ++end;
        if (end < pending.size() || !fill())
            break;
    }
    *word = pending.substr(start, end - start);
    // The white space that ends the word is consumed with it.
    pending.erase(0, end < pending.size() ? end + 1 : end);
    return true;
}

std::string readLineNoEcho() {
    termios attrs{};
    if (::tcgetattr(STDIN_FILENO, &attrs) != 0) {
        return "";
    }
    savedTerminal = attrs;
    attrs.c_lflag &= static_cast<tcflag_t>(~ECHO);
    struct sigaction restore {};
    struct sigaction oldInt {};
    struct sigaction oldTerm {};
    restore.sa_handler = restoreAndEnd;
    sigemptyset(&restore.sa_mask);
    ::sigaction(SIGINT, &restore, &oldInt);
    ::sigaction(SIGTERM, &restore, &oldTerm);
    terminalChanged = ::tcsetattr(STDIN_FILENO, TCSANOW, &attrs) == 0;

    std::string line;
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

    if (terminalChanged.exchange(false)) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    }
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    return line;
}

bool readDecimalCode(std::string* digits, std::string* error) {
    std::string word;
    if (!readWord(&word, error)) {
        return false;
    }
    for (char c : word) {
        if (c < '0' || c > '9') {
            *error = "expected integer";
            return false;
        }
    }
    std::size_t first = word.find_first_not_of('0');
    *digits = first == std::string::npos ? "0" : word.substr(first);
    return true;
}

}  // namespace brenvik
