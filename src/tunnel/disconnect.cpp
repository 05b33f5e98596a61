#include "tunnel/disconnect.h"

#include <chrono>

#include "platform/vici_client.h"
#include "run/debug_vici.h"
#include "run/report.h"
#include "run/settings.h"

namespace brenvik {

namespace {

using Clock = std::chrono::steady_clock;

// Between two listings: a daemon event or this long, whichever comes first.
constexpr int pollPauseMs = 50;

// The daemon answers the unload at once and takes the tunnel down after it: a DELETE exchange with
// the server, then the SA's routes, policies, DNS servers and the tunnel hook's rules go as the SA
// is destroyed. Waits until the daemon lists no SA of the connection, not even one being deleted,
// so that a script's next command meets none of it. A server that does not answer the DELETE holds
// the SA for the daemon's retransmission budget; the wait ends after `limit` all the same.
void waitUntilGone(ViciChannel& channel, std::chrono::milliseconds limit) {
    const Clock::time_point until = Clock::now() + limit;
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
        (void)waitForEvent(channel, std::min(pollPauseMs, deadline), deadline);
    }
}

}  // namespace

void bvkDisconnect() {
    echoDebug("- Disconnecting Brenvik VPN");
    ViciChannel channel;
    if (Result<> opened = openViciChannel(channel, charonViciSocket); !opened.ok()) {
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
        echoFail(kUnloadRefused, answer.error());
    }
    echoDebug("Output of disconnect command");
    echoDebug("---------------------------");
    echoDebugViciMessage(*answer);
    waitUntilGone(channel, std::chrono::milliseconds(kViciDeadlineMs));
    closeViciChannel(channel);
}

}  // namespace brenvik
