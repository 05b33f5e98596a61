#include "account/browser_sign_on.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "account/service.h"
#include "account/sign_on_token.h"
#include "platform/process.h"
#include "run/report.h"
#include "run/settings.h"
#include "run/state.h"

namespace brenvik {

namespace {

SignOnActions signOnActions;

// The page of the callback being handled, for a failure to be shown in the browser.
const PageWriter* callbackPage = nullptr;

const ServiceCall validationCall{"1925", "1926", "1927",
                                 "1928", "1932", "Failed to get access token"};

constexpr std::string_view signedInText =
    "You are signed in to Brenvik. You can close this window and return to the terminal.";

void showFailure(std::string_view code, std::string_view message) {
    if (callbackPage != nullptr) {
        (*callbackPage)(answerPage("Brenvik sign-in failed (" + std::string(code) +
                                   "): " + std::string(message)));
    }
}

std::string formField(const FormFields& form, const std::string& name) {
    auto it = form.find(name);
    return it == form.end() ? "" : it->second;
}

[[noreturn]] void failValidationAnswer(const std::string& why) {
    echoDebugError("- %s", why);
    echoFail(validationCall.badAnswer, validationCall.message);
}

// The validation request: the decrypted sign-on token for an access token.
std::string validateSignOnToken(const std::string& signOnToken) {
    HttpResponse response = sendRequest(
        serviceRequest("GET", samlVerifyUrl, "", "Authorization", signOnToken), validationCall);
    std::string why;
    std::optional<nlohmann::json> answer = parseServiceAnswer(response.body, &why);
    if (!answer) {
        // The body may carry a token: only its size goes to the log.
        failValidationAnswer("the validation answer is not a JSON object (" +
                             std::to_string(response.body.size()) + " bytes)");
    }
    auto status = answer->find("status");
    if (status == answer->end() || !status->is_number()) {
        failValidationAnswer("the validation answer has no number \"status\"");
    }
    if (status->get<double>() != 200.0) {
        auto message = answer->find("message");
        std::string text =
            message != answer->end() && message->is_string() ? message->get<std::string>() : "";
        echoDebugApiOutput("- %d response - %s", truncateNumber(status->get<double>()), text);
        echoFail("1928", "Authentication failure");
    }
    auto accessToken = answer->find("accessToken");
    if (accessToken == answer->end() || !accessToken->is_string()) {
        failValidationAnswer("the validation answer has no text \"accessToken\"");
    }
    if (accessToken->get<std::string>().empty()) {
        echoFail("1929", "- Authentication failure");
    }
    echoDebug("- Successfully authenticated and auth token has been set");
    return accessToken->get<std::string>();
}

}  // namespace

void setSignOnActions(const SignOnActions& actions) {
    signOnActions = actions;
}

std::string browserSignOn(bool isVpnSession, const std::string& serverIdArg,
                          const std::string& orgLoginUrl) {
    // The opener runs as the desktop user on whatever the service names: only web pages.
    if (!isWebUrl(orgLoginUrl)) {
        echoDebug("- the sign-on page is not an http or https URL");
        echoFail("1822", "Sign-on page is not a web address");
    }
    std::string identifier =
        signOnIdentifier(isVpnSession, serverIdArg, clientId, deviceType, hostName, osVersion,
                         userDetails.UserName, linuxAction);
    // The port is ours before any browser is sent to it.
    std::string error = openCallbackListener(signOnPort);
    if (!error.empty()) {
        echoDebugError("- %s", error);
        echoFail("1823", "Failed to listen for the sign-on callback");
    }
    echoDebug("- Requesting saml token for user " + userDetails.UserName);
    openBrowser(signOnUrl(orgLoginUrl, identifier));
    echoDebug("- http server is listening - ");
    error = serveCallbackListener(httpHandler);
    echoDebugError("- %s", error);
    echoFail("1823", "Failed to listen for the sign-on callback");
}

void openBrowser(const std::string& url) {
    const char* user = std::getenv("SUDO_USER");
    // sudo from its fixed place: it finds the opener through its own secure path.
    std::vector<std::string> args{"-n"};
    if (user != nullptr && *user != '\0') {
        args.insert(args.end(), {"-u", user});
    }
    args.insert(args.end(), {"--", "xdg-open", url});
    std::string error = startDetached("/usr/bin/sudo", args);
    if (!error.empty()) {
        echoDebugError("- %s", error);
        echoFail("1821", "Failed to open browser");
    }
    echoDebug("- Redirected to org url for sso login");
}

void httpHandler(const CallbackRequest& request, const PageWriter& page) {
    callbackPage = &page;
    setFailureNotice(showFailure);

    FormFields form =
        callbackForm(request.method, request.query, request.contentType, request.body);
    std::string action = formField(form, "action");
    std::string samlToken = formField(form, "samlToken");
    if (action.empty()) {
        echoDebug("- Failed to receive action");
        echoFail("1911", "Failed to receive action");
    }
    if (samlToken.empty()) {
        echoDebug("- Failed to receive samltoken");
        echoFail("1921", "Failed to receive samltoken");
    }
    if (formField(form, "status") == "2") {
        echoFail("1951", "Login emailid used in linux client and sso doesn't match");
    }
    echoDebug("- Received samltoken, decrypting it..");
    std::string signOnToken = decryptToken(samlToken, std::string_view(clientId).substr(0, 16));
    std::string accessToken = validateSignOnToken(signOnToken);

    bool list = action == "list" && signOnActions.list != nullptr;
    bool connect = action == "connect" && signOnActions.connect != nullptr;
    if (!list && !connect) {
        echoFail("1931", "- Unexpected action");
    }
    setFailureNotice(nullptr);
    page(answerPage(signedInText));
    callbackPage = nullptr;
    if (list) {
        signOnActions.list(accessToken);
    } else {
        signOnActions.connect(serverId, accessToken);
    }
    endRun(0);
}

std::string decryptToken(std::string_view rawData, std::string_view key) {
    std::string error;
    std::optional<std::string> encrypted = base64DecodeStrict(rawData, &error);
    if (!encrypted) {
        echoDebugError("- %s", error);
        echoFail("1922", "base64 decode failure ");
    }
    std::string plain = aesCbcDecrypt(*encrypted, key, &error);
    if (!error.empty()) {
        echoDebugError("- %s", error);
        echoFail("1923", "aes decryption failure ");
    }
    return plain;
}

std::string aesCbcDecrypt(std::string_view encryptData, std::string_view key, std::string* error) {
    AesOutcome outcome = aesCbcDecryptBytes(encryptData, key);
    if (outcome.keyRejected) {
        echoDebugError("- %s", outcome.error);
        echoFail("1930", "Decryption error");
    }
    if (outcome.tooShort) {
        echoDebug("Ciphertext too short");
    }
    if (outcome.notWholeBlocks) {
        echoDebug("Ciphertext is not a multiple of the block size");
    }
    *error = outcome.error;
    return outcome.plain;
}

}  // namespace brenvik
