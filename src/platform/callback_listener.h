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
    std::optional<std::string> secFetchDest;  // the "Sec-Fetch-Dest" field, when sent
};

// Sends the answer page to the browser; only the first call writes. When it
// returns, the whole page has been handed to the system for sending.
using PageWriter = std::function<void(std::string_view html)>;

// Runs the callback; it is not expected to return (it ends the run).
using CallbackHandler = void (*)(const CallbackRequest& request, const PageWriter& page);

// Decides whether a request may be served at all. Called for every connection
// as soon as it is accepted, with only its socket's owner and address known
// (method empty): a refused connection is closed at once, unanswered. Then
// called again with the whole request before its path is looked at: a refused
// request gets 403. Either way it changes nothing.
using CallbackGate = bool (*)(const CallbackRequest& request);

// Opens TCP `port` on 127.0.0.1 and, where the machine has IPv6 loopback, on
// ::1, without SO_REUSEPORT, so a port that another program holds is never
// shared. Fails when either cannot be opened.
Result<> openCallbackListener(int port);

// Serves the opened listener: each connection the gate lets in on a thread of its
// own, up to a limit; one it refuses is closed unanswered before it takes a thread.
// A request the gate then refuses gets 403. The path "/" for every method goes to
// `handler`, the first request only; while it runs, later ones get 503. Any
// other path gets 404, a path in unclean form a 301 to its clean form. Forms of
// up to 64 KiB (query or body) are read; larger ones get 414 or 413. Returns
// only when the listener fails, with the error text.
std::string serveCallbackListener(CallbackGate gate, CallbackHandler handler);

}  // namespace brenvik
