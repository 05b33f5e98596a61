/*
 * Covers the account profile: checking an email address, writing the two-field record as JSON text
 * and reading such text back into it. The address check is tried on chosen examples and then
 * against a regular expression on generated texts. PortalName is stored under the key orgName and
 * UserName under userName. The reading tests start from a filled record where they need to show
 * which names were kept.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "account/profile.h"

namespace brenvik {
namespace {

TEST(Profile, EmailTable) {
    const std::string at = "@acme.test";  // 10 bytes
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"alice@acme.test", true},
        {"a.b_c%d+e-f9@mail-1.acme.io", true},
        {"a@b.co", true},
        {"a@b.info", true},
        {"a@b..co", true},
        {"a@b.co.uk", true},
        {"a@.co", false},
        {"a@b.c.d", false},
        {"a@b@c.co", false},
        {"@b.co", false},
        {std::string(244, 'a') + at, true},   // 254 bytes
        {std::string(245, 'a') + at, false},  // 255 bytes
        {"Alice@acme.test", false},
        {"alice@ACME.test", false},
        {"alice@acme.TEST", false},
        {"alice.acme.test", false},
        {"alice@acme", false},
        {"a@b.c", false},
        {"alice@acme.museum", false},
        {"alice@acme.t3st", false},
        {"alice@acme.test\n", false},
        {" alice@acme.test", false},
        {"al ice@acme.test", false},
        {"alice@@acme.test", false},
        {"\xc3\xa5lice@acme.test", false},
        {"a@", false},
        {"ab", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isEmailValid(c.name), c.valid)
            << "\"" << c.name << "\" (" << c.name.size() << " bytes)";
    }
}

// The direct matcher against the pattern it stands for, over every short text of the characters
// that decide the shape.
TEST(Profile, EmailShapeAgreesWithPattern) {
    const std::regex pattern(R"(^[a-z0-9._%+\-]+@[a-z0-9.\-]+\.[a-z]{2,4}$)");
    const std::string alphabet = "a1.@-%A ";
    std::string text;
    std::size_t checked = 0;
    // Builds the texts depth first in one shared buffer, where a pop undoes the push before the
    // next character is tried. The lambda takes itself as an argument because it cannot name
    // itself, and returns void because ASSERT_EQ needs that.
    auto walk = [&](auto& self, std::size_t length) -> void {
        if (text.size() == length) {
            bool expected = text.size() >= 3 && std::regex_match(text, pattern);
            ASSERT_EQ(isEmailValid(text), expected) << "\"" << text << "\"";
            ++checked;
            return;
        }
        for (char c : alphabet) {
            text.push_back(c);
            self(self, length);
            text.pop_back();
        }
    };
    for (std::size_t length = 0; length <= 6; ++length) {
        walk(walk, length);
    }
    // Eight characters give 8^6 = 262144 texts of length 6 and 37449 shorter ones, 299593 in all.
    // A failed comparison returns before it is counted, and a walk that ended early would fall
    // below the bound.
    EXPECT_GT(checked, 262144u);
}

TEST(Profile, FileTextByteForByte) {
    struct Case {
        userConf conf;
        std::string text;
    } cases[] = {
        {{"acme", "alice@acme.test"},
         "{\n  \"orgName\": \"acme\",\n  \"userName\": \"alice@acme.test\"\n}"},
        {{"", ""}, "{\n  \"orgName\": \"\",\n  \"userName\": \"\"\n}"},
        {{"R&D <HQ>", "a&b@x.io"},
         "{\n  \"orgName\": \"R\\u0026D \\u003cHQ\\u003e\",\n"
         "  \"userName\": \"a\\u0026b@x.io\"\n}"},
        {{"say \"hi\"\\", "tab\there"},
         "{\n  \"orgName\": \"say \\\"hi\\\"\\\\\",\n  \"userName\": \"tab\\there\"\n}"},
        {{"line\nend\x01", "u"},
         "{\n  \"orgName\": \"line\\nend\\u0001\",\n  \"userName\": \"u\"\n}"},
        // Characters that are JSON syntax outside a string stay inside it.
        {{"a,b{c}:[d]", "x"}, "{\n  \"orgName\": \"a,b{c}:[d]\",\n  \"userName\": \"x\"\n}"},
        {{"Br\xc3\xb8nd \xe2\x80\x99", "u"},
         "{\n  \"orgName\": \"Br\xc3\xb8nd \xe2\x80\x99\",\n  \"userName\": \"u\"\n}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(profileText(c.conf), c.text) << c.conf.PortalName;
    }
}

TEST(Profile, FileTextReadsBack) {
    userConf written{"R&D <\"HQ\">\\", "a&b@x.io"};
    userConf read;
    Result<> applied = applyProfileText(profileText(written), &read);
    EXPECT_TRUE(applied.ok()) << applied.error();
    EXPECT_EQ(read.PortalName, written.PortalName);
    EXPECT_EQ(read.UserName, written.UserName);
}

TEST(Profile, ApplyTextKeyRules) {
    struct Case {
        const char* text;
        const char* portal;
        const char* user;
    } cases[] = {
        {R"({"orgName":"acme","userName":"a@b.io"})", "acme", "a@b.io"},
        {R"({"userName":"a@b.io","orgName":"acme"})", "acme", "a@b.io"},
        {R"({"ORGNAME":"acme","UserName":"a@b.io"})", "acme", "a@b.io"},
        {"\n\t{ \"orgname\" :\n\"acme\" ,\"USERNAME\":\"a@b.io\" }\n", "acme", "a@b.io"},
        {R"({"x":1,"orgName":"acme","y":{"userName":"nested"},"z":[],"userName":"a@b.io"})", "acme",
         "a@b.io"},
        {R"({"orgName":"acme"})", "acme", "old-user"},
        {R"({"userName":"a@b.io"})", "old-org", "a@b.io"},
        {R"({"orgName":null,"userName":"a@b.io"})", "old-org", "a@b.io"},
        {R"({"org_name":"acme","user":"a@b.io"})", "old-org", "old-user"},
        {"{}", "old-org", "old-user"},
        {R"({"orgName":"R\u0026D","userName":"\u0061@b.io"})", "R&D", "a@b.io"},
    };
    for (const Case& c : cases) {
        userConf conf{"old-org", "old-user"};
        Result<> applied = applyProfileText(c.text, &conf);
        EXPECT_TRUE(applied.ok()) << c.text << ": " << applied.error();
        EXPECT_EQ(conf.PortalName, c.portal) << c.text;
        EXPECT_EQ(conf.UserName, c.user) << c.text;
    }
}

// A failed result does not mean an untouched record here: the other field is still applied, even
// when it comes after the bad one, as orgName does after the array in userName.
TEST(Profile, ApplyTextValueOfAnotherKindLeavesThatFieldOnly) {
    struct Case {
        const char* text;
        const char* portal;
        const char* user;
    } cases[] = {
        {R"({"orgName":5,"userName":"a@b.io"})", "old-org", "a@b.io"},
        {R"({"orgName":"acme","userName":true})", "acme", "old-user"},
        {R"({"userName":["a@b.io"],"orgName":"acme"})", "acme", "old-user"},
        {R"({"orgName":{"name":"acme"},"userName":"a@b.io"})", "old-org", "a@b.io"},
        {R"({"orgName":1.5,"userName":-2})", "old-org", "old-user"},
    };
    for (const Case& c : cases) {
        userConf conf{"old-org", "old-user"};
        Result<> applied = applyProfileText(c.text, &conf);
        ASSERT_FALSE(applied.ok()) << c.text;
        EXPECT_NE(applied.error(), "") << c.text;
        EXPECT_EQ(conf.PortalName, c.portal) << c.text;
        EXPECT_EQ(conf.UserName, c.user) << c.text;
    }
}

// The text is refused with a reason, and the record keeps what it held.
void expectRefusedAndKept(const char* text) {
    userConf conf{"old-org", "old-user"};
    Result<> applied = applyProfileText(text, &conf);
    // ASSERT_FALSE leaves only this helper, so the caller's loop still goes on to its next text.
    ASSERT_FALSE(applied.ok()) << text;
    EXPECT_NE(applied.error(), "") << text;
    EXPECT_EQ(conf.PortalName, "old-org") << text;
    EXPECT_EQ(conf.UserName, "old-user") << text;
}

// Syntax is judged before anything is stored: the text that lacks only its closing brace holds
// both names in full, yet neither is applied.
TEST(Profile, ApplyTextThatIsNotJsonChangesNothing) {
    const char* texts[] = {
        "",
        "not json",
        R"({"orgName":"acme","userName":"a@b.io")",
        R"({"orgName":"acme","userName":"a@b.io"} trailing)",
        R"({"orgName":"acme",})",
        R"({'orgName':'acme'})",
        "{\"orgName\":\"ac\nme\"}",
    };
    for (const char* text : texts) {
        expectRefusedAndKept(text);
    }
}

// A profile that is JSON but no object cannot be decoded into the record: the
// run must say so rather than go on silently with empty names.
TEST(Profile, ApplyTextThatIsNotAnObjectIsReported) {
    const char* texts[] = {"[]", R"(["acme","a@b.io"])", R"("acme")", "5", "true"};
    for (const char* text : texts) {
        expectRefusedAndKept(text);
    }
}

}  // namespace
}  // namespace brenvik
