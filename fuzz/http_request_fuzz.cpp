// The sign-on listener's request parser: any bytes a local client sends never crash it,
// every refusal carries a status the listener answers with, and a whole request keeps
// within the limits and does not change when more bytes follow it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    brenvik::RequestParse parse = brenvik::parseHttpRequest(input);
    using State = brenvik::RequestParse::State;
    if (parse.state == State::Refused) {
        switch (parse.status) {
            case 400:
            case 411:
            case 413:
            case 414:
            case 431:
            case 505:
                break;
            default:
                std::abort();
        }
        if (parse.reason.empty() || brenvik::httpReason(parse.status) == "Error")
            std::abort();
        return 0;
    }
    if (parse.state == State::Incomplete)
        return 0;
    const brenvik::IncomingRequest& request = parse.request;
    if (!parse.headersComplete || request.path.empty() || request.path[0] != '/' ||
        request.query.size() > brenvik::httpMaxForm || request.body.size() > brenvik::httpMaxForm ||
        request.target.compare(0, request.path.size(), request.path) != 0)
        std::abort();
    std::string longer(input);
    longer += "GET / HTTP/1.1\r\n\r\n";
    brenvik::RequestParse again = brenvik::parseHttpRequest(longer);
    if (again.state != State::Complete || again.request.body != request.body ||
        again.request.target != request.target || again.request.headers != request.headers)
        std::abort();
    return 0;
}
