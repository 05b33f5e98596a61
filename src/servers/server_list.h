// The `list` action: the organisation's VPN servers as a table.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/result.h"

namespace brenvik {

using ServerRow = std::array<std::string, 3>;  // id text, server name, IP address

// The rows of a "serverList" answer in order, or a failure saying why the answer
// does not have that shape.
Result<std::vector<ServerRow>> serverRows(const nlohmann::json& answer);

// A JSON number shown as the decimal text of its integer part.
std::string serverIdText(double id);

// Fetches and prints the table; fails with 1601 to 1603 (1604: an answer of the wrong shape).
void bvkServerList(const std::string& token);

}  // namespace brenvik
