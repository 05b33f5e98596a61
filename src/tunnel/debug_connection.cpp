/*
 * Writes a connection record to the debug log in its readable form, built only when debugging is
 * on.
 */
#include "tunnel/debug_connection.h"

#include "run/log.h"
#include "run/report.h"

namespace brenvik {

void echoDebugConnectionMessage(std::string_view message, const connection& conMessage) {
    if (debugEnabled()) {
        logEntry(formatDebug(message, {describeViciMessage(readableOf(conMessage))}));
    }
}

}  // namespace brenvik
