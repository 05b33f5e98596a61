// The debug writer for daemon messages.
#pragma once

#include "platform/vici_message.h"

namespace brenvik {

// With the debug switch on, logs the message as one line (dumpViciMessage);
// does nothing otherwise.
void echoDebugViciMessage(const ViciMessage& message);

}  // namespace brenvik
