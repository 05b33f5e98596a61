// Choosing how to sign in and obtaining the access token.
#pragma once

#include <string>

namespace brenvik {

// The access token for a server list (false, "0") or a VPN session on serverId.
std::string getToken(bool isVpnSession, const std::string& serverId);

}  // namespace brenvik
