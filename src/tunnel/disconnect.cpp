#include "tunnel/disconnect.h"

#include <chrono>
#include <csignal>

#include "platform/vici_client.h"
#include "run/debug_vici.h"
#include "run/report.h"
#include "run/settings.h"
#include "tunnel/hold.h"
#include "tunnel/status.h"

namespace brenvik {

namespace {

using Clock = std::chrono::steady_clock;

// How long a server gets to answer the DELETE before the SA is taken down without it.
constexpr auto deleteGrace = std::chrono::milliseconds(2000);

// Takes the connection's SA down without waiting for the server (a dead link, a server gone): the
// daemon would otherwise keep retrying its DELETE, and the tunnel's routes with it, for its whole
// retransmission budget.
void forceDown(ViciChannel& channel, int deadlineMs) {
    echoDebug("- The server does not answer the delete; the tunnel is taken down without it");
    ViciMessage terminate;
    terminate.setText("ike", "brenvik");
    terminate.setText("force", "yes");
    terminate.setText("timeout", "-1");
    if (Result<ViciMessage> answer = viciCommand(channel, "terminate", terminate, deadlineMs);
        !answer.ok()) {
        echoDebugError("- %s", answer.error());
    }
}

// Set by INT, TERM and HUP (Ctrl-C, a kill, a closed terminal or SSH session) while the tunnel is
// being taken down: the wait ends early, and the machine is given back all the same.
volatile std::sig_atomic_t interrupted = 0;

extern "C" void noteInterrupt(int) {
    interrupted = 1;
}

void takeInterruptsOver() {
    struct sigaction action {};
    action.sa_handler = noteInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a wait in poll() returns at once
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        (void)::sigaction(sig, &action, nullptr);
    }
}

// The daemon answers the unload at once and takes the tunnel down after it: a DELETE exchange with
// the server, then the SA's routes, policies, DNS servers and the tunnel hook's rules go as the SA
// is destroyed. Waits until the daemon lists no SA of the connection, not even one being deleted,
// so that a script's next command meets none of it; a server that does not answer the DELETE within
// deleteGrace, or a user who interrupts the wait, is not waited for. The wait ends after `limit`
// all the same.
void waitUntilGone(ViciChannel& channel, std::chrono::milliseconds limit) {
    const Clock::time_point begun = Clock::now();
    const Clock::time_point until = begun + limit;
    bool forced = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) {
            echoDebug("- The tunnel is still being taken down; not waiting any longer");
            return;
        }
        const int deadline = static_cast<int>(std::min<long long>(left.count(), kViciDeadlineMs));
        Result<std::vector<ViciMessage>> listing = listConnectionSas(channel, deadline);
        if (!listing.ok()) {
            echoDebugError("- %s", listing.error());
            return;
        }
        if (!listsConnection(*listing)) {
            echoDebug("- The tunnel is down");
            return;
        }
        if (!forced && (interrupted != 0 || Clock::now() - begun >= deleteGrace)) {
            forced = true;
            forceDown(channel, deadline);
            continue;
        }
        (void)waitForEvent(channel, std::min(kListingPauseMs, deadline), deadline);
    }
}

// The hold goes on every road of disconnect; one that stays is a failure of its own.
void giveBack() {
    if (Result<> released = releaseHold(); !released.ok()) {
        echoFailSaying(kHoldNotReleased, "traffic is still held back: " + released.error());
    }
}

}  // namespace

void takeTunnelDown(ViciChannel& channel) {
    ViciMessage message;
    message.setText("name", "brenvik");
    if (Result<ViciMessage> answer = viciCommand(channel, "unload-conn", message); !answer.ok()) {
        echoDebugError("- %s", answer.error());
    }
    waitUntilGone(channel, std::chrono::milliseconds(kViciDeadlineMs));
    if (Result<> released = releaseHold(); !released.ok()) {
        echoDebugError("- %s", released.error());
    }
}

void bvkDisconnect() {
    echoDebug("- Disconnecting Brenvik VPN");
    takeInterruptsOver();
    ViciChannel channel;
    // The network comes back on every road, also when the daemon is gone or does not answer.
    if (Result<> opened = openViciChannel(channel, charonViciSocket); !opened.ok()) {
        giveBack();
        echoFail(kDaemonNotRunning, opened.error());
    }
    // Registered before the unload, so that no event of the tunnel going down is missed; without
    // events the pause between listings still bounds the wait.
    if (Result<> registered = viciRegisterEvents(channel, {"ike-updown", "child-updown"});
        !registered.ok()) {
        echoDebugError("- %s", registered.error());
    }
    const bool wasHeld = holdState() != HoldState::None;
    ViciMessage message;
    message.setText("name", "brenvik");
    Result<ViciMessage> answer = viciCommand(channel, "unload-conn", message);
    if (!answer.ok()) {
        // A disconnect that was interrupted unloaded the connection and may have left its tunnel
        // going down and its hold: giving those back is this one's success.
        const auto anyLeft = [&channel] {
            Result<std::vector<ViciMessage>> left = listConnectionSas(channel, kViciDeadlineMs);
            return left.ok() && listsConnection(*left);
        };
        if (wasHeld || anyLeft()) {
            echoDebugError("- %s", answer.error());
            echoDebug("- No connection is loaded; giving back what an earlier one left");
            waitUntilGone(channel, std::chrono::milliseconds(kViciDeadlineMs));
            giveBack();
            closeViciChannel(channel);
            return;
        }
        giveBack();
        echoFail(kUnloadRefused, answer.error());
    }
    echoDebug("Output of disconnect command");
    echoDebug("---------------------------");
    echoDebugViciMessage(*answer);
    waitUntilGone(channel, std::chrono::milliseconds(kViciDeadlineMs));
    giveBack();
    closeViciChannel(channel);
}

}  // namespace brenvik
