#include <gtest/gtest.h>

#include "platform/https.h"

namespace brenvik {
namespace {

TEST(Https, RequestsThatCannotBeFormed) {
    struct Case {
        std::string url;
        std::string headerValue;
        bool formed;
    } cases[] = {
        {"https://api.brenvik.example/api/user/v2/user/login/", "application/json", true},
        {"https://api.brenvik.example/x", "", true},
        {"https://api.brenvik.example/x", "token with spaces", true},
        {"https://api.brenvik.example/x", "tok\r\nX-Injected: 1", false},
        {"https://api.brenvik.example/x", "tok\nX-Injected: 1", false},
        {"https://api.brenvik.example/x", std::string("tok\0x", 5), false},
        {"https://exa mple.com/", "v", false},
        {"", "v", false},
    };
    for (const Case& c : cases) {
        HttpRequest request{"GET", c.url, {{"authorization", c.headerValue}}, ""};
        EXPECT_EQ(requestFormError(request).empty(), c.formed) << c.url << " / " << c.headerValue;
    }
}

TEST(Https, UnformedRequestIsNeverSent) {
    HttpRequest request{"POST", "https://api.brenvik.example/x", {{"clientId", "a\rb"}}, "{}"};
    HttpResponse response = httpSend(request);
    EXPECT_EQ(response.failure, HttpFailure::CannotForm);
    EXPECT_EQ(response.status, 0);
}

}  // namespace
}  // namespace brenvik
