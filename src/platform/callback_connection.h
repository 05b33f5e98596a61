// Serving one accepted connection of the callback listener.
#pragma once

#include <string>
#include <string_view>

#include "platform/callback_listener.h"

namespace brenvik {

// Serves connection `fd` as serveCallbackListener describes and closes it: the gate
// first, then the request read, then the path routed to `handler`, 403, 404, 301 or 503.
void serveCallbackConnection(int fd, CallbackGate gate, CallbackHandler handler);

// Whether a connection has taken the callback; its handler ends the run.
bool callbackBeingHandled();

// The clean form of a URL path: "." and ".." resolved, repeated slashes
// joined, a leading slash added; a trailing slash stays.
std::string cleanPath(std::string_view path);

}  // namespace brenvik
