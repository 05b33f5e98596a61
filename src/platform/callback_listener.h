// The local plain-HTTP listener that waits for the sign-on page's callback.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace brenvik {

struct CallbackRequest {
    std::string method;
    std::string query;        // the raw query text after "?", not decoded
    std::string contentType;  // the "Content-Type" header, as sent
    std::string body;
};

// Sends the answer page to the browser; only the first call writes. When it
// returns, the whole page has been handed to the system for sending.
using PageWriter = std::function<void(std::string_view html)>;

// Runs the callback; it is not expected to return (it ends the run).
using CallbackHandler = void (*)(const CallbackRequest& request, const PageWriter& page);

// The clean form of a URL path: "." and ".." resolved, repeated slashes
// joined, a leading slash added; a trailing slash stays.
std::string cleanPath(std::string_view path);

// Opens TCP `port` on 127.0.0.1 and, where the machine has IPv6 loopback, on
// ::1, without SO_REUSEPORT, so a port that another program holds is never
// shared. Returns the error text when the port cannot be opened.
std::string openCallbackListener(int port);

// Serves the opened listener: the path "/" for every method goes to `handler`
// on the connection's worker, the first request only; while it runs, later
// ones get 503. Any other path gets 404, a path in unclean form a 301 to its
// clean form. Returns only when the listener fails, with the error text.
std::string serveCallbackListener(CallbackHandler handler);

}  // namespace brenvik
