/*
 * Turns text into single log lines and appends them to one descriptor. openLog sets logFd once the
 * file has passed its checks; logEntry then formats and writes under logLock, or does nothing
 * while logFd is -1. openLog and enableLogHeader set their values without the lock, so they belong
 * before other threads start logging.
 */
#include "run/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/terminal_text.h"

namespace brenvik {

namespace {
int logFd = -1;
bool withHeader = false;
std::mutex logLock;
}  // namespace

void openLog(std::string_view path) {
    // Going upwards matters: with only 1 closed, 0 is already taken, so open() returns 1.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // open() takes the lowest free number, which is this one.
            ::open("/dev/null", O_RDWR);
        }
    }
    std::string p(path);
    // Not O_TRUNC: only a regular file, once seen as one, is emptied.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_APPEND,
                    0666);
    if (fd < 0) {
        return;
    }
    struct stat info {};
    // The tests use the open descriptor rather than the path, so the file examined is the one
    // emptied even if the name changes meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return;
    }
    logFd = fd;
}

void enableLogHeader() {
    withHeader = true;
}

namespace {

void appendByteEscape(std::string& out, unsigned char byte) {
    out += "\\x";
    appendHexByte(out, byte, HexCase::Lower);
}

void appendEscaped(std::string& out, std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t codePoint = 0;
        const std::size_t length = utf8Sequence(text, pos, &codePoint);
        // Stepping one byte past an invalid one lets the next valid sequence be found.
        if (length == 0) {
            appendByteEscape(out, static_cast<unsigned char>(text[pos]));
            ++pos;
            continue;
        }
        if (codePoint == '\n') {
            out += "\\n";
        } else if (codePoint == '\r') {
            out += "\\r";
        } else if (isControlCodePoint(codePoint)) {
            // Each byte is escaped on its own: U+009B comes out as \xc2\x9b.
            for (std::size_t i = 0; i < length; ++i) {
                appendByteEscape(out, static_cast<unsigned char>(text[pos + i]));
            }
        } else {
            out.append(text.substr(pos, length));
        }
        pos += length;
    }
}

}  // namespace

std::string formatLogLine(const std::tm& when, std::string_view text, bool header) {
    std::string line;
    if (header) {
        char stamp[80];
        std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", when.tm_year + 1900,
                      when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
        line = stamp;
    }
    // One line end is dropped before escaping, so "a" followed by two keeps one as a visible \n.
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    appendEscaped(line, text);
    line.push_back('\n');
    return line;
}

void logEntry(std::string_view text) {
    std::lock_guard<std::mutex> guard(logLock);
    if (logFd < 0) {
        return;
    }
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::string line = formatLogLine(local, text, withHeader);
    writeAll(logFd, line);
}

}  // namespace brenvik
