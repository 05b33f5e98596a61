#include "tunnel/status.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/vici_client.h"
#include "run/console.h"
#include "run/debug_vici.h"
#include "run/report.h"
#include "run/settings.h"
#include "tunnel/hold.h"

namespace brenvik {

namespace {

using Clock = std::chrono::steady_clock;

// One deadline for the daemon's silence across the steps of a run, so a daemon
// that accepts but never answers costs one deadline, not one per step. Each
// answer starts it again: the wait for a tunnel has no limit of its own.
class SilenceDeadline {
  public:
    void heard() { until_ = Clock::now() + std::chrono::milliseconds(kViciDeadlineMs); }
    // What is left of it, at least 1 ms so a spent deadline still fails as a timeout.
    int leftMs() const {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until_ - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 1, kViciDeadlineMs));
    }

  private:
    Clock::time_point until_ = Clock::now() + std::chrono::milliseconds(kViciDeadlineMs);
};

bool oneOf(const std::string* value, std::initializer_list<std::string_view> states) {
    return value != nullptr && std::find(states.begin(), states.end(), *value) != states.end();
}

bool hasChildUp(const ViciMessage& sa) {
    const ViciMessage* children = sa.section("child-sas");
    if (children == nullptr)
        return false;
    for (const ViciEntry& entry : children->entries()) {
        const ViciMessage* child = std::get_if<ViciMessage>(&entry.value);
        if (child &&
            oneOf(child->text("state"), {"INSTALLED", "REKEYING", "REKEYED", "UPDATING"})) {
            return true;
        }
    }
    return false;
}

bool hasNoChild(const ViciMessage& sa) {
    const ViciMessage* children = sa.section("child-sas");
    return children == nullptr || children->empty();
}

bool hasTasks(const ViciMessage& sa) {
    for (const char* key : {"tasks-queued", "tasks-active", "tasks-passive"}) {
        const ViciList* tasks = sa.list(key);
        if (tasks != nullptr && !tasks->empty())
            return true;
    }
    return false;
}

}  // namespace

TunnelState judgeIkeSa(const ViciMessage& event, std::string* remoteId) {
    const ViciMessage* sa = event.section("brenvik");
    const std::string* remote = sa ? sa->text("remote-id") : nullptr;
    if (remote == nullptr) {
        return TunnelState::Malformed;
    }
    *remoteId = *remote;
    // On a dead link the daemon retries its delete for minutes; the tunnel is
    // gone from the moment the delete began.
    if (oneOf(sa->text("state"), {"DELETING", "DESTROYING"})) {
        return TunnelState::Gone;
    }
    // The daemon shows the configured identity before the server has proven it,
    // so only the SA's own state tells that the tunnel is up.
    if (!oneOf(sa->text("state"), {"ESTABLISHED", "REKEYING"}) || *remote == "%any") {
        return TunnelState::Waiting;
    }
    if (hasChildUp(*sa)) {
        return TunnelState::Connected;
    }
    if (hasNoChild(*sa) && !hasTasks(*sa)) {
        return TunnelState::Failed;
    }
    return TunnelState::Waiting;
}

Result<std::vector<ViciMessage>> listConnectionSas(ViciChannel& channel, int deadlineMs) {
    ViciMessage request;
    request.setText("ike", "brenvik");
    return viciStreamedCommand(channel, "list-sas", "list-sa", request, deadlineMs);
}

bool listsConnection(const std::vector<ViciMessage>& messages) {
    return std::any_of(messages.begin(), messages.end(), [](const ViciMessage& message) {
        return message.find("brenvik") != nullptr;
    });
}

Result<ListingVerdict> judgeListing(const std::vector<ViciMessage>& messages) {
    ListingVerdict verdict;
    for (const ViciMessage& message : messages) {
        if (Result<> answered = checkViciSuccess(message); !answered.ok()) {
            return fail(answered.error());
        }
        if (message.find("brenvik") == nullptr) {
            continue;
        }
        std::string remoteId;
        const TunnelState state = judgeIkeSa(message, &remoteId);
        if (state == TunnelState::Gone) {
            continue;
        }
        verdict.kind = ListingVerdict::Kind::Judged;
        verdict.state = state;
        verdict.remoteId = std::move(remoteId);
        const ViciMessage* sa = message.section("brenvik");  // none when malformed
        if (const std::string* spi = sa ? sa->text("initiator-spi") : nullptr) {
            verdict.initiatorSpi = *spi;
        }
        if (const std::string* id = sa ? sa->text("uniqueid") : nullptr) {
            verdict.uniqueId = *id;
        }
        return verdict;
    }
    return verdict;
}

