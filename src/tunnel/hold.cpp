#include "tunnel/hold.h"

#include <grp.h>
#include <unistd.h>
#include <chrono>
#include <thread>

#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/terminal_text.h"
#include "platform/vici_client.h"
#include "run/report.h"
#include "run/settings.h"
#include "run/state.h"
#include "tunnel/disconnect.h"
#include "tunnel/status.h"

namespace brenvik {

namespace {

// How long the tunnel hook may take to put the hold in place once the tunnel is up: it waits for
// another hook's run at most 30 s itself.
constexpr int verdictWaitMs = 40000;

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

namespace {

// The hook's state file says a hold was put in place in this boot: the file stays on disk, the hold
// goes with a reboot.
bool holdRecorded() {
    Result<std::string> state = readSmallRegularFile(std::string(holdStateFile), 4096);
    if (!state.ok()) {
        return false;
    }
    const std::string boot = currentBootId();
    return !boot.empty() && state->find("boot=" + boot + "\n") != std::string::npos;
}

// The value of `key=` in a file of such lines, or nothing.
std::optional<std::string_view> valueOf(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == '=') {
            return line.substr(key.size() + 1);
        }
    }
    return std::nullopt;
}

void debugLines(std::string_view out) {
    while (!out.empty()) {
        const std::size_t end = out.find('\n');
        const std::string_view line = trimAsciiSpace(out.substr(0, end));
        out = end == std::string_view::npos ? std::string_view{} : out.substr(end + 1);
        if (!line.empty()) {
            echoDebug("- " + std::string(line));
        }
    }
}

}  // namespace

HoldState holdState() {
    if (!holdRecorded()) {
        return HoldState::None;
    }
    // Asked of the kernel: the table, not our record of it, holds traffic back.
    ProcessResult listed =
        runProcess("/usr/sbin/nft", {"list", "chain", "inet", "brenvik_hold", "output"});
    return listed.ok() ? HoldState::Held : HoldState::Removed;
}

bool holdInPlace() {
    return holdState() == HoldState::Held;
}

namespace {

// Whether the tunnel is up now, as the daemon lists it.
bool tunnelUp() {
    ViciChannel channel;
    if (!openViciChannel(channel, charonViciSocket).ok()) {
        return false;
    }
    Result<std::vector<ViciMessage>> listing = listConnectionSas(channel, kViciDeadlineMs);
    closeViciChannel(channel);
    if (!listing.ok()) {
        return false;
    }
    Result<ListingVerdict> judged = judgeListing(*listing);
    return judged.ok() && judged->kind == ListingVerdict::Kind::Judged &&
           judged->state == TunnelState::Connected;
}

// What the user runs again once the machine is given back.
std::string runAgain() {
    return linuxAction == "connect" ? "brenvik connect " + serverId : "brenvik " + linuxAction;
}

std::string heldNameUnresolved() {
    if (tunnelUp()) {
        return {};  // the tunnel's DNS servers are reachable: the name is unknown to them
    }
    return "the tunnel is lost, and names go only to its DNS servers, held back with the rest; run "
           "`brenvik disconnect`, then `" +
           runAgain() + "` again";
}

}  // namespace

void passHoldForThisRun() {
    if (!holdInPlace()) {
        return;
    }
    whyNameUnresolved = heldNameUnresolved;
    // Sockets carry the group they were made under, whichever thread makes them (the name
    // resolver's too); a list writes no file after this point.
    if (const struct group* exempt = ::getgrnam("brenvik-hold"); exempt != nullptr) {
        (void)::setegid(exempt->gr_gid);
    }
}

Result<> releaseHold() {
    if (::access(std::string(tunnelHookScript).c_str(), X_OK) != 0) {
        return {};  // no layout: nothing was held
    }
    ProcessResult released =
        runProcess(std::string(tunnelHookScript), {"release"}, Capture::Combined);
    debugLines(released.out);
    if (!released.ok()) {
        const std::string why = std::string(trimAsciiSpace(released.out));
        return fail(why.empty() ? "the tunnel hook's release: " + released.error : why);
    }
    return {};
}

void refuseSignOnWhileHeld() {
    if (!holdInPlace()) {
        return;
    }
    // Through the tunnel the page loads; only a tunnel that is up and protected carries it.
    if (tunnelUp()) {
        return;
    }
    echoFailSaying(kSignOnWhileHeld,
                   "the tunnel is lost, and the browser is held back with the rest; run `brenvik "
                   "disconnect`, then `" +
                       runAgain() + "` again");
}

