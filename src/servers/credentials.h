// The server's certificate details and credential bundle from the account service.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "servers/pkcs12.h"

namespace brenvik {

// The certificate-token request: sets serverListDetails and serverName and
// gives the bundle password ("" when the details have none). Fails with 1701
// to 1704 (1706: an answer of the wrong shape).
std::string get_pfx_password(const std::string& serverId, const std::string& token);

// The decoded bundle, blocks in bag order. Fails with 1705 and 1721 to 1724.
std::vector<CredentialBlock> read_pfx_file(const std::string& serverId, const std::string& token);

// The server id as one URL path segment: only letters, digits, '-', '_' and '~'
// stay as they are, so an id cannot reach another path.
std::string pathSegment(std::string_view id);

}  // namespace brenvik
