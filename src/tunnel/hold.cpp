#include "tunnel/hold.h"

#include <grp.h>
#include <unistd.h>

#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/process.h"
#include "run/report.h"
#include "run/settings.h"

namespace brenvik {

namespace {

void setFlag(bool& flag, std::string_view word) {
    if (word == "yes") {
        flag = true;
    } else if (word == "no") {
        flag = false;
    }
}

std::string currentBootId() {
    Result<std::string> id = readSmallRegularFile("/proc/sys/kernel/random/boot_id", 64);
    return id.ok() ? std::string(trimAsciiSpace(*id)) : std::string();
}

}  // namespace

TunnelSettings parseTunnelSettings(std::string_view text) {
    TunnelSettings settings;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        line = line.substr(0, line.find('#'));
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = trimAsciiSpace(line.substr(0, equals));
        const std::string_view value = trimAsciiSpace(line.substr(equals + 1));
        if (key == "hold") {
            setFlag(settings.hold, value);
        } else if (key == "reestablish") {
            setFlag(settings.reestablish, value);
        }
    }
    return settings;
}

TunnelSettings readTunnelSettings() {
    Result<std::string> text = readSmallRegularFile(std::string(tunnelSettingsFile), 64 * 1024);
    return text.ok() ? parseTunnelSettings(*text) : TunnelSettings{};
}

bool holdInPlace() {
    Result<std::string> state = readSmallRegularFile(std::string(holdStateFile), 4096);
    if (!state.ok()) {
        return false;
    }
    // The hold lives in the kernel and goes with a reboot; the file stays on disk.
    const std::string boot = currentBootId();
    return !boot.empty() && state->find("boot=" + boot + "\n") != std::string::npos;
}

void passHoldForThisRun() {
    if (!holdInPlace()) {
        return;
    }
    // Sockets carry the group they were made under, whichever thread makes them (the name
    // resolver's too); a list writes no file after this point.
    if (const struct group* exempt = ::getgrnam("brenvik-hold"); exempt != nullptr) {
        (void)::setegid(exempt->gr_gid);
    }
}

void releaseHold() {
    if (::access(std::string(tunnelHookScript).c_str(), X_OK) != 0) {
        return;  // no layout: nothing was held
    }
    ProcessResult released =
        runProcess(std::string(tunnelHookScript), {"release"}, Capture::Combined);
    if (!released.ok()) {
        echoDebugError("- %s", "releasing the hold: " + released.error);
    }
    std::string_view out = released.out;
    while (!out.empty()) {
        const std::size_t end = out.find('\n');
        const std::string_view line = trimAsciiSpace(out.substr(0, end));
        out = end == std::string_view::npos ? std::string_view{} : out.substr(end + 1);
        if (!line.empty()) {
            echoDebug("- " + std::string(line));
        }
    }
}

}  // namespace brenvik
