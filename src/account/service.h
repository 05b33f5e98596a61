// What every call to the account service shares: URL, headers, answer envelope.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/https.h"
#include "platform/result.h"
#include "run/failures.h"

namespace brenvik {

// Compact JSON text (no white space), invalid UTF-8 replaced.
std::string compactJson(const nlohmann::ordered_json& value);

// baseDomain followed by the endpoint path.
std::string serviceUrl(std::string_view path);

// POST with a JSON body or GET without one; "Content-Type" always, then the
// client ID and the token under `tokenHeader` when that is not empty.
HttpRequest serviceRequest(std::string_view method, std::string_view path, std::string body,
                           std::string_view tokenHeader = "", std::string_view token = "");

// The answer re-indented and parsed; only a JSON object is an answer.
Result<nlohmann::json> parseServiceAnswer(std::string_view body);

// The failures one caller reports, named at the call site:
//   ServiceCall call{.cannotForm = kXNotFormed, .sendFailed = kXNotSent, ...};
struct ServiceCall {
    FailureCode cannotForm;   // request cannot be formed
    FailureCode sendFailed;   // sending fails
    FailureCode readFailed;   // body cannot be read
    FailureCode badStatus{};  // envelope "status" other than 200; no code: not checked
    FailureCode badAnswer{};  // not a JSON object, or a field missing or mistyped (callService)
    std::string_view statusFormat = "- %d response - %s";
};

// Sends the request; a request that cannot be formed or sent, or whose body
// cannot be read, ends the run with the caller's code after a debug line.
HttpResponse sendRequest(const HttpRequest& request, const ServiceCall& call);

// Sends the request and reads the answer object; every failure ends the run
// through echoFail with the caller's code, after a debug line with the reason.
nlohmann::json callService(const HttpRequest& request, const ServiceCall& call);

// The member as a text, or the failure `badAnswer`.
std::string requireText(const nlohmann::json& object, std::string_view key,
                        const FailureCode& badAnswer);
// The member as a number, or the failure `badAnswer`.
double requireNumber(const nlohmann::json& object, std::string_view key,
                     const FailureCode& badAnswer);
// The member as a boolean, or the failure `badAnswer`.
bool requireBool(const nlohmann::json& object, std::string_view key, const FailureCode& badAnswer);

// A JSON number truncated toward zero, kept within the range of long.
long truncateNumber(double value);

}  // namespace brenvik
