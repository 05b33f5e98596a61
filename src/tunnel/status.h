// The `status` action, also the wait at the end of `connect`.
#pragma once

#include <string>
#include <vector>

#include "platform/vici_message.h"

#include "platform/result.h"
namespace brenvik {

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
};

// Walks the messages of a "list-sas" answer in order; the first "brenvik" IKE
// SA that is not being deleted decides. Fails when a message before it fails
// the success rule.
Result<ListingVerdict> judgeListing(const std::vector<ViciMessage>& messages);

// Lists the connection's SAs until the answer is known, prints it and ends the
// run: status 0 when connected or no connection is active, 1 otherwise.
[[noreturn]] void bvkCheckStatus();

}  // namespace brenvik
