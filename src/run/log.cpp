#include "run/log.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace brenvik {

namespace {
int logFd = -1;
bool withHeader = false;
std::mutex logLock;
}  // namespace

void openLog(std::string_view path) {
    std::string p(path);
    logFd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0666);
}

void enableLogHeader() {
    withHeader = true;
}

std::string formatLogLine(const std::tm& when, std::string_view text, bool header) {
    std::string line;
    if (header) {
        char stamp[80];
        std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", when.tm_year + 1900,
                      when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
        line = stamp;
    }
    line.append(text);
    if (line.empty() || line.back() != '\n') {
        line.push_back('\n');
    }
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
    std::string_view rest(line);
    while (!rest.empty()) {
        ssize_t n = ::write(logFd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace brenvik
