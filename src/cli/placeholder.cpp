/*
 * Reports that the named part is not built, then requests exit status 1.
 */
#include "cli/placeholder.h"

#include <string>

#include "cli/console.h"
#include "cli/report.h"

namespace brenvik {

void notBuiltYet(std::string_view what) {
    writeOut(std::string(what) + " is not built yet.\n");
    endRun(1);
}

}  // namespace brenvik
