// The `connect` action: credentials and connection into the daemon, then the wait.
#pragma once

#include <string>

namespace brenvik {

[[noreturn]] void bvkConnect(const std::string& serverId, const std::string& token);

}  // namespace brenvik
