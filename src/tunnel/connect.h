// The `connect` action: credentials and connection into the daemon, then the wait.
#pragma once

#include <string>
#include <string_view>

#include "tunnel/records.h"

namespace brenvik {

// The server host name: the CA common name up to its first blank, then serverBase.
std::string serverHostName(std::string_view caCn);

// The "brenvik" connection with its child "bvk" to the server `host`.
connection connectionRecord(const std::string& userCn, const std::string& host);

// Loads CA, certificate, key and the "brenvik" connection, then waits for the
// tunnel; never returns. Fails with 1800 to 1815 and 1901 to 1904.
[[noreturn]] void bvkConnect(const std::string& serverId, const std::string& token);

}  // namespace brenvik
