// Single sign-on through the desktop browser.
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

#include "platform/callback_listener.h"
#include "platform/result.h"

namespace brenvik {

// The actions a sign-on callback can finish; they live above this folder, so
// the dispatcher hands them over before asking for a token.
struct SignOnActions {
    void (*list)(const std::string& token) = nullptr;
    void (*connect)(const std::string& serverId, const std::string& token) = nullptr;
    // Run before the page is opened; ends the run when the page cannot load (nullptr: none).
    void (*beforePage)() = nullptr;
};
void setSignOnActions(const SignOnActions& actions);

// The TCP port of the local callback listener.
inline constexpr int signOnPort = 38091;

// Opens the organisation's sign-on page and waits for its callback, which
// finishes the action and ends the run: it does not return. Fails with 1822
// (not a web URL), 1823 (port cannot be opened), 1821 (no browser).
[[noreturn]] void browserSignOn(bool isVpnSession, const std::string& serverId,
                                const std::string& orgLoginUrl);

// Starts the desktop's URL opener on `url` as SUDO_USER, in that user's desktop
// session; 1821 when sudo cannot be started. No opener runs as root (SUDO_USER
// unset, empty or root) or without sudo: false then.
bool openBrowser(const std::string& url);

// The variables the opener is started with, "NAME=value": DISPLAY and XAUTHORITY
// as given (nullptr: unset), and the session of `uid` under `runtimeBase`/UID
// (its directory, first wayland-N socket and bus socket), each only when it is
// there and belongs to `uid`.
std::vector<std::string> openerEnvironment(const char* display, const char* xauthority, uid_t uid,
                                           const std::string& runtimeBase);

// The sign-on URL as the opener and the user get it: bytes beyond ASCII
// percent-encoded (a browser reads both forms alike; a terminal shows only this one
// safely).
std::string asciiUrl(std::string_view url);

// The terminal notice before the wait: where the page is, and how to reach the
// listener over SSH. `opened`: an opener was started.
std::string signOnNotice(const std::string& url, bool opened);

// The uid of the user who ran sudo: SUDO_UID, else the uid of SUDO_USER; -1 for none.
long sudoUserUid(const char* sudoUid, const char* sudoUser);

// The one uid whose sockets may drive the callback: the sudo user's when SUDO_UID or
// SUDO_USER names one (-1, no one, when it cannot be resolved), root only when neither
// is set.
long callbackOwnerUid(const char* sudoUid, const char* sudoUser);

// Whether a request may drive the run: its socket's owner is known and is `ownerUid`,
// a browser did not mark it as something other than a navigation, and its Host
// (when sent) names the listener.
bool callbackAdmitted(const CallbackRequest& request, long ownerUid);

// The callback: form checks, token decryption, validation, then the action.
void httpHandler(const CallbackRequest& request, const PageWriter& page);

// Base64 decoding (1922) and decryption (1923, 1930) of the sign-on token.
std::string decryptToken(std::string_view rawData, std::string_view key);

// The ciphertext decrypted with `key` as key and IV, or a failure; the
// debug lines for a bad length, 1930 for a key AES does not take.
Result<std::string> aesCbcDecrypt(std::string_view encryptData, std::string_view key);

}  // namespace brenvik
