// The `status` action, also the wait at the end of `connect`.
#pragma once

#include <string>

#include "platform/vici_message.h"

namespace brenvik {

enum class TunnelState {
    Connected,  // IKE SA established with an installed child
    Waiting,    // still being set up (or torn down)
    Failed,     // established, but no child and nothing left to do
    Malformed,  // no section or no text "remote-id"
};

// Judges the "brenvik" section of one list-sa event.
TunnelState judgeIkeSa(const ViciMessage& event, std::string* remoteId);

// Lists the connection's SAs until the answer is known, prints it and ends the
// run: status 0 when connected or no connection is active, 1 otherwise.
[[noreturn]] void bvkCheckStatus();

}  // namespace brenvik
