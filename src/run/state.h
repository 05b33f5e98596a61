// Run state: process-wide values, each written once per run by the step that owns it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace brenvik {

struct userConf {
    std::string PortalName;
    std::string UserName;
};

inline int debug = 0;
inline std::string linuxAction;
inline std::string serverId;

inline std::string osName;
inline std::string osVersion;
inline std::string clientId;
inline std::string hostName;

inline userConf userDetails;

// Set by a run whose own requests pass a hold in place: the way out when a name did not resolve
// because of the hold, or nothing when the hold is not why.
inline std::string (*whyNameUnresolved)() = nullptr;

inline nlohmann::json serverListDetails = nlohmann::json::object();
inline std::string serverName;

}  // namespace brenvik
