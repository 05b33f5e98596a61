/*
 * Checks the byte form of daemon messages in both directions, against spelled-out golden bytes and
 * by encoding and decoding again. The ViciCodec tests take a bare message; the ViciPacket tests
 * take the layers around it, a packet with its type and name, and a segment that puts a length
 * header before the packet. The fixtures supply the input: bytes() turns readable notation into
 * raw bytes, texts() and workedExample() build message trees. An ASSERT stops a test before a
 * failed Result is dereferenced, so the rest of a table is skipped after such a failure.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/vici_message.h"
#include "vici_fixtures.h"

namespace brenvik {
namespace {

// In these bytes 03 opens a key-value pair, 01 and 02 bracket a section, 04 and 06 bracket a list,
// and 05 opens a list item. A name has a one-byte length, while a value or item has a two-byte
// length, high byte first: 04 'name is followed by 00 07 'brenvik. The end markers 02 and 06 stand
// alone.
TEST(ViciCodec, WorkedExampleGoldenBytes) {
    const std::string golden =
        bytes("03 04 'name 00 07 'brenvik 01 01 's 04 01 'l 05 00 01 'a 05 00 02 'bc 06 02");
    const Result<std::string> encoded = encodeViciMessage(workedExample());
    ASSERT_TRUE(encoded.ok()) << encoded.error();
    EXPECT_EQ(*encoded, golden);
    const Result<ViciMessage> decoded = decodeViciMessage(golden);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(*decoded, workedExample());
    // Guards the next check, which dereferences the result; section() gives null when it finds no
    // section of that name.
    ASSERT_NE(decoded->section("s"), nullptr);
    EXPECT_EQ(*decoded->section("s")->list("l"), (ViciList{"a", "bc"}));
}

TEST(ViciCodec, RoundTrips) {
    // The loop wraps the leaf from the inside out, so the last name is outermost: level2 { level1
    // { level0 { leaf = 1 } } }.
    ViciMessage deep = texts({{"leaf", "1"}});
    for (int i = 0; i < 3; ++i) {
        ViciMessage outer;
        outer.setSection("level" + std::to_string(i), deep);
        deep = outer;
    }
    ViciMessage counters;
    counters.setSection("", texts({{"ike-init-in-req", "0"}}));
    // Empty names, texts, lists, sections and list items are legal and carry meaning, so the codec
    // has to bring them back instead of dropping them.
    ViciMessage withEmpty;
    withEmpty.setSection("counters", counters);
    withEmpty.setText("", "");
    withEmpty.setList("empty", {});
    withEmpty.setSection("nothing", {});
    withEmpty.setList("blank-item", {"", "x"});
    // The explicit length keeps the zero bytes; built from the bare literal, the string would end
    // after the first two bytes.
    const std::string binary("\x30\x82\x00\x00\xff\x00\x01", 7);
    ViciMessage withBinary = texts({{"data", binary}});
    withBinary.setList("items", {binary, std::string(1, '\0')});
    // The largest sizes the length fields can express: 255 in the one byte for a name, 65535 in
    // the two bytes for a value.
    const ViciMessage atLimits = texts({{std::string(255, 'n'), std::string(65535, 'v')}});

    const struct {
        const char* what;
        ViciMessage message;
    } cases[] = {
        {"empty", {}},          {"worked example", workedExample()},
        {"nested", deep},       {"empty names, lists and sections", withEmpty},
        {"binary", withBinary}, {"name and value at their limits", atLimits},
    };
    for (const auto& c : cases) {
        const Result<std::string> encoded = encodeViciMessage(c.message);
        ASSERT_TRUE(encoded.ok()) << c.what << ": " << encoded.error();
        const Result<ViciMessage> decoded = decodeViciMessage(*encoded);
        ASSERT_TRUE(decoded.ok()) << c.what << ": " << decoded.error();
        EXPECT_EQ(*decoded, c.message) << c.what;
    }
    // The root has no framing of its own, so an empty message is zero bytes long, unlike an empty
    // section, which still has its start, name and end.
    EXPECT_TRUE(encodeViciMessage({})->empty());
}

// Key a arrives as 1, then b as 2, then a again as 3. The repeat is not an error: it overwrites
// the value and adds no second entry, leaving a = 3 and b = 2.
TEST(ViciCodec, RepeatedKeyOnTheWireKeepsFirstPlaceAndLastValue) {
    const Result<ViciMessage> decoded =
        decodeViciMessage(bytes("03 01 'a 00 01 '1 03 01 'b 00 01 '2 03 01 'a 00 01 '3"));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(*decoded, texts({{"a", "3"}, {"b", "2"}}));
}

TEST(ViciCodec, ALargeFrameKeepsOrderAndReplacesInPlace) {
    // Keys k0..k(n-1) first as texts; then every third again as a list, every
    // fifth as a section holding keys of the same names: each keeps its first
    // place and takes its last value, and a section's keys are its own.
    constexpr int n = 60000;
    auto name = [](int i) { return "k" + std::to_string(i); };
    // Writes the part that texts, lists and sections have in common: type byte, one-byte name
    // length, name. The cast would silently cut a length above 255; the names here have at most
    // six characters.
    auto put = [](std::string& out, std::uint8_t type, const std::string& key) {
        out += static_cast<char>(type);
        out += static_cast<char>(key.size());
        out += key;
    };
    // The first pass alone writes 648890 bytes, more than the 524288 a segment may announce. The
    // test therefore depends on decodeViciMessage not applying the segment limit to a bare
    // message.
    std::string frame;
    for (int i = 0; i < n; ++i) {
        put(frame, 3, name(i));
        // A value length of 1, high byte first. The count argument is needed because the literal
        // starts with a zero byte and would otherwise give an empty string.
        frame += std::string("\x00\x01", 2) + "t";
    }
    for (int i = 0; i < n; i += 3) {
        put(frame, 4, name(i));
        frame += std::string("\x05\x00\x01", 3) + "l" + "\x06";
    }
    for (int i = 0; i < n; i += 5) {
        put(frame, 1, name(i));
        // Within the section the first key is written twice, as s and later as v, with its
        // neighbour between them as u. The section must end up with two entries, v before u, and
        // the outer keys of the same names must not be touched by them.
        put(frame, 3, name(i));
        frame += std::string("\x00\x01", 2) + "s";
        put(frame, 3, name(i + 1));
        frame += std::string("\x00\x01", 2) + "u";
        put(frame, 3, name(i));
        frame += std::string("\x00\x01", 2) + "v";
        frame += "\x02";
    }
    const Result<ViciMessage> decoded = decodeViciMessage(frame);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    const std::vector<ViciEntry>& entries = decoded->entries();
    // The repeats must not have added entries. Stopping here on a mismatch also keeps the indexing
    // below within bounds.
    ASSERT_EQ(entries.size(), std::size_t{n});
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(entries[i].name, name(i));
        // Multiples of five are tested first because the section pass ran last. Key k15 was
        // written as a text, then a list, then a section, so the section is what remains.
        if (i % 5 == 0) {
            const auto* section = std::get_if<ViciMessage>(&entries[i].value);
            ASSERT_NE(section, nullptr) << i;
            ASSERT_EQ(section->size(), 2u) << i;
            EXPECT_EQ(section->entries()[0], (ViciEntry{name(i), std::string("v")})) << i;
            EXPECT_EQ(section->entries()[1], (ViciEntry{name(i + 1), std::string("u")})) << i;
        } else if (i % 3 == 0) {
            EXPECT_EQ(entries[i].value, ViciValue(ViciList{"l"})) << i;
        } else {
            EXPECT_EQ(entries[i].value, ViciValue(std::string("t"))) << i;
        }
    }
    // Compares two pointers, not two strings: the lookup by name must lead to the very value
    // stored in the last entry. Key k59999 is a multiple of neither 3 nor 5, so it is still a
    // text.
    EXPECT_EQ(decoded->text(name(n - 1)), std::get_if<std::string>(&entries.back().value));
}

TEST(ViciCodec, MalformedMessagesAreRejected) {
    // The frames fall into three groups: unknown types, lengths or names that run past the end,
    // and elements in a place where they are not allowed. A length is checked against what is
    // left, as in ff ff 'x, which announces 65535 bytes with one remaining.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"unknown element type 0", bytes("00")},
        {"unknown element type 7", bytes("07 01 'a")},
        {"name length missing", bytes("03")},
        {"name cut short", bytes("03 05 'abc")},
        {"value length missing", bytes("03 01 'a")},
        {"value length half there", bytes("03 01 'a 00")},
        {"value cut short", bytes("03 01 'a 00 05 'abc")},
        {"value length past the end", bytes("03 01 'a ff ff 'x")},
        {"list item at root", bytes("05 00 01 'a")},
        {"list end at root", bytes("06")},
        {"list item cut short", bytes("04 01 'l 05 00 02 'a")},
        {"key-value inside a list", bytes("04 01 'l 03 01 'a 00 01 'b 06")},
        {"section inside a list", bytes("04 01 'l 01 01 's 02 06")},
        {"list inside a list", bytes("04 01 'l 04 01 'm 06 06")},
        {"section end inside a list", bytes("01 01 's 04 01 'l 02")},
        {"unterminated list", bytes("04 01 'l 05 00 01 'a")},
        {"unterminated section", bytes("01 01 's 03 01 'a 00 01 'b")},
        {"section end at root", bytes("02")},
        {"one section end too many", bytes("01 01 's 02 02")},
        {"section name cut short", bytes("01 04 'ab")},
    };
    for (const auto& c : cases) {
        const Result<ViciMessage> decoded = decodeViciMessage(c.bytes);
        ASSERT_FALSE(decoded.ok()) << c.what;
        // A starts-with test: searching backwards from position 0 can match only at the very
        // start.
        EXPECT_EQ(decoded.error().rfind("vici: malformed message: ", 0), 0u) << decoded.error();
    }
}

TEST(ViciCodec, NestingDepthIsBounded) {
    // Builds nested sections with empty names, two bytes per start and one per end. Reusing the
    // empty name is harmless, since each section lies inside the previous one and replaces
    // nothing.
    const auto frame = [](std::size_t starts, std::size_t ends) {
        std::string out;
        for (std::size_t i = 0; i < starts; ++i) {
            out.append("\x01\x00", 2);
        }
        return out + std::string(ends, '\x02');
    };
    const std::size_t limit = kViciMaxDepth;
    EXPECT_TRUE(decodeViciMessage(frame(limit, limit)).ok());
    // Starts and ends still balance here, so depth is the one rule this frame breaks.
    const Result<ViciMessage> tooDeep = decodeViciMessage(frame(limit + 1, limit + 1));
    ASSERT_FALSE(tooDeep.ok());
    EXPECT_NE(tooDeep.error().find("nested too deep"), std::string::npos) << tooDeep.error();
    // A frame-sized pile of section starts is an error, not a stack overflow.
    EXPECT_FALSE(decodeViciMessage(frame(kViciSegmentMax / 2, 0)).ok());
}

// Sizes one past what the length fields hold, 256 for a name and 65536 for a value. Encoding must
// fail, since a truncated length would make the reader take the remaining bytes for further
// elements.
TEST(ViciCodec, OversizedNamesAndValuesCannotBeEncoded) {
    ViciMessage longValueInSection;
    longValueInSection.setSection("s", texts({{"v", std::string(65536, 'x')}}));
    ViciMessage longListItem;
    // The first item is fine, so the size check has to reach the later items too.
    longListItem.setList("l", {"ok", std::string(65536, 'x')});
    ViciMessage longSectionName;
    longSectionName.setSection(std::string(256, 's'), {});
    // The error names the nearest key, not the path to it: a value inside section s is reported as
    // v, and a list item under the name of its list. A name that is too long is itself cut to 32
    // characters in the error.
    const std::string tooMuch = " is 65536 bytes, more than one value can carry";
    const struct {
        const char* what;
        ViciMessage message;
        std::string error;
    } cases[] = {
        {"key name", texts({{std::string(256, 'n'), "v"}}),
         "vici: key name too long: " + std::string(32, 'n') + "..."},
        {"value", texts({{"v", std::string(65536, 'x')}}), "vici: value of v" + tooMuch},
        {"value in a section", longValueInSection, "vici: value of v" + tooMuch},
        {"list item", longListItem, "vici: value of l" + tooMuch},
        {"section name", longSectionName,
         "vici: key name too long: " + std::string(32, 's') + "..."},
    };
    for (const auto& c : cases) {
        const Result<std::string> encoded = encodeViciMessage(c.message);
        ASSERT_FALSE(encoded.ok()) << c.what;
        EXPECT_EQ(encoded.error(), c.error) << c.what;
    }
}

// Segments as exchanged with the daemon, both ways.
TEST(ViciPacket, GoldenSegments) {
    // Kept out of the bytes() notation because that splits at spaces. Its 38 characters are the 00
    // 26 in the failure answer below.
    const std::string notFound = "unload: connection 'brenvik' not found";
    ViciMessage event;
    event.setSection("brenvik", texts({{"uniqueid", "41"}, {"version", "2"}}));
    // A segment is a four-byte length, high byte first, that does not count itself, then a type
    // byte, a name for some types, and the message. For the unload-conn request 1c is 28: 1 for
    // the type, 12 for the name with its length, 15 for the key-value pair. Requests, register,
    // unregister and events carry a name; the other types go straight on to the message. Packet
    // types are numbered separately from element types, so a leading 03 is a register here.
    const struct {
        const char* what;
        std::string segment;
        ViciPacket packet;
    } cases[] = {
        {"unload-conn request",
         bytes("00 00 00 1c 00 0b 'unload-conn 03 04 'name 00 07 'brenvik"),
         {ViciPacketType::CmdRequest, "unload-conn", texts({{"name", "brenvik"}})}},
        {"success answer",
         bytes("00 00 00 0f 01 03 07 'success 00 03 'yes"),
         {ViciPacketType::CmdResponse, "", texts({{"success", "yes"}})}},
        {"failure answer",
         bytes("00 00 00 3e 01 03 07 'success 00 02 'no 03 06 'errmsg 00 26") + notFound,
         {ViciPacketType::CmdResponse, "", texts({{"success", "no"}, {"errmsg", notFound}})}},
        {"version request",
         bytes("00 00 00 09 00 07 'version"),
         {ViciPacketType::CmdRequest, "version", {}}},
        {"version answer",
         bytes("00 00 00 21 01 03 06 'daemon 00 06 'charon 03 07 'version 00 05 '5.9.8"),
         {ViciPacketType::CmdResponse, "", texts({{"daemon", "charon"}, {"version", "5.9.8"}})}},
        {"unknown command request",
         bytes("00 00 00 0d 00 0b 'no-such-cmd"),
         {ViciPacketType::CmdRequest, "no-such-cmd", {}}},
        {"unknown command answer", bytes("00 00 00 01 02"), {ViciPacketType::CmdUnknown, "", {}}},
        {"register",
         bytes("00 00 00 09 03 07 'list-sa"),
         {ViciPacketType::EventRegister, "list-sa", {}}},
        {"confirm", bytes("00 00 00 01 05"), {ViciPacketType::EventConfirm, "", {}}},
        {"list-sas request",
         bytes("00 00 00 18 00 08 'list-sas 03 03 'ike 00 07 'brenvik"),
         {ViciPacketType::CmdRequest, "list-sas", texts({{"ike", "brenvik"}})}},
        {"list-sa event",
         bytes("00 00 00 2d 07 07 'list-sa 01 07 'brenvik 03 08 'uniqueid 00 02 '41 "
               "03 07 'version 00 01 '2 02"),
         {ViciPacketType::Event, "list-sa", event}},
        {"empty answer", bytes("00 00 00 01 01"), {ViciPacketType::CmdResponse, "", {}}},
        {"unregister",
         bytes("00 00 00 09 04 07 'list-sa"),
         {ViciPacketType::EventUnregister, "list-sa", {}}},
        {"unknown event", bytes("00 00 00 01 06"), {ViciPacketType::EventUnknown, "", {}}},
    };
    for (const auto& c : cases) {
        const Result<std::string> encoded = encodeViciSegment(c.packet);
        ASSERT_TRUE(encoded.ok()) << c.what << ": " << encoded.error();
        EXPECT_EQ(*encoded, c.segment) << c.what;
        // read as the channel reads it: the header, then the packet of the length it announces
        const Result<std::uint32_t> length = parseViciSegmentLength(c.segment.substr(0, 4));
        ASSERT_TRUE(length.ok()) << c.what << ": " << length.error();
        EXPECT_EQ(*length, c.segment.size() - 4) << c.what;
        const Result<ViciPacket> decoded = decodeViciPacket(c.segment.substr(4));
        ASSERT_TRUE(decoded.ok()) << c.what << ": " << decoded.error();
        EXPECT_EQ(decoded->type, c.packet.type) << c.what;
        EXPECT_EQ(decoded->name, c.packet.name) << c.what;
        EXPECT_EQ(decoded->message, c.packet.message) << c.what;
    }
}

TEST(ViciPacket, MalformedPacketsAreRejected) {
    // Errors are compared in full. The offset in the last one counts from the start of the
    // message, after the type byte, so the stray 06 is at 0 although it is the packet's second
    // byte.
    const struct {
        const char* what;
        std::string packet;
        const char* error;
    } cases[] = {
        {"empty", "", "vici: empty packet"},
        {"type 8", bytes("08"), "vici: unknown packet type 8"},
        {"type 255", bytes("ff"), "vici: unknown packet type 255"},
        {"name length missing", bytes("00"), "vici: truncated packet name"},
        {"name cut short", bytes("07 05 'ab"), "vici: truncated packet name"},
        {"bad message", bytes("01 06"),
         "vici: malformed message: list element outside a list at offset 0"},
    };
    for (const auto& c : cases) {
        const Result<ViciPacket> decoded = decodeViciPacket(c.packet);
        ASSERT_FALSE(decoded.ok()) << c.what;
        EXPECT_EQ(decoded.error(), c.error) << c.what;
    }
}

TEST(ViciPacket, InvalidNamesAndOversizedPacketsCannotBeEncoded) {
    // Each value is at its own limit and can be encoded; it is the sum, 589815 bytes before names
    // and lengths, that exceeds the 524288 of a segment.
    ViciMessage big;
    for (int i = 0; i < 9; ++i) {
        big.setText("v" + std::to_string(i), std::string(65535, 'x'));
    }
    const struct {
        const char* what;
        ViciPacket packet;
        const char* error;
    } cases[] = {
        {"empty command name", {ViciPacketType::CmdRequest, "", {}}, "invalid packet name"},
        {"long event name",
         {ViciPacketType::EventRegister, std::string(256, 'e'), {}},
         "invalid packet name"},
        {"unprintable name", {ViciPacketType::CmdRequest, "list\nsas", {}}, "invalid packet name"},
        {"oversized value",
         {ViciPacketType::CmdRequest, "load-cert", texts({{"data", std::string(65536, 'x')}})},
         "more than one value can carry"},
        {"segment above 512 KiB",
         {ViciPacketType::CmdRequest, "load-conn", big},
         "packet too large"},
    };
    for (const auto& c : cases) {
        const Result<std::string> encoded = encodeViciSegment(c.packet);
        ASSERT_FALSE(encoded.ok()) << c.what;
        // The table holds just a fragment of each error, so the wording around it may change
        // without breaking this test.
        EXPECT_NE(encoded.error().find(c.error), std::string::npos)
            << c.what << ": " << encoded.error();
    }
}

// The accepted range runs from 1, as a packet has at least its type byte, to 524288, which is 00
// 08 00 00. One more is refused, and so is a header of fewer than four bytes.
TEST(ViciPacket, SegmentLengths) {
    const struct {
        std::string header;
        std::uint32_t length;  // 0: the header is an error
    } cases[] = {
        {bytes("00 00 00 01"), 1}, {bytes("00 08 00 00"), 524288}, {bytes("00 00 00 00"), 0},
        {bytes("00 08 00 01"), 0}, {bytes("ff ff ff ff"), 0},      {bytes("00 00 01"), 0},
    };
    for (const auto& c : cases) {
        const Result<std::uint32_t> length = parseViciSegmentLength(c.header);
        ASSERT_EQ(length.ok(), c.length != 0);
        // A refused header has no length to dereference. Zero can mark these cases because it is
        // not a valid length itself.
        if (c.length != 0) {
            EXPECT_EQ(*length, c.length);
        }
    }
}

}  // namespace
}  // namespace brenvik
