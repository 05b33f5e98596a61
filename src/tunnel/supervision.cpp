#include "tunnel/supervision.h"

#include "cli/placeholder.h"

namespace brenvik {

void checkCharonProc() {
    notBuiltYet("connect");
}

}  // namespace brenvik
