// Debug writer for the connection record loaded into the daemon.
#pragma once

#include <string_view>

#include "tunnel/records.h"

namespace brenvik {

// With the debug switch on: the format with the record's readable form in its placeholder.
void echoDebugConnectionMessage(std::string_view message, const connection& conMessage);

}  // namespace brenvik
