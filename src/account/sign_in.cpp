#include "account/sign_in.h"

#include "cli/placeholder.h"

namespace brenvik {

std::string getToken(bool, const std::string&) {
    notBuiltYet("Signing in");
}

}  // namespace brenvik
