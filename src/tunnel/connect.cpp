#include "tunnel/connect.h"

#include "cli/placeholder.h"

namespace brenvik {

void bvkConnect(const std::string&, const std::string&) {
    notBuiltYet("connect");
}

}  // namespace brenvik
