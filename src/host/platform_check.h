// Supported platform check and the machine's identity towards the account service.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "run/failures.h"

namespace brenvik {

// Distribution ID -> comma-separated accepted version IDs, exactly as stored.
using DistroTable = std::map<std::string, std::string, std::less<>>;

// The table with "id:version" items (comma-separated) added; an item without both parts is
// left out.
DistroTable withExtraPlatforms(DistroTable table, std::string_view extras);

// The accepted platforms: the built-in table plus the build's BRENVIK_EXTRA_PLATFORMS.
const DistroTable& supportedDistros();

struct OsRelease {
    std::string id;         // last "ID=" value, double quotes trimmed from both ends
    std::string versionId;  // last "VERSION_ID=" value, the same way
};

// Parses os-release text line by line; a line over 65535 bytes ends the reading.
OsRelease parseOsRelease(std::string_view content);

// Nothing when the table accepts this distribution and version (compared as text); otherwise
// the failure: kUnsupportedDistribution or kUnsupportedVersion.
std::optional<FailureCode> platformRefusal(const OsRelease& os);
std::optional<FailureCode> platformRefusal(const DistroTable& table, const OsRelease& os);

// Sets osName and osVersion; returns only on a supported platform
// (fails with 1502 no status, 1503 unknown distribution, 1504 unknown version).
void checkOs();

// Sets clientId and hostName; fails with 1601 (client ID) or 1602 (host name).
void getSystemDetails();

// True for exactly 32 lowercase hexadecimal digits.
bool isValidClientId(std::string_view id);

}  // namespace brenvik
