/*
 * Checks a message as a container and as text: replacing keys, typed lookup, and the two
 * renderings. dumpViciMessage gives one line about the top level, while describeViciMessage writes
 * out the whole tree. Expected strings are exact, so a change in spacing or order shows up here.
 */
#include <gtest/gtest.h>

#include "platform/vici_message.h"
#include "vici_fixtures.h"

namespace brenvik {
namespace {

TEST(ViciMessage, SettingAKeyAgainReplacesItInPlace) {
    ViciMessage message = texts({{"a", "1"}, {"b", "2"}, {"c", "3"}});
    // The new value is of another kind, yet b must stay between a and c.
    message.setList("b", {"x"});
    message.setText("a", "one");
    ASSERT_EQ(message.size(), 3u);
    EXPECT_EQ(message.entries()[0].name, "a");
    EXPECT_EQ(message.entries()[1].name, "b");
    EXPECT_EQ(message.entries()[2].name, "c");
    EXPECT_EQ(*message.text("a"), "one");
    // A getter of the wrong kind finds nothing.
    EXPECT_EQ(message.text("b"), nullptr);
    EXPECT_EQ(*message.list("b"), ViciList{"x"});
    EXPECT_EQ(message.section("b"), nullptr);
    EXPECT_EQ(message.find("missing"), nullptr);
    // The encoder follows entry order, so b goes out as a list between the two texts.
    EXPECT_EQ(*encodeViciMessage(message),
              bytes("03 01 'a 00 03 'one 04 01 'b 05 00 01 'x 06 03 01 'c 00 01 '3"));
}

// The line lists the keys, then the values. Sections are shortened to {...}, an empty name is
// shown as a pair of quotes, and a value with control characters or broken UTF-8 is replaced by
// its byte count.
TEST(ViciDump, OneReadableLine) {
    ViciMessage counters;
    counters.setSection("", {});
    ViciMessage certificate =
        texts({{"type", "X509"}, {"data", std::string("\x30\x82\x01\x00", 4)}});
    // The newline would break the single line, so this item appears as <3 bytes> while its
    // neighbour CA stays readable.
    certificate.setList("flags", {"CA", std::string("a\nb")});
    const struct {
        ViciMessage message;
        const char* line;
    } cases[] = {
        {{}, "keys=[]"},
        {workedExample(), "keys=[name s] name=brenvik s={...}"},
        {texts({{"success", "no"}, {"errmsg", "unload: connection 'brenvik' not found"}}),
         "keys=[success errmsg] success=no errmsg=unload: connection 'brenvik' not found"},
        {certificate, "keys=[type data flags] type=X509 data=<4 bytes> flags=[CA <3 bytes>]"},
        {counters, "keys=[\"\"] \"\"={...}"},
        {texts({{"remote-id", "b\xc3\xa9la"}, {"bad", "\xc3"}}),
         "keys=[remote-id bad] remote-id=b\xc3\xa9la bad=<1 bytes>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dumpViciMessage(c.message), c.line);
    }
}

// A message holding nothing but sections is written as map[...], as Children is; an empty one
// stays {}.
TEST(ViciDescribe, TheWholeTree) {
    ViciMessage children;
    children.setSection("a", texts({{"x", "1"}}));
    children.setSection("b", {});
    ViciMessage connection = texts({{"Name", "brenvik"}, {"ID", ""}});
    connection.setList("Vips", {"0.0.0.0", "::"});
    connection.setList("Empty", {});
    connection.setSection("Children", children);
    // One text beside the section is enough to bring back the braces.
    ViciMessage mixed;
    mixed.setSection("s", {});
    mixed.setText("t", "u");
    ViciMessage counters;
    counters.setSection("", texts({{"ike-init-in-req", "0"}}));
    const struct {
        const char* what;
        ViciMessage message;
        const char* text;
    } cases[] = {
        {"empty", {}, "{}"},
        {"worked example", workedExample(), "{name: brenvik, s: {l: [a bc]}}"},
        {"records, lists and a map", connection,
         "{Name: brenvik, ID: , Vips: [0.0.0.0 ::], Empty: [], "
         "Children: map[a:{x: 1} b:{}]}"},
        {"a section beside a text is no map", mixed, "{s: {}, t: u}"},
        {"a map at the top, an empty name", counters, "map[:{ike-init-in-req: 0}]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describeViciMessage(c.message), c.text) << c.what;
    }
}

}  // namespace
}  // namespace brenvik
