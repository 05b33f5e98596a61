#include "account/browser_sign_on.h"

#include "run/placeholder.h"

namespace brenvik {

std::string browserSignOn(bool, const std::string&, const std::string&) {
    notBuiltYet("Single sign-on");
}

}  // namespace brenvik
