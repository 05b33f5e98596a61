// Single sign-on through the desktop browser.
#pragma once

#include <string>
#include <string_view>

#include "platform/callback_listener.h"

namespace brenvik {

// The actions a sign-on callback can finish; they live above this folder, so
// the dispatcher hands them over before asking for a token.
struct SignOnActions {
    void (*list)(const std::string& token) = nullptr;
    void (*connect)(const std::string& serverId, const std::string& token) = nullptr;
};
void setSignOnActions(const SignOnActions& actions);

// The TCP port of the local callback listener.
inline constexpr int signOnPort = 38091;

// Opens the organisation's sign-on page and waits for its callback, which
// finishes the action and ends the run: it does not return. Fails with 1822
// (not a web URL), 1823 (port cannot be opened), 1821 (no browser).
std::string browserSignOn(bool isVpnSession, const std::string& serverId,
                          const std::string& orgLoginUrl);

// Starts the desktop's URL opener on `url` as SUDO_USER; 1821 when it cannot be started.
void openBrowser(const std::string& url);

// The callback: form checks, token decryption, validation, then the action.
void httpHandler(const CallbackRequest& request, const PageWriter& page);

// Base64 decoding (1922) and decryption (1923, 1930) of the sign-on token.
std::string decryptToken(std::string_view rawData, std::string_view key);

// The ciphertext decrypted with `key` as key and IV, or the error text; the
// debug lines for a bad length, 1930 for a key AES does not take.
std::string aesCbcDecrypt(std::string_view encryptData, std::string_view key, std::string* error);

}  // namespace brenvik
