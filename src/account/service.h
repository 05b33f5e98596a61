// src/account/: the profile file, account service requests, sign-in and sign-on.
// Includes run/, platform/.
//
// What every call to the account service shares: URL, headers, answer envelope.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/https.h"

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
std::optional<nlohmann::json> parseServiceAnswer(std::string_view body, std::string* error);

// The failure codes and texts one caller reports.
struct ServiceCall {
    std::string_view cannotForm;  // request cannot be formed
    std::string_view sendFailed;  // sending fails
    std::string_view readFailed;  // body cannot be read
    std::string_view badStatus;   // envelope "status" other than 200; empty: not checked
    std::string_view badAnswer;   // not a JSON object, or a field missing or mistyped
    std::string_view message;     // the message shown with every code
    std::string_view statusFormat = "- %d response - %s";
};

// Sends the request; a request that cannot be formed or sent, or whose body
// cannot be read, ends the run with the caller's code after a debug line.
HttpResponse sendRequest(const HttpRequest& request, const ServiceCall& call);

// Sends the request and reads the answer object; every failure ends the run
// through echoFail with the caller's code, after a debug line with the reason.
nlohmann::json callService(const HttpRequest& request, const ServiceCall& call);

// The member as a text, or a failure with the caller's badAnswer code.
std::string requireText(const nlohmann::json& object, std::string_view key,
                        const ServiceCall& call);
// The member as a number, or a failure with the caller's badAnswer code.
double requireNumber(const nlohmann::json& object, std::string_view key, const ServiceCall& call);
// The member as a boolean, or a failure with the caller's badAnswer code.
bool requireBool(const nlohmann::json& object, std::string_view key, const ServiceCall& call);

// A JSON number truncated toward zero, kept within the range of long.
long truncateNumber(double value);

}  // namespace brenvik
