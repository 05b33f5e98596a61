// Single sign-on through the desktop browser.
#pragma once

#include <string>

namespace brenvik {

// Opens the organisation's sign-on page and finishes the action from the callback.
std::string browserSignOn(bool isVpnSession, const std::string& serverId,
                          const std::string& orgLoginUrl);

}  // namespace brenvik
