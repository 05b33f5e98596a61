/*
 * Logs a dump of a VICI message, built only when debugging is enabled.
 */
#include "cli/debug_vici.h"

#include "cli/log.h"
#include "cli/report.h"

namespace brenvik {

void echoDebugViciMessage(const ViciMessage& message) {
    if (debugEnabled()) {
        logEntry(dumpViciMessage(message));
    }
}

}  // namespace brenvik
