// The `list` action: the organisation's VPN servers as a table.
#pragma once

#include <string>

namespace brenvik {

void bvkServerList(const std::string& token);

}  // namespace brenvik
