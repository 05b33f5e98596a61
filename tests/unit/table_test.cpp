#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "servers/table.h"

namespace brenvik {
namespace {

using Lines = std::vector<std::string>;

TEST(ServerTable, TwoRows) {
    EXPECT_EQ(renderServerTable({{"1912", "Frankfurt", "10.0.0.1"}, {"27", "London", "10.0.0.2"}}),
              "+-----------+-------------+------------+\n"
              "| SERVER ID | SERVER NAME | IP ADDRESS |\n"
              "+-----------+-------------+------------+\n"
              "| 1912      | Frankfurt   | 10.0.0.1   |\n"
              "| 27        | London      | 10.0.0.2   |\n"
              "+-----------+-------------+------------+\n"
              "Server List\n");
}

TEST(ServerTable, NoRowsGivesTwoBordersInARow) {
    EXPECT_EQ(renderServerTable({}),
              "+-----------+-------------+------------+\n"
              "| SERVER ID | SERVER NAME | IP ADDRESS |\n"
              "+-----------+-------------+------------+\n"
              "+-----------+-------------+------------+\n"
              "Server List\n");
}

TEST(ServerTable, LongNameWrapsAndWidensColumn) {
    EXPECT_EQ(renderServerTable({{"7", "Singapore Data Centre Number One", "10.1.2.3"},
                                 {"8", "Oslo", "10.1.2.4"}}),
              "+-----------+--------------------------------+------------+\n"
              "| SERVER ID |          SERVER NAME           | IP ADDRESS |\n"
              "+-----------+--------------------------------+------------+\n"
              "| 7         | Singapore Data Centre Number   | 10.1.2.3   |\n"
              "|           | One                            |            |\n"
              "| 8         | Oslo                           | 10.1.2.4   |\n"
              "+-----------+--------------------------------+------------+\n"
              "Server List\n");
}

TEST(ServerTable, WidthsByDisplayColumns) {
    // CJK counts two columns a character, e + combining acute one, the rocket two, and the colour
    // codes around the address nothing.
    EXPECT_EQ(
        renderServerTable(
            {{"1", "\u6771\u4eac\u30c7\u30fc\u30bf\u30bb\u30f3\u30bf\u30fc", "10.0.0.1"},
             {"2", "Montre\u0301al \U0001F680", "\x1b[31m10.0.0.2\x1b[0m"}}),
        "+-----------+--------------------+------------+\n"
        "| SERVER ID |    SERVER NAME     | IP ADDRESS |\n"
        "+-----------+--------------------+------------+\n"
        "| 1         | \u6771\u4eac\u30c7\u30fc\u30bf\u30bb\u30f3\u30bf\u30fc | 10.0.0.1   |\n"
        "| 2         | Montre\u0301al \U0001F680        | \x1b[31m10.0.0.2\x1b[0m   |\n"
        "+-----------+--------------------+------------+\n"
        "Server List\n");
}

TEST(ServerTable, WordLongerThanLimitSetsTheWidth) {
    const std::string word = "Supercalifragilisticexpialidocious-Region";  // 41 columns
    EXPECT_EQ(renderServerTable({{"3", "The " + word + " East", "10.9.9.9"}}),
              "+-----------+-------------------------------------------+------------+\n"
              "| SERVER ID |                SERVER NAME                | IP ADDRESS |\n"
              "+-----------+-------------------------------------------+------------+\n"
              "| 3         | The                                       | 10.9.9.9   |\n"
              "|           | " +
                  word +
                  " |            |\n"
                  "|           | East                                      |            |\n"
                  "+-----------+-------------------------------------------+------------+\n"
                  "Server List\n");
}

TEST(ServerTable, CellLineBreaksReflowToWidestLine) {
    EXPECT_EQ(renderServerTable({{"4", "alpha\nbeta gamma", "10.0.0.4\r\n"}}),
              "+-----------+-------------+------------+\n"
              "| SERVER ID | SERVER NAME | IP ADDRESS |\n"
              "+-----------+-------------+------------+\n"
              "| 4         | alpha beta  | 10.0.0.4   |\n"
              "|           | gamma       |            |\n"
              "+-----------+-------------+------------+\n"
              "Server List\n");
}

// What a server could send to take over the terminal, and what is shown instead.
TEST(ServerTable, TerminalSafe) {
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

// Every replaced control counts one column, so the borders still line up.
TEST(ServerTable, HostileCellsKeepTheBordersInLine) {
    const std::string r = "\uFFFD";
    EXPECT_EQ(renderServerTable({{"1", "Paris\x1b[2J", "10.0.0.1\t"},
                                 {"2", "\x1b[32mOslo\x1b[0m",
                                  "\x9b"
                                  "6n"},
                                 {"3", "Rome\x1b[", "\x1b]52;c;aGk=\x07"}}),
              "+-----------+-------------+------------+\n"
              "| SERVER ID | SERVER NAME | IP ADDRESS |\n"
              "+-----------+-------------+------------+\n"
              "| 1         | Paris" +
                  r + "      | 10.0.0.1" + r +
                  "  |\n"
                  "| 2         | \x1b[32mOslo\x1b[0m        | " +
                  r +
                  "6n        |\n"
                  "| 3         | Rome" +
                  r + "       | " + r +
                  "          |\n"
                  "+-----------+-------------+------------+\n"
                  "Server List\n");
}

TEST(ServerTable, DisplayWidth) {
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

TEST(ServerTable, WrapText) {
    struct Case {
        std::string text;
        std::size_t limit;
        Lines lines;
    } cases[] = {
        {"", 30, {""}},
        {"fits exactly", 12, {"fits exactly"}},
        {"Singapore Data Centre Number One", 30, {"Singapore Data Centre Number", "One"}},
        // Minimum raggedness beats filling the first line greedily.
        {"aaa bb cc ddddd", 6, {"aaa", "bb cc", "ddddd"}},
        // Equal sums ("a|b c|dd" and "a b|c|dd" both cost 4): the earlier break wins.
        {"a b c dd", 3, {"a", "b c", "dd"}},
        // A word wider than the limit raises it for the whole text.
        {"a verylongword b", 5, {"a", "verylongword", "b"}},
        {"tiny verylongword", 5, {"tiny", "verylongword"}},
        // With a 400-column word the limit is 400: a lone "x" would cost 399^2, more than the
        // 100000 that a line two columns too wide costs.
        {"x " + std::string(400, 'y') + " z", 5, {"x " + std::string(400, 'y'), "z"}},
        // Width counts display columns, not bytes.
        {"\u6771\u4eac \u6771\u4eac \u6771", 9, {"\u6771\u4eac \u6771\u4eac", "\u6771"}},
        // Line breaks are blanks; runs of blanks are kept inside a line.
        {"one\ntwo", 10, {"one two"}},
        {"a  b", 10, {"a  b"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wrapText(c.text, c.limit), c.lines) << "text: " << c.text;
    }
}

TEST(ServerTable, WrapCell) {
    struct Case {
        const char* text;
        Lines lines;
    } cases[] = {
        {"Frankfurt", {"Frankfurt"}},
        {"", {""}},
        {"Singapore Data Centre Number One", {"Singapore Data Centre Number", "One"}},
        // Joined, then wrapped to the widest line (10 columns).
        {"alpha\nbeta gamma", {"alpha beta", "gamma"}},
        {"a\r\nb", {"a", "b"}},
        {"ab\ncd", {"ab", "cd"}},
        // The widest line counts at most 30 columns.
        {"zero one two three four five six\nx", {"zero one two three four five", "six x"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wrapCell(c.text), c.lines) << "text: " << c.text;
    }
    EXPECT_EQ(wrapCell("aa bb cc", 5), (Lines{"aa bb", "cc"}));
}

// Where each line ends, counted in words and blanks of the original text.
std::vector<std::size_t> lineEnds(const Lines& lines) {
    std::vector<std::size_t> ends;
    std::size_t at = 0;
    for (const std::string& line : lines) {
        ends.push_back(at += line.size() + 1);
    }
    return ends;
}

// Every way to break `words` whose last line fits, cheapest first and, on equal cost, the one
// whose line ends come first; an exhaustive check of the wrap's choice.
Lines bruteForceWrap(const std::vector<std::string>& words, std::size_t limit) {
    for (const std::string& word : words) {
        limit = std::max(limit, word.size());
    }
    const std::size_t gaps = words.size() - 1;
    std::uint64_t bestCost = UINT64_MAX;
    Lines best;
    for (std::uint32_t mask = 0; mask < (1u << gaps); ++mask) {
        Lines lines{words[0]};
        for (std::size_t g = 0; g < gaps; ++g) {
            if ((mask >> g) & 1u) {
                lines.push_back(words[g + 1]);
            } else {
                lines.back() += " " + words[g + 1];
            }
        }
        if (lines.back().size() > limit) {
            continue;
        }
        std::uint64_t cost = 0;
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            const auto d =
                static_cast<std::int64_t>(limit) - static_cast<std::int64_t>(lines[i].size());
            cost += static_cast<std::uint64_t>(d * d) + (lines[i].size() > limit ? 100000u : 0u);
        }
        if (cost < bestCost || (cost == bestCost && lineEnds(lines) < lineEnds(best))) {
            bestCost = cost;
            best = lines;
        }
    }
    return best;
}

TEST(ServerTable, WrapMatchesExhaustiveSearch) {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> wordCount(1, 10), wordWidth(0, 9), limit(0, 14);
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> words(wordCount(random));
        std::string text;
        for (std::size_t w = 0; w < words.size(); ++w) {
            words[w] = std::string(wordWidth(random), 'w');
            text += (w == 0 ? "" : " ") + words[w];
        }
        const std::size_t lim = limit(random);
        ASSERT_EQ(wrapText(text, lim), bruteForceWrap(words, lim))
            << "text: \"" << text << "\" limit " << lim;
    }
}

TEST(ServerTable, LongCellKeepsEveryWord) {
    std::string name;
    for (int i = 0; i < 3000; ++i) {
        name += (i % 3 == 0 ? "abcd " : "xy ");
    }
    name += "end";
    std::string joined;
    for (const std::string& line : wrapCell(name)) {
        EXPECT_LE(displayWidth(line), 30u) << line;
        joined += (joined.empty() ? "" : " ") + line;
    }
    EXPECT_EQ(joined, name);
}

}  // namespace
}  // namespace brenvik
