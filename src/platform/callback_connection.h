// Serving one accepted connection of the callback listener.
#pragma once

#include <string>
#include <string_view>

#include "platform/callback_listener.h"

namespace brenvik {

// Who is at the other end of accepted connection `fd`: the owner of the client's socket
// (-1 when unknown) and the address and port it came to; the request's fields are empty.
CallbackRequest connectionPeer(int fd);

// Serves connection `fd`, whose peer (`callback`, as connectionPeer found it) the gate
// has let in, as serveCallbackListener describes and closes it: the request read, the gate
// asked again with the whole request, then the path routed to `handler`, 403, 404, 301
// or 503.
void serveCallbackConnection(int fd, CallbackRequest callback, CallbackGate gate,
                             CallbackHandler handler);

// Whether a connection has taken the callback; its handler ends the run.
bool callbackBeingHandled();

// The clean form of a URL path: "." and ".." resolved, repeated slashes
// joined, a leading slash added; a trailing slash stays.
std::string cleanPath(std::string_view path);

}  // namespace brenvik
