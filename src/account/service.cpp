/*
 * Builds requests for the account service, sends them and turns the answers into checked JSON
 * objects. callService is the full path: sendRequest deals with transport failures,
 * parseServiceAnswer decodes the body, and the envelope's "status" is compared with 200 if the
 * caller asked for that. Callers then pick out fields with the require functions. Failures on this
 * path end the run with a code from the caller's ServiceCall, so code after such a call can rely
 * on having a usable result.
 */
#include "account/service.h"

#include <cmath>
#include <limits>
#include <optional>

#include "account/prettyprint.h"
#include "run/report.h"
#include "run/settings.h"
#include "run/state.h"

namespace brenvik {

std::string compactJson(const nlohmann::ordered_json& value) {
    // Indent -1 puts everything on one line, and false leaves non-ASCII characters as UTF-8. The
    // replace handler matters because the default one throws on invalid UTF-8.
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
    // Without a token header the client ID header is left out too; loginApi, for one, sends the ID
    // in its body instead.
    if (tokenHeader.empty()) {
        request.headers.emplace_back("Content-Type", "application/json");
    } else {
        request.headers.emplace_back("clientId", clientId);
        request.headers.emplace_back("Content-Type", "application/json");
        request.headers.emplace_back(std::string(tokenHeader), std::string(token));
    }
    return request;
}

namespace {

// The text with each sequence that is not valid UTF-8 turned into U+FFFD, the way the
// JSON library writes such text out.
std::string replaceInvalidUtf8(const std::string& text) {
    // The round trip does the repair: dump writes U+FFFD for the bad bytes, and parsing the quoted
    // text gives back a plain string.
    const std::string quoted =
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(quoted).get<std::string>();
}

// The parsed text, or nothing with *errorAt set to the parser's (1-based) error position.
std::optional<nlohmann::json> parseJson(const std::string& text, std::size_t* errorAt) {
    // The parse_error handler has to come first, since the second one catches its base class. The
    // second covers errors without a position, such as the number 1e999, which is too large for a
    // double.
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        *errorAt = e.byte;
    } catch (const nlohmann::json::exception&) {
        *errorAt = 0;
    }
    return std::nullopt;
}

}  // namespace

// An answer may carry an access token or a bundle password, so an unreadable one is
// described by its length and where reading stopped, never by its bytes.
Result<nlohmann::json> parseServiceAnswer(std::string_view body) {
    std::size_t offset = 0;
    // This pass settles the grammar and the nesting limit, and its offset refers to the body as
    // received. The parser below sees the re-indented text, so its error position counts bytes of
    // that text instead.
    Result<std::string> pretty = prettyprint(body, &offset);
    if (!pretty.ok()) {
        return fail("the answer is not JSON: " + std::to_string(body.size()) +
                    " bytes, unreadable from offset " + std::to_string(offset));
    }
    std::size_t errorAt = 0;
    std::optional<nlohmann::json> answer = parseJson(*pretty, &errorAt);
    if (!answer) {
        // A text that is not valid UTF-8 is read with U+FFFD in place of each bad sequence.
        answer = parseJson(replaceInvalidUtf8(*pretty), &errorAt);
    }
    if (!answer) {
        return fail("the answer is not JSON: " + std::to_string(body.size()) +
                    " bytes, re-indented unreadable at byte " + std::to_string(errorAt));
    }
    if (!answer->is_object()) {
        return fail(std::string("the answer is JSON but not an object: ") + answer->type_name());
    }
    return std::move(*answer);
}

long truncateNumber(double value) {
    // With a 64-bit long, the maximum becomes 2^63 as a double, one more than long can hold. Hence
    // the comparison with >=: casting 2^63 itself would be undefined. Ordinary values just lose
    // their fraction, 404.9 giving 404 and -1.5 giving -1.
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

// Being [[noreturn]], it lets the require functions use their pointer right after the check
// without another branch.
[[noreturn]] void failAnswer(const FailureCode& badAnswer, const std::string& why) {
    echoFail(badAnswer, why);
}

// The pointer refers into `object` and is valid only while that lives unchanged. A member that is
// present but null gives a non-null pointer, so callers must test the type as well.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string requireText(const nlohmann::json& object, std::string_view key,
                        const FailureCode& badAnswer) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr || !value->is_string()) {
        failAnswer(badAnswer, "the answer has no text \"" + std::string(key) + "\"");
    }
    return value->get<std::string>();
}

double requireNumber(const nlohmann::json& object, std::string_view key,
                     const FailureCode& badAnswer) {
    const nlohmann::json* value = member(object, key);
    // Integers and fractions both pass and come back as double, but a quoted "200" is refused.
    if (value == nullptr || !value->is_number()) {
        failAnswer(badAnswer, "the answer has no number \"" + std::string(key) + "\"");
    }
    return value->get<double>();
}

bool requireBool(const nlohmann::json& object, std::string_view key, const FailureCode& badAnswer) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr || !value->is_boolean()) {
        failAnswer(badAnswer, "the answer has no boolean \"" + std::string(key) + "\"");
    }
    return value->get<bool>();
}

HttpResponse sendRequest(const HttpRequest& request, const ServiceCall& call) {
    HttpResponse response = httpSend(request);
    // The cases have no break after echoFail because it does not return. ReadFailed leaves the
    // switch for the last line, which gives the function an ending for any other value too.
    switch (response.failure) {
        case HttpFailure::None:
            return response;
        case HttpFailure::CannotForm:
            echoFail(call.cannotForm, response.error);
        case HttpFailure::SendFailed:
            // The hook is optional and may return an empty text, in which case the plain error is
            // reported below. When it has an explanation, that becomes the failure's text and the
            // original error moves to a debug line.
            if (response.nameUnresolved && whyNameUnresolved != nullptr) {
                if (std::string why = whyNameUnresolved(); !why.empty()) {
                    echoDebug("- " + response.error);
                    echoFailSaying(call.sendFailed, why);
                }
            }
            echoFail(call.sendFailed, response.error);
        case HttpFailure::ReadFailed:
            break;
    }
    echoFail(call.readFailed, response.error);
}

nlohmann::json callService(const HttpRequest& request, const ServiceCall& call) {
    HttpResponse response = sendRequest(request, call);
    Result<nlohmann::json> answer = parseServiceAnswer(response.body);
    if (!answer.ok()) {
        failAnswer(call.badAnswer, answer.error());
    }
    // An empty badStatus code means the caller wants no envelope check, so the object is returned
    // whatever its "status" says.
    if (!call.badStatus.code.empty()) {
        // A missing or non-numeric "status" counts as badAnswer, while a number other than 200 is
        // badStatus. For {"status":401} the debug line gets 401 and an empty message.
        double status = requireNumber(*answer, "status", call.badAnswer);
        if (status != 200.0) {
            const nlohmann::json* message = member(*answer, "message");
            std::string text = message && message->is_string() ? message->get<std::string>() : "";
            echoDebugApiOutput(call.statusFormat, truncateNumber(status), text);
            echoFail(call.badStatus);
        }
    }
    return *answer;
}

}  // namespace brenvik