namespace {

// What the status action adds when a hold was put in place and another program removed its table
// (a firewall reload): nothing is held back, whatever the tunnel does next.
void noteHoldRemoved() {
    writeCyan(
        "Traffic is not held back: another program removed the hold (a firewall reload); `brenvik "
        "connect` puts it back.\n");
}

// What the status action adds when traffic is held back for a tunnel that is gone, not coming back.
void noteHeldSinceLost() {
    switch (holdState()) {
        case HoldState::Held:
            writeCyan(
                "Traffic is held back since the tunnel was lost; `brenvik disconnect` ends it.\n");
            return;
        case HoldState::Removed:
            noteHoldRemoved();
            return;
        case HoldState::None:
            return;
    }
}

// What the status action adds while the daemon is setting the tunnel up (bringing it back when
// a hold was put in place).
void noteComingBack(HoldState hold) {
    switch (hold) {
        case HoldState::Held:
            writeCyan(
                "Traffic is held back while the tunnel is being re-established; `brenvik "
                "disconnect` ends it.\n");
            return;
        case HoldState::Removed:
            noteHoldRemoved();
            return;
        case HoldState::None:
            writeCyan("The tunnel is being set up; `brenvik disconnect` stops it.\n");
            return;
    }
}

// What the status action adds while the tunnel hook's watch brings a lost tunnel back: why its last
// attempt failed, once one has.
void noteLastAttempt(const std::optional<Reestablishing>& watch) {
    if (watch && !watch->why.empty()) {
        writeCyan("The last attempt to bring it back failed: " + watch->why + ".\n");
    }
}

// A first attempt the server never answered: no more tries, the answer a vanished SA gives.
[[noreturn]] void endUnanswered(ViciChannel& channel, const SilenceDeadline& deadline) {
    echoDebug("- The server did not answer the first attempt; the connection is unloaded");
    ViciMessage unload;
    unload.setText("name", "brenvik");
    if (Result<ViciMessage> answer = viciCommand(channel, "unload-conn", unload, deadline.leftMs());
        !answer.ok()) {
        echoDebugError("- %s", answer.error());
    }
    writeCyan("\nNo active connection found.\n");
    endRun(0);
}

}  // namespace

void bvkCheckStatus(StatusRoad road) {
    echoDebug("- Checking connection status");
    ViciChannel channel;
    SilenceDeadline deadline;
    Result<> opened = openViciChannel(channel, charonViciSocket, deadline.leftMs());
    if (!opened.ok()) {
        echoDebugError("- %s", opened.error());
        writeCyan("\nNo socket available. Brenvik VPN is not running.\n");
        noteHeldSinceLost();
        endRun(1);
    }
    // Without events the pause below still bounds the wait, so a refusal is no failure.
    Result<> registered =
        viciRegisterEvents(channel, {"ike-updown", "child-updown"}, deadline.leftMs());
    if (!registered.ok()) {
        echoDebugError("- %s", registered.error());
    }

    std::string firstSpi;
    std::optional<Clock::time_point> waitingSince;  // the status action's first listing of a set-up
    for (;;) {
        Result<std::vector<ViciMessage>> listing = listConnectionSas(channel, deadline.leftMs());
        if (!listing.ok()) {
            echoFail(kListingFailed, listing.error());
        }
        deadline.heard();
        Result<ListingVerdict> judged = judgeListing(*listing);
        if (!judged.ok()) {
            echoFail(kListingRefused, judged.error());
        }
        const ListingVerdict& verdict = *judged;
        switch (verdict.kind) {
            case ListingVerdict::Kind::NoTunnel:
                writeCyan("\nNo active connection found.\n");
                if (road == StatusRoad::Once) {
                    // Between two attempts the daemon has no SA: the watch tells a tunnel that is
                    // coming back from one that is not.
                    if (const std::optional<Reestablishing> watch = reestablishing()) {
                        noteComingBack(holdState());
                        noteLastAttempt(watch);
                    } else {
                        noteHeldSinceLost();
                    }
                }
                endRun(0);
            case ListingVerdict::Kind::Judged:
                break;
        }
        switch (verdict.state) {
            case TunnelState::Connected:
                if (road == StatusRoad::ConnectWait) {
                    // Up is not yet protected: the tunnel hook's hold and its checks decide.
                    confirmTunnelProtected(channel, verdict.uniqueId);
                }
                writeCyan("\nConnected to " + verdict.remoteId + "\n");
                echoDebug("- Connected to " + verdict.remoteId);
                if (road == StatusRoad::Once && holdState() == HoldState::Removed) {
                    noteHoldRemoved();
                }
                endRun(0);
            case TunnelState::Failed:
                echoDebug("- The IKE SA is up but its child SA could not be set up");
                echoFail(kTunnelNotEstablished);
            case TunnelState::Malformed:
                echoDebug("- The list-sa event has no \"brenvik\" section with a remote-id");
                echoFail(kListingMalformed);
            case TunnelState::Waiting:
            case TunnelState::Gone:
                break;
        }
        if (road == StatusRoad::Once) {
            // Another run's connect may still be bringing the tunnel up, and scripts ask right
            // after it: wait for it as connect does, for a while. Under a hold the set-up is a lost
            // tunnel coming back, which may take long: that is said at once. Whatever the daemon's
            // attempts, a status run unloads nothing.
            const Clock::time_point now = Clock::now();
            if (!waitingSince) {
                echoDebug("- The tunnel is being set up; waiting for it");
                waitingSince = now;
            }
            const HoldState hold = holdState();
            const bool held = hold != HoldState::None;
            if (held || now - *waitingSince >= std::chrono::milliseconds(kStatusSetUpWaitMs)) {
                echoDebug(
                    held ? "- A hold was put in place: the daemon is re-establishing the tunnel"
                         : "- The tunnel is still being set up");
                writeCyan("\nNo active connection found.\n");
                noteComingBack(hold);
                noteLastAttempt(reestablishing());
                endRun(0);
            }
        } else if (firstSpi.empty()) {
            firstSpi = verdict.initiatorSpi;
        } else if (!verdict.initiatorSpi.empty() && verdict.initiatorSpi != firstSpi) {
            endUnanswered(channel, deadline);
        }
        // A failed wait has still paused; the next listing tells what the daemon is doing.
        (void)waitForEvent(channel, kListingPauseMs, deadline.leftMs());
    }
}

}  // namespace brenvik
