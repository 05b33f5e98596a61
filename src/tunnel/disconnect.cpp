#include "tunnel/disconnect.h"

#include "cli/placeholder.h"

namespace brenvik {

void bvkDisconnect() {
    notBuiltYet("disconnect");
}

}  // namespace brenvik
