// HTTPS requests to the account service over libcurl: one new handle per request.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace brenvik {

struct HttpRequest {
    std::string method;  // "GET" or "POST"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent exactly, in order
    std::string body;                                          // sent only for POST
};

enum class HttpFailure {
    None,
    CannotForm,  // malformed URL, or a header value holding CR, LF or NUL
    SendFailed,  // no answer: connection, TLS or request failure
    ReadFailed,  // an answer began but its body could not be read whole
};

struct HttpResponse {
    HttpFailure failure = HttpFailure::None;
    std::string error;            // the transport's error text when failure != None
    bool nameUnresolved = false;  // SendFailed because the host's name did not resolve
    long status = 0;              // HTTP status code
    std::string body;
};

// Checks a request the way the sender would; a failure when it cannot be formed.
Result<> checkRequestForm(const HttpRequest& request);

// `text` with every byte but ASCII letters, digits and those in `keep` written as %XX.
std::string percentEncode(std::string_view text, std::string_view keep);

// Whether libcurl's TLS library, as curl_version_info names it ("OpenSSL/3.0.15"),
// is the OpenSSL 3 whose context the system trust store is set into.
bool curlTlsIsOpenSsl3(std::string_view sslVersion);

// Sends the request with the system trust store, a 30 s connect time-out and
// no overall time-out, and reads the whole body. A libcurl whose TLS library is
// not OpenSSL 3, or that does not take the trust store, sends nothing: SendFailed.
HttpResponse httpSend(const HttpRequest& request);

}  // namespace brenvik
