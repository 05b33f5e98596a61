// The local plain-HTTP listener that waits for the sign-on page's callback.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace brenvik {

struct CallbackRequest {
    std::string method;
    std::string query;        // the raw query text after "?", not decoded
    std::string contentType;  // the "Content-Type" header, as sent
    std::string body;

    // Who asks, and how: for the caller's admission check.
    long peerUid = -1;                        // owner of the client's socket; -1 when unknown
    std::string localHost;                    // the address it came to: "127.0.0.1" or "[::1]"
    int localPort = 0;                        // and its port
    std::optional<std::string> host;          // the "Host" field, when sent
    std::optional<std::string> secFetchMode;  // the "Sec-Fetch-Mode" field, when sent
};

// Sends the answer page to the browser; only the first call writes. When it
// returns, the whole page has been handed to the system for sending.
using PageWriter = std::function<void(std::string_view html)>;

// Runs the callback; it is not expected to return (it ends the run).
using CallbackHandler = void (*)(const CallbackRequest& request, const PageWriter& page);

// Decides whether a request may be served at all; a refused one gets 403 and
// changes nothing. Called for every connection first with only its socket's
// owner and address known (method empty), then with the whole request before
// its path is looked at.
using CallbackGate = bool (*)(const CallbackRequest& request);

// Opens TCP `port` on 127.0.0.1 and, where the machine has IPv6 loopback, on
// ::1, without SO_REUSEPORT, so a port that another program holds is never
// shared. Fails when either cannot be opened.
Result<> openCallbackListener(int port);

// Serves the opened listener, each connection on a thread of its own. A request
// the gate refuses gets 403. Then the path "/" for every method goes to
// `handler`, the first request only; while it runs, later ones get 503. Any
// other path gets 404, a path in unclean form a 301 to its clean form. Forms of
// up to 64 KiB (query or body) are read; larger ones get 414 or 413. Returns
// only when the listener fails, with the error text.
std::string serveCallbackListener(CallbackGate gate, CallbackHandler handler);

}  // namespace brenvik
