/*
 * Prints the notice first, because endRun leaves the process without returning.
 */
#include "run/placeholder.h"

#include <string>

#include "run/console.h"
#include "run/report.h"

namespace brenvik {

void notBuiltYet(std::string_view what) {
    writeOut(std::string(what) + " is not built yet.\n");
    endRun(1);
}

}  // namespace brenvik
