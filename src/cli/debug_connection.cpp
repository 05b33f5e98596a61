/*
 * Logs a message together with its described record, building that text only when debugging is
 * enabled.
 */
#include "cli/debug_connection.h"

#include "cli/log.h"
#include "cli/report.h"

namespace brenvik {

void echoDebugConnectionMessage(std::string_view message, const RecordFields& conMessage) {
    if (debugEnabled()) {
        logEntry(formatDebug(message, {describeRecord(conMessage)}));
    }
}

}  // namespace brenvik
