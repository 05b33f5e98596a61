#include <gtest/gtest.h>

#include <string>

#include "platform/terminal_text.h"

namespace brenvik {
namespace {

// The decoder behind the terminal-safe form, the width and the log: the edges of each length,
// and what it must refuse.
TEST(TerminalText, Utf8Sequence) {
    struct Case {
        std::string text;
        std::size_t length;
        char32_t codePoint;
    } cases[] = {
        {"A", 1, 0x41},
        {std::string(1, '\0'), 1, 0},
        {"\x7f", 1, 0x7f},
        {"\xc2\x80", 2, 0x80},
        {"\xdf\xbf", 2, 0x7ff},
        {"\xe0\xa0\x80", 3, 0x800},
        {"\xef\xbf\xbf", 3, 0xffff},
        {"\xf0\x90\x80\x80", 4, 0x10000},
        {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
        {"\xc3\xa9tail", 2, 0xe9},  // only the first sequence
        {"", 0, 0},
        {"\x80", 0, 0},      // stray continuation byte
        {"\xc0\x80", 0, 0},  // overlong, each length
        {"\xc1\xbf", 0, 0},
        {"\xe0\x9f\xbf", 0, 0},
        {"\xf0\x8f\xbf\xbf", 0, 0},
        {"\xed\xa0\x80", 0, 0},      // surrogate
        {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
        {"\xf5\x80\x80\x80", 0, 0},
        {"\xff", 0, 0},
        {"\xe6\x97", 0, 0},  // cut short
        {"\xe6"
         "A\x97",
         0, 0},  // not a continuation byte
    };
    for (const Case& c : cases) {
        char32_t codePoint = 0;
        EXPECT_EQ(utf8Sequence(c.text, 0, &codePoint), c.length) << "text: " << c.text;
        if (c.length != 0) {
            EXPECT_EQ(codePoint, c.codePoint) << "text: " << c.text;
        }
    }
    char32_t codePoint = 0;
    EXPECT_EQ(utf8Sequence("a\u6771", 1, &codePoint), 3u);
    EXPECT_EQ(codePoint, U'\u6771');
    EXPECT_EQ(utf8Sequence("a", 1, &codePoint), 0u);
}

// What a server could send to take over the terminal, and what is shown instead.
TEST(TerminalText, TerminalSafe) {
    const std::string r = "\uFFFD";
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {"Frankfurt", "Frankfurt"},
        {"Z\u00fcrich \u6771\u4eac", "Z\u00fcrich \u6771\u4eac"},
        {"\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m"},  // complete colour sequences pass
        {"\x1b[mplain\x1b[1;38;5;208m", "\x1b[mplain\x1b[1;38;5;208m"},
        {"a\x1b]52;c;aGk=\x07z", "a" + r + "z"},    // OSC 52 sets the clipboard
        {"a\x1b]0;title\x1b\\z", "a" + r + "z"},    // ... ended by ST
        {"a\x1b]0;title\xc2\x9cz", "a" + r + "z"},  // ... ended by the C1 ST
        {"a\x1b]0;never ended", "a" + r},
        {"\x1b[2Jwiped", r + "wiped"},  // clear screen
        {"\x1b[1;1H\x1b[?25l", r + r},  // cursor moves and modes
        {"\x1b[31;1", r},               // cut colour sequence
        {"name\x1b[", "name" + r},      // cut CSI at the end
        {"name\x1b", "name" + r},
        {"\x1b(0x\x1b"
         "7",
         r + "x" + r},          // charset switch, save cursor
        {"\x1bPq#0\x1b\\", r},  // DCS
        {"a\tb\rc\bd\x7f"
         "e\x07",
         "a" + r + "b" + r + "c" + r + "d" + r + "e" + r},
        {"\x9b"
         "2J",
         r + "2J"},  // raw 8-bit CSI byte
        {"\xc2\x9b"
         "2J",
         r + "2J"},                                // U+009B, UTF-8 encoded
        {"\xc2\x85\xc2\x80\xc2\x9f", r + r + r},   // other C1 controls
        {"abc\u202Efed", "abc" + r + "fed"},       // right-to-left override
        {"\u2066x\u2069\u202a", r + "x" + r + r},  // isolates and embeddings
        {"a\xff"
         "b\xe6\x97",
         "a" + r + "b" + r + r},  // not UTF-8: one per byte
        {"line\nbreak", "line" + r + "break"},
        {std::string("a\0b", 3), "a" + r + "b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(terminalSafe(c.text), c.shown) << "text: " << c.text;
    }
    EXPECT_EQ(terminalSafe("a\nb\r\nc\rd", true), "a\nb\r\nc" + r + "d");
}

TEST(TerminalText, DisplayWidth) {
    struct Case {
        const char* text;
        std::size_t width;
    } cases[] = {
        {"", 0},
        {"London", 6},
        {"\u6771\u4eac", 4},  // East Asian wide
        {"e\u0301", 1},       // combining mark joins its base
        {"ab\u0301c", 3},     // ... also after plain ASCII
        {"\u060012", 2},      // a prepended sign joins the digit after it
        {"a\u200db", 2},      // a joiner between letters joins nothing after it
        {"\u00e9", 1},        // precomposed
        {"\u00b1\u00a7", 2},  // ambiguous width counts one
        {"\U0001F680", 2},    // emoji
        {"\U0001F468\u200d\U0001F469\u200d\U0001F467", 2},  // one ZWJ cluster
        {"\U0001F1F3\U0001F1F4", 2},  // flag: two regional indicators, one cluster
        {"\u2764\ufe0f", 1},          // variation selector adds nothing
        {"\x1b[31mred\x1b[0m", 3},    // colour codes count nothing
        {"\x1b[1;38;5;208mX\x1b[K", 1},
        {"\x1b[31", 3},  // unfinished sequence: ESC 0, the rest 1 each
        {"a\xff"
         "b",
         3},                  // invalid byte counts one
        {"\xe6\x97", 2},      // truncated sequence: one per byte
        {"\xed\xa0\x80", 3},  // encoded surrogate is not valid UTF-8
    };
    for (const Case& c : cases) {
        EXPECT_EQ(displayWidth(c.text), c.width) << "text: " << c.text;
    }
}

}  // namespace
}  // namespace brenvik
