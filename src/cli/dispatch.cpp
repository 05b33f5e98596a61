#include "cli/dispatch.h"

#include <unistd.h>
#include <csignal>
#include <cstdlib>

#include "account/browser_sign_on.h"
#include "account/profile.h"
#include "account/sign_in.h"
#include "host/platform_check.h"
#include "run/console.h"
#include "run/log.h"
#include "run/report.h"
#include "run/settings.h"
#include "run/state.h"
#include "servers/server_list.h"
#include "tunnel/connect.h"
#include "tunnel/disconnect.h"
#include "tunnel/hold.h"
#include "tunnel/status.h"
#include "tunnel/supervision.h"

namespace brenvik {

namespace {

// A sign-on callback finishes the action it names with these.
void handOverActions() {
    setSignOnActions({bvkServerList, bvkConnect, refuseSignOnWhileHeld});
}

void runInit(const CommandLine&) {
    createConfFile();
}

void runList(const CommandLine&) {
    passHoldForThisRun();
    getPreferences();
    linuxAction = "list";
    handOverActions();
    std::string token = getToken(false, "0");
    bvkServerList(token);
}

void runStatus(const CommandLine&) {
    bvkCheckStatus(StatusRoad::Once);
}

void runConnect(const CommandLine& args) {
    if (debugSwitchGiven(args)) {
        debug = 1;
    }
    if (args.size() < 3) {
        echoFail(kServerIdRequired);
    }
    if (args[2].empty()) {
        endRun(0);
    }
    // Held from the daemon check through loading to the end of the wait.
    lockDaemonControl();
    checkCharonProc();
    // A tunnel up or held stays protected through the sign-in: only the new tunnel's hold replaces
    // its hold. The run's own requests pass it, as a list's do; the daemon reaches any server.
    passHoldForThisRun();
    getPreferences();
    linuxAction = "connect";
    serverId = args[2];
    handOverActions();
    std::string token = getToken(true, serverId);
    bvkConnect(serverId, token);
}

void runDisconnect(const CommandLine& args) {
    if (debugSwitchGiven(args)) {
        debug = 1;
    }
    lockDaemonControl();
    bvkDisconnect();
}

}  // namespace

const std::vector<DispatchRow>& dispatchTable() {
    static const std::vector<DispatchRow> table = {
        {"init", runInit},
        {"list", runList},
        {"status", runStatus},
        {"connect", runConnect},
        {"disconnect", runDisconnect},
    };
    return table;
}

const DispatchRow* findAction(std::string_view word) {
    for (const DispatchRow& row : dispatchTable()) {
        if (row.action == word) {
            return &row;
        }
    }
    return nullptr;
}

bool debugSwitchGiven(const CommandLine& args) {
    if (args.size() < 2) {
        return false;
    }
    if (args[1] == "connect") {
        return args.size() == 4 && args[3] == "-d";
    }
    if (args[1] == "disconnect") {
        return args.size() == 3 && args[2] == "-d";
    }
    return false;
}

void checkSudo() {
    const char* sudoUid = std::getenv("SUDO_UID");
    if (::getuid() == 0 || (sudoUid != nullptr && *sudoUid != '\0')) {
        return;
    }
    setColour(colourYellow);
    writeOut("Permission denied. Brenvik needs sudo privileges.\n");
    resetColour();
    endRun(1);
}

void runMain(int argc, char** argv) {
    // A peer or reader that goes away must show as a failed write, not end the
    // run without a word (libcurl does not guard its TLS writes against it).
    std::signal(SIGPIPE, SIG_IGN);
    // An inherited "ignore" would let the kernel reap our programs, and every
    // one of them would then look as if it had ended well.
    std::signal(SIGCHLD, SIG_DFL);
    initColour();
    openLog(logFilePath);
    checkSudo();
    enableLogHeader();

    CommandLine args(argv, argv + argc);
    echoDebugArgs("- Starting execution with args: %s", args);
    checkOs();
    getSystemDetails();

    const DispatchRow* row = args.size() >= 2 ? findAction(args[1]) : nullptr;
    if (row == nullptr) {
        brenvikHelp();
        if (args.size() >= 2) {
            echoDebug("- Unknown arguments. Printing defaults.");
        }
        endRun(0);
    }
    row->run(args);
    endRun(0);
}

}  // namespace brenvik
