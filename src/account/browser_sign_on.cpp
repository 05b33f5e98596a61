#include "account/browser_sign_on.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "account/service.h"
#include "account/sign_on_token.h"
#include "platform/answer_page.h"
#include "platform/ascii.h"
#include "platform/http_request.h"
#include "platform/process.h"
#include "run/console.h"
#include "run/report.h"
#include "run/settings.h"
#include "run/state.h"

namespace brenvik {

namespace {

SignOnActions signOnActions;

// The uid whose sockets the listener admits.
long callbackUserUid = -1;

// The page of the callback being handled, for a failure to be shown in the browser.
const PageWriter* callbackPage = nullptr;

// The status and the answer are checked here, not by callService: the answer may carry a token.
const ServiceCall validationCall{.cannotForm = kValidationNotFormed,
                                 .sendFailed = kValidationNotSent,
                                 .readFailed = kValidationNotRead,
                                 .badStatus = kValidationBadStatus,
                                 .badAnswer = kValidationBadAnswer};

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
    echoFail(validationCall.badAnswer, why);
}

// The validation request: the decrypted sign-on token for an access token.
std::string validateSignOnToken(const std::string& signOnToken) {
    HttpResponse response = sendRequest(
        serviceRequest("GET", samlVerifyUrl, "", "Authorization", signOnToken), validationCall);
    Result<nlohmann::json> answer = parseServiceAnswer(response.body);
    if (!answer.ok()) {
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
        echoFail(validationCall.badStatus);
    }
    auto accessToken = answer->find("accessToken");
    if (accessToken == answer->end() || !accessToken->is_string()) {
        failValidationAnswer("the validation answer has no text \"accessToken\"");
    }
    if (accessToken->get<std::string>().empty()) {
        echoFail(kValidationEmptyToken);
    }
    echoDebug("- Successfully authenticated and auth token has been set");
    return accessToken->get<std::string>();
}

bool admitCallback(const CallbackRequest& request) {
    if (callbackAdmitted(request, callbackUserUid)) {
        return true;
    }
    echoDebug("- the sign-on listener refused a request (socket uid " +
              std::to_string(request.peerUid) + ")");
    return false;
}

// An entry of the session directory that is there, of the kind asked for, and `uid`'s.
bool ownedBy(const std::string& path, uid_t uid, mode_t kind) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == kind &&
           info.st_uid == uid;
}

// The uid of a user name, when the system knows it.
std::optional<uid_t> uidOfUser(const char* name) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return found->pw_uid;
}

}  // namespace

std::vector<std::string> openerEnvironment(const char* display, const char* xauthority, uid_t uid,
                                           const std::string& runtimeBase) {
    std::vector<std::string> variables;
    if (display != nullptr && *display != '\0') {
        variables.push_back(std::string("DISPLAY=") + display);
    }
    if (xauthority != nullptr && *xauthority != '\0') {
        variables.push_back(std::string("XAUTHORITY=") + xauthority);
    }
    std::string runtime = runtimeBase + "/" + std::to_string(uid);
    if (!ownedBy(runtime, uid, S_IFDIR)) {
        return variables;
    }
    variables.push_back("XDG_RUNTIME_DIR=" + runtime);
    // The compositor's socket with the lowest number, as a client would take by default.
    long best = -1;
    if (DIR* dir = ::opendir(runtime.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name.substr(0, 8) != "wayland-" || name.size() == 8 || name.size() > 14 ||
                name.find_first_not_of("0123456789", 8) != std::string_view::npos) {
                continue;
            }
            long n = std::strtol(entry->d_name + 8, nullptr, 10);
            if ((best < 0 || n < best) &&
                ownedBy(runtime + "/" + std::string(name), uid, S_IFSOCK)) {
                best = n;
            }
        }
        ::closedir(dir);
    }
    if (best >= 0) {
        variables.push_back("WAYLAND_DISPLAY=wayland-" + std::to_string(best));
    }
    if (ownedBy(runtime + "/bus", uid, S_IFSOCK)) {
        variables.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    }
    return variables;
}

