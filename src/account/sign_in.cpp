/*
 * Obtains an access token, choosing between single sign-on in the browser and a password. getToken
 * loads the profile into userDetails and asks orgVerify how the organisation signs in. It then
 * hands over to browserSignOn or calls loginApi, which goes on to post_two_factor_token when the
 * service wants a second factor. Service failures end the run inside callService, so the steps
 * here are written for the successful case.
 */
#include "account/sign_in.h"

#include <nlohmann/json.hpp>

#include "account/browser_sign_on.h"
#include "account/profile.h"
#include "account/service.h"
#include "platform/terminal.h"
#include "run/console.h"
#include "run/report.h"
#include "run/settings.h"
#include "run/state.h"

namespace brenvik {

namespace {

const ServiceCall orgCall{.cannotForm = kOrgCheckNotFormed,
                          .sendFailed = kOrgCheckNotSent,
                          .readFailed = kOrgCheckNotRead,
                          .badStatus = kOrgCheckBadStatus,
                          .badAnswer = kOrgCheckBadAnswer,
                          .statusFormat = "- %d response -%s"};
const ServiceCall loginCall{.cannotForm = kSignInNotFormed,
                            .sendFailed = kSignInNotSent,
                            .readFailed = kSignInNotRead,
                            .badStatus = kSignInBadStatus,
                            .badAnswer = kSignInBadAnswer};
// Shares its codes with loginCall except for badStatus, so a refused code can be told from a
// refused password while the other failures look alike.
const ServiceCall twoFactorCall{.cannotForm = kSignInNotFormed,
                                .sendFailed = kSignInNotSent,
                                .readFailed = kSignInNotRead,
                                .badStatus = kTwoFactorBadStatus,
                                .badAnswer = kSignInBadAnswer};

// The requests carry this flag as the text "1" or "0", not as a JSON boolean;
// post_two_factor_token therefore adds quotes around it.
std::string vpnSessionText(bool isVpnSession) {
    return isVpnSession ? "1" : "0";
}

}  // namespace

OrgCheck orgVerify(const std::string& portalName) {
    OrgCheck result;
    // Returns with checked still false, which getToken takes as the sign to go on to the password
    // without a request.
    if (portalName == "default") {
        return result;
    }
    echoDebug("- Verifying org " + portalName);
    nlohmann::ordered_json body;
    body["portalName"] = portalName;
    nlohmann::json answer =
        callService(serviceRequest("POST", orgVerifyUrl, compactJson(body)), orgCall);
    result.checked = true;
    // Both members are required whatever their values: an answer with isSsoEnabled 0 but no
    // redirectUrl text still ends the run.
    result.isSsoEnabled = requireNumber(answer, "isSsoEnabled", orgCall.badAnswer);
    result.redirectUrl = requireText(answer, "redirectUrl", orgCall.badAnswer);
    return result;
}

std::string getToken(bool isVpnSession, const std::string& serverIdArg) {
    readConfFile();
    OrgCheck org = orgVerify(userDetails.PortalName);
    // Just the exact value 1 selects the browser; 0 or any other number leads to the password.
    if (org.checked && org.isSsoEnabled == 1) {
        browserSignOn(isVpnSession, serverIdArg, org.redirectUrl);
    }
    return loginApi(isVpnSession, serverIdArg);
}

std::string loginApi(bool isVpnSession, const std::string& serverIdArg) {
    // Loading the profile here lets loginApi be called without getToken before it. After getToken
    // the file is simply read again.
    readConfFile();
    writePrompt("Enter Password", 28);
    std::string password = readLineNoEcho();

    nlohmann::ordered_json body;
    body["appVersion"] = "1.0";
    body["userName"] = userDetails.UserName;
    body["userPassword"] = password;
    body["clientId"] = clientId;
    body["deviceType"] = deviceType;
    body["deviceName"] = hostName;
    body["isVpnSession"] = vpnSessionText(isVpnSession);
    body["portalName"] = userDetails.PortalName;
    // The key is left out altogether when the token is not for a VPN session.
    if (isVpnSession) {
        body["serverId"] = serverIdArg;
    }
    echoDebug("- Requesting auth token for user " + userDetails.UserName);
    nlohmann::json answer =
        callService(serviceRequest("POST", loginApiUrl, compactJson(body)), loginCall);

    std::string token;
    // The flag decides which member must be present: "2fToken", which is exchanged for the access
    // token in a second request, or "accessToken" itself.
    if (requireBool(answer, "is2fEnabled", loginCall.badAnswer)) {
        token = post_two_factor_token(requireText(answer, "2fToken", loginCall.badAnswer),
                                      isVpnSession);
    } else {
        token = requireText(answer, "accessToken", loginCall.badAnswer);
    }
    // requireText accepts an empty text, so this check is what stops an empty token from either
    // branch.
    if (token.empty()) {
        echoFail(kSignInEmptyToken);
    }
    echoDebug("- Successfully authenticated and auth token has been set");
    return token;
}

std::string post_two_factor_token(const std::string& twoFactorToken, bool isVpnSession) {
    writeOut("\n");
    writePrompt("Enter 2F Token", 30);
    Result<std::string> code = readDecimalCode();
    if (!code.ok()) {
        writeOut(code.error() + "\n");
    }
    // After a failed read the request still goes out, with 0 as the number, so the body remains
    // valid JSON.
    std::string digits = code.ok() ? *code : "0";

    // The code goes out as a JSON number written with the digits typed.
    std::string body = "{\"twoFactorToken\":" + digits + ",\"isVpnSession\":\"" +
                       vpnSessionText(isVpnSession) + "\"";
    if (isVpnSession) {
        body += ",\"serverId\":" + compactJson(serverId);
    }
    body += "}";
    // This endpoint names its headers in this order.
    HttpRequest request{"POST",
                        serviceUrl(twoFactorVerifyUrl),
                        {{"Content-Type", "application/json"},
                         {"clientId", clientId},
                         {"authorization", twoFactorToken}},
                        body};
    // The intermediate token travels in the "authorization" header, and the answer must hold the
    // final one as "accessToken".
    nlohmann::json answer = callService(request, twoFactorCall);
    return requireText(answer, "accessToken", twoFactorCall.badAnswer);
}

}  // namespace brenvik
