#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "host/platform_check.h"
#include "platform/process.h"
#include "run/report.h"
#include "run/state.h"

namespace brenvik {

namespace {
constexpr const char* clientIdCommand =
    "dmidecode -t 4 | grep ID | sed 's/.*ID://;s/ //g' | md5sum | awk '{print $1}'";
}

void getSystemDetails() {
    // Only the pipeline's stdout is the ID: a complaint on stderr must never
    // end up in a request header or the sign-on key.
    ProcessResult run = runProcess("/bin/sh", {"-c", clientIdCommand}, Capture::Separate);
    if (!run.err.empty()) {
        echoDebugError("- %s", run.err);
    }
    if (!run.ok()) {
        echoFail(kClientIdFailed, run.error);
    }
    std::string id = run.out;
    if (!id.empty() && id.back() == '\n') {
        id.pop_back();
    }
    if (!isValidClientId(id)) {
        echoFail(kClientIdFailed, "client ID is not 32 hexadecimal digits: " + id);
    }
    clientId = id;
    echoDebug("- Setting client ID " + clientId);

    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        echoFail(kHostNameFailed, std::strerror(errno));
    }
    hostName = name;
    if (!hostName.empty() && hostName.back() == '\n') {
        hostName.pop_back();
    }
}

}  // namespace brenvik