void confirmTunnelProtected(ViciChannel& channel, const std::string& ikeId) {
    Result<TunnelVerdict> verdict = awaitTunnelVerdict(ikeId, verdictWaitMs);
    if (verdict.ok() && verdict->kind == TunnelVerdict::Kind::Protected) {
        return;
    }
    const bool taken = verdict.ok() && verdict->kind == TunnelVerdict::Kind::AddressTaken;
    std::string why = verdict.ok() ? verdict->reason : verdict.error();
    echoDebug("- The tunnel cannot be protected (" + why + "); taking it down again");
    takeTunnelDown(channel);
    if (taken) {
        echoFailSaying(kAddressTaken, terminalSafe(why));
    }
    if (why.empty()) {
        why = "no reason given";
    }
    echoFailSaying(kHoldNotInPlace, terminalSafe(why) + "; `hold = no` in " +
                                        std::string(tunnelSettingsFile) +
                                        " connects without the hold");
}

namespace {

// The watch's reason word in plain words; empty for none or for a word this run does not know.
std::string plainReason(std::string_view why) {
    if (why == "unanswered") {
        return "the server did not answer";
    }
    if (why == "proposals") {
        return "the server refused the connection's proposals";
    }
    if (why == "certificate") {
        return "the server refused the certificate";
    }
    if (why == "server-certificate") {
        return "the server's certificate was not accepted";
    }
    if (why == "name") {
        return "the server's name did not resolve";
    }
    constexpr std::string_view refused = "refused:";
    if (why.substr(0, refused.size()) == refused) {
        const std::string_view notify = why.substr(refused.size());
        const bool word = !notify.empty() && notify.size() <= 64 &&
                          notify.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
                              std::string_view::npos;
        if (word) {
            return "the server refused the connection (" + std::string(notify) + ")";
        }
    }
    return {};
}

}  // namespace

std::optional<Reestablishing> parseReestablishing(std::string_view text) {
    const std::optional<std::string_view> pid = valueOf(text, "pid");
    if (!pid || pid->empty() || pid->size() > 9 ||
        pid->find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    Reestablishing record;
    record.pid = std::stoi(std::string(*pid));
    if (record.pid <= 0) {
        return std::nullopt;
    }
    record.why = plainReason(valueOf(text, "why").value_or(""));
    return record;
}

std::optional<Reestablishing> reestablishing() {
    Result<std::string> text = readSmallRegularFile(std::string(reestablishFile), 4096);
    if (!text.ok()) {
        return std::nullopt;
    }
    std::optional<Reestablishing> record = parseReestablishing(*text);
    if (!record) {
        return std::nullopt;
    }
    // A watch that was killed leaves its record: only a live watch, as the hook runs it, counts.
    using namespace std::string_literals;
    const std::string expected = "/bin/sh\0"s + std::string(tunnelHookScript) + "\0reestablish\0"s;
    Result<std::string> cmdline =
        readSmallRegularFile("/proc/" + std::to_string(record->pid) + "/cmdline", 4096);
    if (!cmdline.ok() || *cmdline != expected) {
        return std::nullopt;
    }
    return record;
}

std::optional<TunnelVerdict> parseTunnelVerdict(std::string_view text, std::string_view ikeId) {
    const std::optional<std::string_view> ike = valueOf(text, "ike");
    const std::optional<std::string_view> result = valueOf(text, "result");
    if (ikeId.empty() || !ike || *ike != ikeId || !result) {
        return std::nullopt;
    }
    TunnelVerdict verdict;
    verdict.reason = std::string(valueOf(text, "reason").value_or(""));
    if (*result == "ok") {
        verdict.kind = TunnelVerdict::Kind::Protected;
    } else if (*result == "address") {
        verdict.kind = TunnelVerdict::Kind::AddressTaken;
    } else {
        // "hold", or a word this run does not know: nothing says the tunnel is protected
        verdict.kind = TunnelVerdict::Kind::HoldFailed;
        if (*result != "hold" && verdict.reason.empty()) {
            verdict.reason = "the tunnel hook answered " + std::string(*result);
        }
    }
    return verdict;
}

Result<TunnelVerdict> awaitTunnelVerdict(const std::string& ikeId, int limitMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        Result<std::string> text = readSmallRegularFile(std::string(tunnelVerdictFile), 4096);
        if (text.ok()) {
            if (std::optional<TunnelVerdict> verdict = parseTunnelVerdict(*text, ikeId)) {
                return *verdict;
            }
        }
        if (Clock::now() >= until) {
            return fail("the tunnel hook gave no verdict on the tunnel within " +
                        std::to_string(limitMs / 1000) + " s");
        }
        // The daemon runs the hook as the child comes up, beside this wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace brenvik
