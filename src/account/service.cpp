#include "account/service.h"

#include <cmath>
#include <limits>

#include "account/prettyprint.h"
#include "run/report.h"
#include "run/settings.h"
#include "run/state.h"

namespace brenvik {

std::string compactJson(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string serviceUrl(std::string_view path) {
    return std::string(baseDomain) + std::string(path);
}

HttpRequest serviceRequest(std::string_view method, std::string_view path, std::string body,
                           std::string_view tokenHeader, std::string_view token) {
    HttpRequest request;
    request.method = method;
    request.url = serviceUrl(path);
    request.body = std::move(body);
    if (tokenHeader.empty()) {
        request.headers.emplace_back("Content-Type", "application/json");
    } else {
        request.headers.emplace_back("clientId", clientId);
        request.headers.emplace_back("Content-Type", "application/json");
        request.headers.emplace_back(std::string(tokenHeader), std::string(token));
    }
    return request;
}

std::optional<nlohmann::json> parseServiceAnswer(std::string_view body, std::string* error) {
    std::string pretty = prettyprint(body);
    nlohmann::json answer = nlohmann::json::parse(pretty, nullptr, false);
    if (answer.is_discarded()) {
        *error = "the answer is not JSON: " + std::string(body.substr(0, 200));
        return std::nullopt;
    }
    if (!answer.is_object()) {
        *error = std::string("the answer is JSON but not an object: ") + answer.type_name();
        return std::nullopt;
    }
    return answer;
}

long truncateNumber(double value) {
    constexpr double lo = static_cast<double>(std::numeric_limits<long>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<long>::max());
    if (std::isnan(value))
        return 0;
    if (value <= lo)
        return std::numeric_limits<long>::min();
    if (value >= hi)
        return std::numeric_limits<long>::max();
    return static_cast<long>(value);
}

namespace {

[[noreturn]] void failAnswer(const ServiceCall& call, const std::string& why) {
    echoDebugError("- %s", why);
    echoFail(call.badAnswer, call.message);
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string requireText(const nlohmann::json& object, std::string_view key,
                        const ServiceCall& call) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr || !value->is_string()) {
        failAnswer(call, "the answer has no text \"" + std::string(key) + "\"");
    }
    return value->get<std::string>();
}

double requireNumber(const nlohmann::json& object, std::string_view key, const ServiceCall& call) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr || !value->is_number()) {
        failAnswer(call, "the answer has no number \"" + std::string(key) + "\"");
    }
    return value->get<double>();
}

bool requireBool(const nlohmann::json& object, std::string_view key, const ServiceCall& call) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr || !value->is_boolean()) {
        failAnswer(call, "the answer has no boolean \"" + std::string(key) + "\"");
    }
    return value->get<bool>();
}

HttpResponse sendRequest(const HttpRequest& request, const ServiceCall& call) {
    HttpResponse response = httpSend(request);
    switch (response.failure) {
        case HttpFailure::None:
            return response;
        case HttpFailure::CannotForm:
            echoDebugError("- %s", response.error);
            echoFail(call.cannotForm, call.message);
        case HttpFailure::SendFailed:
            echoDebugError("- %s", response.error);
            echoFail(call.sendFailed, call.message);
        case HttpFailure::ReadFailed:
            break;
    }
    echoDebugError("- %s", response.error);
    echoFail(call.readFailed, call.message);
}

nlohmann::json callService(const HttpRequest& request, const ServiceCall& call) {
    HttpResponse response = sendRequest(request, call);
    std::string why;
    std::optional<nlohmann::json> answer = parseServiceAnswer(response.body, &why);
    if (!answer) {
        failAnswer(call, why);
    }
    if (!call.badStatus.empty()) {
        double status = requireNumber(*answer, "status", call);
        if (status != 200.0) {
            const nlohmann::json* message = member(*answer, "message");
            std::string text = message && message->is_string() ? message->get<std::string>() : "";
            echoDebugApiOutput(call.statusFormat, truncateNumber(status), text);
            echoFail(call.badStatus, call.message);
        }
    }
    return *answer;
}

}  // namespace brenvik
