#include "tunnel/disconnect.h"

#include <chrono>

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

// The daemon answers the unload at once and takes the tunnel down after it: a DELETE exchange with
// the server, then the SA's routes, policies, DNS servers and the tunnel hook's rules go as the SA
// is destroyed. Waits until the daemon lists no SA of the connection, not even one being deleted,
// so that a script's next command meets none of it; a server that does not answer the DELETE within
// deleteGrace is not waited for. The wait ends after `limit` all the same.
void waitUntilGone(ViciChannel& channel, std::chrono::milliseconds limit) {
    const Clock::time_point begun = Clock::now();
    const Clock::time_point until = begun + limit;
    bool forced = false;
    ViciMessage request;
    request.setText("ike", "brenvik");
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) {
            echoDebug("- The tunnel is still being taken down; not waiting any longer");
            return;
        }
        const int deadline = static_cast<int>(std::min<long long>(left.count(), kViciDeadlineMs));
        Result<std::vector<ViciMessage>> listing =
            viciStreamedCommand(channel, "list-sas", "list-sa", request, deadline);
        if (!listing.ok()) {
            echoDebugError("- %s", listing.error());
            return;
        }
        bool listed = false;
        for (const ViciMessage& message : *listing) {
            listed = listed || message.find("brenvik") != nullptr;
        }
        if (!listed) {
            echoDebug("- The tunnel is down");
            return;
        }
        if (!forced && Clock::now() - begun >= deleteGrace) {
            forced = true;
            forceDown(channel, deadline);
            continue;
        }
        (void)waitForEvent(channel, std::min(kListingPauseMs, deadline), deadline);
    }
}

}  // namespace

void bvkDisconnect() {
    echoDebug("- Disconnecting Brenvik VPN");
    ViciChannel channel;
    // The network comes back on every road, also when the daemon is gone or does not answer.
    if (Result<> opened = openViciChannel(channel, charonViciSocket); !opened.ok()) {
        releaseHold();
        echoFail(kDaemonNotRunning, opened.error());
    }
    // Registered before the unload, so that no event of the tunnel going down is missed; without
    // events the pause between listings still bounds the wait.
    if (Result<> registered = viciRegisterEvents(channel, {"ike-updown", "child-updown"});
        !registered.ok()) {
        echoDebugError("- %s", registered.error());
    }
    ViciMessage message;
    message.setText("name", "brenvik");
    Result<ViciMessage> answer = viciCommand(channel, "unload-conn", message);
    if (!answer.ok()) {
        releaseHold();
        echoFail(kUnloadRefused, answer.error());
    }
    echoDebug("Output of disconnect command");
    echoDebug("---------------------------");
    echoDebugViciMessage(*answer);
    waitUntilGone(channel, std::chrono::milliseconds(kViciDeadlineMs));
    releaseHold();
    closeViciChannel(channel);
}

}  // namespace brenvik
