// The user profile: portal name and user name in a small JSON file.
#pragma once

namespace brenvik {

// The `init` action: asks for both names and writes the profile.
void createConfFile();

// Fails with 1631 when the profile file does not exist.
void getPreferences();

// Fills userDetails from the profile file.
void readConfFile();

}  // namespace brenvik
