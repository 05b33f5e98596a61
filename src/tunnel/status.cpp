#include "tunnel/status.h"

#include "cli/placeholder.h"

namespace brenvik {

void bvkCheckStatus() {
    notBuiltYet("status");
}

}  // namespace brenvik
