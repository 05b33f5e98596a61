// The `connect` action: credentials and connection into the daemon, then the wait.
#pragma once

#include <string>
#include <string_view>

#include "tunnel/records.h"

namespace brenvik {

// The server host name: the CA common name up to its first blank, then serverBase.
std::string serverHostName(std::string_view caCn);

// The "brenvik" connection with its child "bvk" to the server `host`. With `reestablish` the
// daemon brings a tunnel lost without the user asking back by itself: it restarts it on a dead
// peer and when the server closes it, and keeps trying until it is back. Only the local daemon
// reads those keys; the server sees the same proposals, identities and selectors either way.
connection connectionRecord(const std::string& userCn, const std::string& host, bool reestablish);

// Loads CA, certificate, key and the "brenvik" connection, then waits for the
// tunnel; never returns. Fails with 1800 to 1815 and 1901 to 1904.
[[noreturn]] void bvkConnect(const std::string& serverId, const std::string& token);

}  // namespace brenvik
