/*
 * Passes daemon messages to the log, formatting them only when debugEnabled says so.
 */
#include "run/debug_vici.h"

#include "run/log.h"
#include "run/report.h"

namespace brenvik {

void echoDebugViciMessage(const ViciMessage& message) {
    if (debugEnabled()) {
        logEntry(dumpViciMessage(message));
    }
}

}  // namespace brenvik