std::string asciiUrl(std::string_view url) {
    std::string out;
    for (unsigned char c : url) {
        if (c >= 0x80) {
            out += '%';
            appendHexByte(out, c, HexCase::Upper);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string signOnNotice(const std::string& url, bool opened) {
    std::string port = std::to_string(signOnPort);
    std::string text = opened ? "\nYour organisation's sign-on page is being opened in your "
                                "browser. If it does not open,\nopen this address in a browser "
                                "on this machine:\n"
                              : "\nTo sign in, open this address in a browser on this machine:\n";
    text += url + "\n";
    text += "Over SSH, connect with  ssh -L " + port + ":127.0.0.1:" + port +
            " HOST  and open the address\nin a browser on your local machine. "
            "Waiting for the sign-in to finish...\n";
    return text;
}

long sudoUserUid(const char* sudoUid, const char* sudoUser) {
    if (sudoUid != nullptr && *sudoUid != '\0') {
        std::string_view text = sudoUid;
        if (text.size() <= 10 && text.find_first_not_of("0123456789") == std::string_view::npos) {
            long uid = std::strtol(sudoUid, nullptr, 10);
            if (uid <= 0xfffffffeL) {
                return uid;
            }
        }
        return -1;
    }
    if (sudoUser != nullptr && *sudoUser != '\0') {
        std::optional<uid_t> uid = uidOfUser(sudoUser);
        return uid ? static_cast<long>(*uid) : -1;
    }
    return -1;
}

long callbackOwnerUid(const char* sudoUid, const char* sudoUser) {
    bool noSudoUser =
        (sudoUid == nullptr || *sudoUid == '\0') && (sudoUser == nullptr || *sudoUser == '\0');
    // Root's sockets are every root process's, the browser's never (none is started as
    // root): with a desktop user known, only that user's browser drives the callback.
    return noSudoUser ? 0 : sudoUserUid(sudoUid, sudoUser);
}

bool callbackAdmitted(const CallbackRequest& request, long ownerUid) {
    if (request.peerUid < 0 || request.peerUid != ownerUid) {
        return false;
    }
    // A page's image, script or fetch carries another mode; a typed address or a form
    // sent by the sign-on page is a navigation. A page can navigate a hidden frame of its
    // own as well: the callback is always the window's whole page.
    if (request.secFetchMode && *request.secFetchMode != "navigate") {
        return false;
    }
    if (request.secFetchDest && *request.secFetchDest != "document") {
        return false;
    }
    if (request.host) {
        std::string host = lowerAscii(*request.host);
        std::string port = ":" + std::to_string(request.localPort);
        if (host != request.localHost + port && host != "localhost" + port) {
            return false;
        }
    }
    return true;
}

void setSignOnActions(const SignOnActions& actions) {
    signOnActions = actions;
}

void browserSignOn(bool isVpnSession, const std::string& serverIdArg,
                   const std::string& orgLoginUrl) {
    // The opener runs as the desktop user on whatever the service names: only web pages.
    if (!isWebUrl(orgLoginUrl)) {
        echoDebug("- the sign-on page is not an http or https URL");
        echoFail(kSignOnPageNotWeb);
    }
    if (signOnActions.beforePage != nullptr) {
        signOnActions.beforePage();
    }
    std::string identifier =
        signOnIdentifier(isVpnSession, serverIdArg, clientId, deviceType, hostName, osVersion,
                         userDetails.UserName, linuxAction);
    // The port is ours before any browser is sent to it.
    if (Result<> listening = openCallbackListener(signOnPort); !listening.ok()) {
        echoFail(kCallbackNotListening, listening.error());
    }
    echoDebug("- Requesting saml token for user " + userDetails.UserName);
    callbackUserUid = callbackOwnerUid(std::getenv("SUDO_UID"), std::getenv("SUDO_USER"));
    std::string url = asciiUrl(signOnUrl(orgLoginUrl, identifier));
    bool opened = openBrowser(url);
    // Over SSH, or where the opener reaches no desktop, this is the only way in.
    if (::isatty(STDOUT_FILENO)) {
        writeCyan(signOnNotice(url, opened));
    }
    echoDebug("- http server is listening - ");
    std::string stopped = serveCallbackListener(admitCallback, httpHandler);
    echoFail(kCallbackNotListening, stopped);
}

bool openBrowser(const std::string& url) {
    const char* user = std::getenv("SUDO_USER");
    std::optional<uid_t> uid;
    if (user != nullptr && *user != '\0') {
        uid = uidOfUser(user);
    }
    // A browser running as root would hand every page it opens root's rights.
    if (user == nullptr || *user == '\0' || std::string_view(user) == "root" ||
        (uid && *uid == 0)) {
        echoDebug("- no desktop user (SUDO_USER): no browser is opened");
        return false;
    }
    // sudo from its fixed place: it finds the opener through its own secure path.
    const std::string sudo = "/usr/bin/sudo";
    if (::access(sudo.c_str(), X_OK) != 0 && errno == ENOENT) {
        echoDebug("- " + sudo + " is not installed: no browser is opened");
        return false;
    }
    // sudo drops the session's variables: the opener gets those that really are
    // the user's own, so it reaches an X11, Wayland or D-Bus session.
    std::vector<std::string> args{"-n", "-u", user, "--", "/usr/bin/env"};
    if (uid) {
        for (std::string& variable : openerEnvironment(
                 std::getenv("DISPLAY"), std::getenv("XAUTHORITY"), *uid, "/run/user")) {
            args.push_back(std::move(variable));
        }
    }
    args.insert(args.end(), {"xdg-open", url});
    if (Result<> started = startDetached(sudo, args); !started.ok()) {
        echoFail(kBrowserNotOpened, started.error());
    }
    echoDebug("- Redirected to org url for sso login");
    return true;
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
        echoFail(kCallbackNoAction);
    }
    if (samlToken.empty()) {
        echoDebug("- Failed to receive samltoken");
        echoFail(kCallbackNoToken);
    }
    if (formField(form, "status") == "2") {
        echoFail(kEmailMismatch);
    }
    echoDebug("- Received samltoken, decrypting it..");
    std::string signOnToken = decryptToken(samlToken, std::string_view(clientId).substr(0, 16));
    std::string accessToken = validateSignOnToken(signOnToken);

    bool list = action == "list" && signOnActions.list != nullptr;
    bool connect = action == "connect" && signOnActions.connect != nullptr;
    if (!list && !connect) {
        echoFail(kUnexpectedAction);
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
    Result<std::string> encrypted = base64DecodeStrict(rawData);
    if (!encrypted.ok()) {
        echoFail(kTokenNotBase64, encrypted.error());
    }
    Result<std::string> plain = aesCbcDecrypt(*encrypted, key);
    if (!plain.ok()) {
        echoFail(kTokenNotDecrypted, plain.error());
    }
    return std::move(*plain);
}

Result<std::string> aesCbcDecrypt(std::string_view encryptData, std::string_view key) {
    AesOutcome outcome = aesCbcDecryptBytes(encryptData, key);
    if (outcome.keyRejected) {
        echoFail(kTokenKeyTooShort, outcome.error);
    }
    if (outcome.tooShort) {
        echoDebug("Ciphertext too short");
    }
    if (outcome.notWholeBlocks) {
        echoDebug("Ciphertext is not a multiple of the block size");
    }
    if (!outcome.error.empty()) {
        return fail(outcome.error);
    }
    return std::move(outcome.plain);
}

}  // namespace brenvik
