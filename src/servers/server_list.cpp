#include "servers/server_list.h"

#include "cli/placeholder.h"

namespace brenvik {

void bvkServerList(const std::string&) {
    notBuiltYet("list");
}

}  // namespace brenvik
