// The `status` action, also the wait at the end of `connect`.
#pragma once

#include <string>
#include <vector>

#include "platform/vici_message.h"

#include "platform/result.h"
namespace brenvik {

struct ViciChannel;

enum class TunnelState {
    Connected,  // IKE SA established with an installed child
    Waiting,    // still being set up (or torn down)
    Failed,     // established, but no child and nothing left to do
    Malformed,  // no section or no text "remote-id"
    Gone,       // being deleted: counts as no SA at all
};

// Judges the "brenvik" section of one list-sa event.
TunnelState judgeIkeSa(const ViciMessage& event, std::string* remoteId);

// What one "list-sas" answer says about the tunnel.
struct ListingVerdict {
    enum class Kind {
        NoTunnel,  // no "brenvik" IKE SA listed but those being deleted
        Judged,    // the first "brenvik" IKE SA listed decides (state, remoteId)
    } kind = Kind::NoTunnel;
    TunnelState state = TunnelState::Waiting;
    std::string remoteId;
    std::string initiatorSpi;  // of that IKE_SA: the daemon makes each new attempt under a new one
    std::string uniqueId;      // of that IKE_SA: the tunnel hook's verdict names it
};

// Lists the connection's IKE SAs ("list-sas" for "brenvik"): the events, then the command's answer.
Result<std::vector<ViciMessage>> listConnectionSas(ViciChannel& channel, int deadlineMs);

// Whether a listing holds an SA of the connection, one being deleted too.
bool listsConnection(const std::vector<ViciMessage>& messages);

// Walks the messages of a "list-sas" answer in order; the first "brenvik" IKE
// SA that is not being deleted decides. Fails when a message before it fails
// the success rule.
Result<ListingVerdict> judgeListing(const std::vector<ViciMessage>& messages);

// Between two listings of the connection's SAs: a daemon event or this long, whichever comes first.
inline constexpr int kListingPauseMs = 50;

// How long the status action waits for a tunnel that is being set up to come up or go.
inline constexpr int kStatusSetUpWaitMs = 30000;

enum class StatusRoad {
    // The end of connect: waits while the SA is being set up. A first attempt that the server
    // never answered ends the wait: the daemon's next attempt comes with a new SPI, and the
    // connection is unloaded so that it makes no more.
    ConnectWait,
    // The status action: waits as connect does while the SA is being set up, at most
    // kStatusSetUpWaitMs, and unloads nothing. While traffic is held back the set-up is the daemon
    // bringing a lost tunnel back: no connection is active, at once. Answered while the SA is
    // still being set up, a line more says so, and whether traffic is held back meanwhile.
    Once,
};

// Lists the connection's SAs until the answer is known, prints it and ends the
// run: status 0 when connected or no connection is active, 1 otherwise.
[[noreturn]] void bvkCheckStatus(StatusRoad road);

}  // namespace brenvik
