/*
 * Checks that answerPage escapes the text it puts in the result paragraph, names UTF-8 as the
 * charset and starts with the doctype.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/answer_page.h"

namespace brenvik {
namespace {

TEST(AnswerPage, TextIsEscapedInTheResultParagraph) {
    std::string page = answerPage("a <b> & \"c\"");
    EXPECT_NE(page.find("<p id=\"brenvik-result\">a &lt;b&gt; &amp; &quot;c&quot;</p>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("charset=\"utf-8\""), std::string::npos);
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
}

}  // namespace
}  // namespace brenvik
