// The user profile: portal name and user name in a small JSON file.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"
#include "run/state.h"

namespace brenvik {

// The `init` action: asks for both names and writes the profile.
void createConfFile();

// Fails with 1631 when the profile file does not exist.
void getPreferences();

// Fills userDetails from the profile file; ends the run when it cannot be read.
void readConfFile();

// Whole-text match of the e-mail pattern, 3 to 254 bytes.
bool isEmailValid(std::string_view emailId);

// The file text: two keys, two-blank indent, <, > and & as \u escapes, no final line end.
std::string profileText(const userConf& conf);

// Applies the profile text to `conf` (keys in any order and letter case, other
// keys ignored). A failure with the decoder's text when it is not valid JSON
// (nothing changed) or a value is not a text (that field left as it was, the others taken).
Result<> applyProfileText(std::string_view text, userConf* conf);

}  // namespace brenvik
