#include "tunnel/supervision.h"

#include <unistd.h>
#include <chrono>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "run/report.h"
#include "run/settings.h"

namespace brenvik {

namespace {

constexpr const char* ikePortCommand =
    "netstat -nulp | grep -w '0.0.0.0:500' | awk '{print $4}' | cut -d':' -f2| sort| uniq";
constexpr const char* nattPortCommand =
    "netstat -nulp | grep -w '0.0.0.0:4500' | awk '{print $4}' | cut -d':' -f2 | sort | uniq";

constexpr std::string_view whiteSpace = " \t\n\r\v\f";

// A pid with room to spare; nothing longer is read from the pid file.
constexpr std::size_t pidFileLimit = 64;

}  // namespace

std::string trimPid(std::string_view content) {
    std::size_t begin = content.find_first_not_of(whiteSpace);
    if (begin == std::string_view::npos) {
        return "";
    }
    std::size_t end = content.find_last_not_of(whiteSpace);
    return std::string(content.substr(begin, end - begin + 1));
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

void daemonCheck() {
    ProcessResult ike = runProcess("/bin/sh", {"-c", ikePortCommand});
    ProcessResult natt = runProcess("/bin/sh", {"-c", nattPortCommand});
    if (trimPid(ike.out) == "500") {
        echoDebugError("- %s", ike.error);
        echoFail("1700", "No usable network sockets");
    }
    if (trimPid(natt.out) == "4500") {
        echoDebugError("- %s", natt.error);
        echoFail("1700", "No usable network sockets");
    }
}

void startIpsec() {
    daemonCheck();
    runProcess(std::string(ipsecControlScript), {"start"}, Capture::Combined);
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

void checkCharonProc() {
    echoDebug("- Executing BVK IPSec daemon check.");
    if (!fileExists(charonPidFile)) {
        startIpsec();
        return;
    }
    echoDebug("- A bvk_ipsec pid file exists, checking for PID.");
    std::string content, error;
    if (!readSmallRegularFile(charonPidFile, pidFileLimit, &content, &error)) {
        echoDebugError("- %s", error);
        echoDebug("- Failed to read pid file.");
        content.clear();
    }
    std::string pid = trimPid(content);
    echoDebug("- BVK_IPSec PID is " + pid);

    // Only digits may become part of the /proc path.
    ProcessResult probe;
    if (isPidText(pid)) {
        probe = runProcess("/bin/cat", {"/proc/" + pid + "/comm"});
    } else {
        probe.error = "the pid file does not hold a process id";
    }
    if (probe.ok()) {
        echoDebug("- Found process running with id " + pid);
        return;
    }
    echoDebugError("- %s", probe.error);
    echoDebug("- Failed to find process with id " + pid);
    ::unlink(std::string(charonPidFile).c_str());
    startIpsec();
}

}  // namespace brenvik
