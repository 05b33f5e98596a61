#include "account/profile.h"

#include "cli/placeholder.h"

namespace brenvik {

void createConfFile() {
    notBuiltYet("init");
}
void getPreferences() {
    notBuiltYet("Signing in");
}
void readConfFile() {
    notBuiltYet("Reading the profile");
}

}  // namespace brenvik
