// Choosing how to sign in and the password road to an access token.
#pragma once

#include <string>

namespace brenvik {

struct OrgCheck {
    bool checked = false;  // false for the portal name "default": no request made
    double isSsoEnabled = 0;
    std::string redirectUrl;
};

// The access token for a server list (false, "0") or a VPN session on serverId.
// On the single sign-on road the sign-on finishes the action itself.
std::string getToken(bool isVpnSession, const std::string& serverId);

// The organisation check; fails with 1621 to 1624 (1625: an answer of the wrong shape).
OrgCheck orgVerify(const std::string& portalName);

// Password sign-in, followed by the second factor when the service asks for it.
std::string loginApi(bool isVpnSession, const std::string& serverId);

// Second factor with the "2fToken" of the sign-in answer; gives the access token.
std::string post_two_factor_token(const std::string& twoFactorToken, bool isVpnSession);

}  // namespace brenvik
