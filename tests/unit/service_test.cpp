#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "account/service.h"

namespace brenvik {
namespace {

TEST(ServiceAnswer, OnlyAnObjectIsAnAnswer) {
    auto answer = parseServiceAnswer(" \r\n{\"status\":200,\"message\":\"ok\",\"n\":1.5}\n");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ((*answer)["status"], 200);
    EXPECT_EQ((*answer)["message"], "ok");
    EXPECT_EQ((*answer)["n"], 1.5);
    ASSERT_TRUE(parseServiceAnswer("{}").ok());

    const char* rejected[] = {
        "[1,2,3]",
        "[{\"status\":200}]",
        "200",
        "\"ok\"",
        "null",
        "true",
        "",
        "   \n",
        "<html><head><title>502 Bad Gateway</title></head><body></body></html>",
        "<<not json>>",
        "{\"status\":200",
        "{\"status\":200} {\"status\":200}",
        "{\"status\":200,}",
    };
    for (const char* body : rejected) {
        auto refused = parseServiceAnswer(body);
        ASSERT_FALSE(refused.ok()) << body;
        EXPECT_NE(refused.error(), "") << body;
    }
}

// An unreadable answer is described by its length and where reading stopped: its bytes may
// be an access token or a bundle password.
TEST(ServiceAnswer, UnreadableAnswerIsDescribedWithoutItsBytes) {
    const std::string secret = "tok-7f3a9c";
    const struct {
        std::string body;
        std::string error;
    } cases[] = {
        {"{\"accessToken\":\"" + secret + "\"",
         "the answer is not JSON: 27 bytes, unreadable from offset 27"},
        {"{\"accessToken\":\"" + secret + "\"}x",
         "the answer is not JSON: 29 bytes, unreadable from offset 28"},
        // a bare word is read as far as the literal it might be ("true")
        {"{\"accessToken\":" + secret + "}",
         "the answer is not JSON: 26 bytes, unreadable from offset 16"},
        {"{\"pfxPassword\":\"" + secret + "\n\"}",
         "the answer is not JSON: 29 bytes, unreadable from offset 26"},
        {secret, "the answer is not JSON: 10 bytes, unreadable from offset 1"},
        // The re-indenter takes a lone surrogate escape; the parser does not.
        {"{\"accessToken\":\"" + secret + "\\ud800\"}",
         "the answer is not JSON: 34 bytes, re-indented unreadable at byte 37"},
    };
    for (const auto& c : cases) {
        auto answer = parseServiceAnswer(c.body);
        ASSERT_FALSE(answer.ok()) << c.body;
        EXPECT_EQ(answer.error(), c.error) << c.body;
        EXPECT_EQ(answer.error().find("7f3a9c"), std::string::npos) << answer.error();
    }
}

// Each sequence that is not valid UTF-8 is read as U+FFFD; the answer is not refused for it.
TEST(ServiceAnswer, InvalidUtf8IsReadAsReplacementCharacters) {
    const struct {
        std::string text;  // inside the JSON string
        std::string read;
    } cases[] = {
        {"Z\xfcrich", "Z\uFFFDrich"},            // Latin-1
        {"\xe2\x82", "\uFFFD"},                  // cut sequence at the end
        {"\xe2\x82x", "\uFFFDx"},                // cut sequence, then ASCII
        {"\xc0\xaf", "\uFFFD\uFFFD"},            // overlong
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"\x9b[2J", "\uFFFD[2J"},                // raw C1 byte
        {"Z\xc3\xbcrich", "Z\xc3\xbcrich"},      // valid text stays as it is
    };
    for (const auto& c : cases) {
        auto answer = parseServiceAnswer("{\"status\":401,\"message\":\"" + c.text + "\"}");
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ((*answer)["status"], 401);
        EXPECT_EQ((*answer)["message"].get<std::string>(), c.read) << c.text;
    }
}

}  // namespace
}  // namespace brenvik
