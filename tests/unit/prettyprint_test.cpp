/*
 * Checks a JSON re-indenter that lays out the structure afresh, two spaces a level, and copies
 * strings and numbers unchanged. Valid input mostly goes through a shared helper that unwraps the
 * result. Invalid input is passed to prettyprint directly, so the tests can look at the error, the
 * stop offset and the limit on nesting.
 */
#include <gtest/gtest.h>

#include <string>

#include "account/prettyprint.h"

namespace brenvik {
namespace {

// A failed parse is recorded and "" returned, so the test goes on without reading a missing value.
// EXPECT is used because ASSERT would need a function that returns void.
std::string reindented(std::string_view json) {
    Result<std::string> out = prettyprint(json);
    EXPECT_TRUE(out.ok()) << "input: " << json << ": " << out.error();
    return out.ok() ? *out : "";
}

TEST(Prettyprint, ProfileFormWithEscapesKept) {
    EXPECT_EQ(reindented(R"({"orgName":"a","userName":"b"})"),
              "{\n  \"orgName\": \"a\",\n  \"userName\": \"b\"\n}");
    EXPECT_EQ(reindented(R"({"orgName":"R\u0026D \u003cHQ\u003e","userName":"x\"y\\z@a.io"})"),
              "{\n  \"orgName\": \"R\\u0026D \\u003cHQ\\u003e\",\n"
              "  \"userName\": \"x\\\"y\\\\z@a.io\"\n}");
}

TEST(Prettyprint, NestingAndEmptyContainers) {
    EXPECT_EQ(reindented(R"({"a":[1,{"b":null}],"c":{}})"),
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    {\n"
              "      \"b\": null\n"
              "    }\n"
              "  ],\n"
              "  \"c\": {}\n"
              "}");
    // Blanks inside an empty container do not count as content, so it stays on one line.
    EXPECT_EQ(reindented("[ ]"), "[]");
    EXPECT_EQ(reindented(" {\n\t} "), "{}");
    EXPECT_EQ(reindented("[[],{},[[ ]]]"), "[\n  [],\n  {},\n  [\n    []\n  ]\n]");
}

TEST(Prettyprint, WhiteSpaceBetweenTokensDropped) {
    EXPECT_EQ(reindented(" \r\n\t{ \"k\" :\n true ,\"l\":[ false ] }\n\n"),
              "{\n  \"k\": true,\n  \"l\": [\n    false\n  ]\n}");
    EXPECT_EQ(reindented("  \"top\"  "), "\"top\"");
}

TEST(Prettyprint, TokensCopiedAsWritten) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        // Punctuation and blanks inside strings are text, not structure.
        {R"(["a, b: {c} [d]"])", "[\n  \"a, b: {c} [d]\"\n]"},
        {R"({"k:,{":"}]"})", "{\n  \"k:,{\": \"}]\"\n}"},
        {R"(["\"],[\"", "\\"])", "[\n  \"\\\"],[\\\"\",\n  \"\\\\\"\n]"},
        {R"(["\/\b\f\n\r\t\u00e9\uD83D\uDE00"])",
         "[\n  \"\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\"\n]"},
        {"[\"caf\xc3\xa9 \xff\"]", "[\n  \"caf\xc3\xa9 \xff\"\n]"},
        // Numbers keep their spelling.
        {"[1912.0,1e5,-0,0.5E-3,10,-1.25e+07]",
         "[\n  1912.0,\n  1e5,\n  -0,\n  0.5E-3,\n  10,\n  -1.25e+07\n]"},
        // Key order and duplicate keys kept.
        {R"({"z":1,"a":2,"z":3})", "{\n  \"z\": 1,\n  \"a\": 2,\n  \"z\": 3\n}"},
        {"0", "0"},
        {"null", "null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reindented(c.in), c.out) << "input: " << c.in;
    }
}

// The input must be one complete value under strict JSON rules, with nothing but white space after
// it. Raw control bytes such as a tab are refused inside strings, while the byte 0xff is copied
// through in the test above.
TEST(Prettyprint, InvalidInputGivesNothing) {
    const char* cases[] = {
        "",
        "   ",
        R"({"a":1,})",
        "[1,2,]",
        "[,1]",
        R"({"a":1}{"b":2})",
        "1 2",
        R"({"a":1} x)",
        R"(["unterminated)",
        R"(["bad \x escape"])",
        R"(["short \u12 escape"])",
        "[\"raw\ttab\"]",
        "[\"raw\nline\"]",
        "[\"unit\x1fseparator\"]",
        "01",
        "[-]",
        "[1.]",
        "[.5]",
        "[+1]",
        "[1e]",
        "[1e+]",
        "[0x10]",
        "hello",
        "[tru]",
        "[truex]",
        "[nul]",
        "[True]",
        R"({"a" 1})",
        R"({a:1})",
        R"({"a":})",
        R"({"a"})",
        "{1:2}",
        "[1}",
        R"({"a":1])",
        "[[1]",
        "[1]]",
        "}",
        "{",
        "[\"a\"\"b\"]",
        "'single'",
    };
    for (const char* in : cases) {
        Result<std::string> out = prettyprint(in);
        ASSERT_FALSE(out.ok()) << "input: " << in;
        EXPECT_NE(out.error(), "") << "input: " << in;
    }
}

// Offsets count from 0 to where no valid reading could go on: "[1," runs out at its end, 3; "nope"
// fails at the o, 1, since n could still begin null; "[1] x" fails at the x, 4.
TEST(Prettyprint, StopOffsetIsWhereReadingStopped) {
    struct Case {
        const char* in;
        std::size_t stop;
    } cases[] = {{"[1,", 3}, {"nope", 1}, {"[1] x", 4}};
    for (const Case& c : cases) {
        // 99 lies beyond the end of these inputs, so an offset that was not written shows up.
        std::size_t stop = 99;
        EXPECT_FALSE(prettyprint(c.in, &stop).ok()) << c.in;
        EXPECT_EQ(stop, c.stop) << c.in;
    }
    // Success must leave the caller's offset as it was, so it has a meaning only after a refusal.
    std::size_t untouched = 99;
    EXPECT_EQ(prettyprint("[1]", &untouched).value(), "[\n  1\n]");
    EXPECT_EQ(untouched, 99u);
}

TEST(Prettyprint, DeepNestingIsCappedNotFatal) {
    // With a cap of 3, for example, "[[[]]]" is accepted and its inner "[]" sits after 2 * (3 - 1)
    // = 4 spaces.
    const std::size_t cap = prettyprintMaxDepth;
    const std::string atCap = std::string(cap, '[') + std::string(cap, ']');
    const std::string out = reindented(atCap);
    // The innermost array is empty, so it stays "[]" on the deepest line.
    EXPECT_NE(out.find(std::string(2 * (cap - 1), ' ') + "[]\n"), std::string::npos);

    // One level more is refused although the brackets balance, so the refusal comes from the cap
    // and not from the syntax.
    Result<std::string> tooDeep =
        prettyprint(std::string(cap + 1, '[') + "1" + std::string(cap + 1, ']'));
    ASSERT_FALSE(tooDeep.ok());
    EXPECT_NE(tooDeep.error(), "");
    // Far deeper than any call stack would take.
    tooDeep = prettyprint(std::string(5'000'000, '['));
    ASSERT_FALSE(tooDeep.ok());
    EXPECT_NE(tooDeep.error(), "");
}

}  // namespace
}  // namespace brenvik
