/*
 * Ends failed runs and writes debug lines. The echoFail variants meet in failWith, which prints to
 * the console, logs, tells the notice and then calls endRun, so nothing after such a call runs.
 * The debug writers test debugEnabled before building their text and hand the result to logEntry.
 */
#include "run/report.h"

#include <unistd.h>
#include <atomic>

#include "run/console.h"
#include "run/log.h"
#include "run/state.h"

namespace brenvik {

namespace {
std::atomic<FailureNotice> failureNotice{nullptr};
}  // namespace

void setFailureNotice(FailureNotice notice) {
    failureNotice.store(notice);
}

namespace {

[[noreturn]] void failWith(std::string_view code, const std::string& message) {
    setColour(colourRed);
    writeOut("\n - ERROR " + std::string(code) + ": " + message + "\n");
    resetColour();
    logEntry("- ERROR " + std::string(code) + ": " + message);
    // Taking the pointer out with exchange means a notice is called at most once each time it is
    // set, even if it fails itself and arrives here again.
    if (FailureNotice notice = failureNotice.exchange(nullptr)) {
        notice(code, message);
    }
    endRun(1);
}

}  // namespace

void echoFail(const FailureCode& failure) {
    failWith(failure.code, std::string(failure.message));
}

void echoFailSaying(const FailureCode& failure, std::string_view detail) {
    failWith(failure.code, std::string(failure.message) + ": " + std::string(detail));
}

void echoFail(const FailureCode& failure, std::string_view why) {
    echoDebugError("- %s", why);
    echoFail(failure);
}

// _exit skips static destructors, atexit handlers and stdio flushing, so output left in a stdio
// buffer would be lost.
void endRun(int status) {
    ::_exit(status);
}

bool debugEnabled() {
    // Only 1 counts; other nonzero values leave debug off.
    return debug == 1;
}

std::string formatDebug(std::string_view format, const std::vector<std::string>& args) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        // A placeholder with no text left for it stays as it is: "%s %d" with the one text "a"
        // gives "a %d". Inserted texts are not scanned again.
        if (format[i] == '%' && i + 1 < format.size() &&
            (format[i + 1] == 's' || format[i + 1] == 'd') && next < args.size()) {
            out += args[next++];
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

void echoDebug(std::string_view message) {
    if (debugEnabled()) {
        logEntry(message);
    }
}

void echoDebugError(std::string_view message, std::string_view errorMessage) {
    if (debugEnabled()) {
        std::string error = errorMessage.empty() ? "(no error)" : std::string(errorMessage);
        logEntry(formatDebug(message, {error}));
    }
}

void echoDebugArgs(std::string_view message, const std::vector<std::string>& argMessage) {
    if (debugEnabled()) {
        std::string list = "[";
        for (std::size_t i = 0; i < argMessage.size(); ++i) {
            // {"a", "b"} becomes "[a b]" and fills a single placeholder.
            list += (i ? " " : "") + argMessage[i];
        }
        list += "]";
        logEntry(formatDebug(message, {list}));
    }
}

void echoDebugApiOutput(std::string_view message, long statusMessage,
                        std::string_view responseMessage) {
    if (debugEnabled()) {
        logEntry(
            formatDebug(message, {std::to_string(statusMessage), std::string(responseMessage)}));
    }
}

}  // namespace brenvik
