/*
 * Compares rendered server tables byte for byte with the expected text, then checks the wrapping
 * step on its own. Rows of id, name and address go through renderServerTable, which must size the
 * columns, wrap long cells and replace unsafe control sequences. wrapCell is also called directly,
 * because its line splits decide how many table lines a row takes and how wide the column gets.
 * Widths are in terminal columns, so bytes and characters in the expected strings often differ
 * from the padding.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/terminal_text.h"
#include "servers/table.h"

namespace brenvik {
namespace {

using Lines = std::vector<std::string>;

// A column is as wide as its longest entry, heading included, with one space on either side.
// "1912" takes 4 columns but SERVER ID takes 9, so that border has 9 + 2 = 11 dashes.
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

// With no rows the headings alone set the widths, and the closing border is still printed.
TEST(ServerTable, NoRowsGivesTwoBordersInARow) {
    EXPECT_EQ(renderServerTable({}),
              "+-----------+-------------+------------+\n"
              "| SERVER ID | SERVER NAME | IP ADDRESS |\n"
              "+-----------+-------------+------------+\n"
              "+-----------+-------------+------------+\n"
              "Server List\n");
}

// The first name takes 32 columns, over the limit of 30, so "One" moves to a second line whose
// other cells stay blank. The column is then 30 wide, not the 28 of the longest remaining line.
// Centring the 11 columns of SERVER NAME leaves 19 spare: 9 go left and the odd one goes right,
// making 10.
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

// The nine characters of the first name take 18 columns and set the width. The second name takes 8
// + 1 + 2 = 11, so 7 spaces of padding follow it before the usual one.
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

// A word is not cut to fit: the column grows to its 41 columns instead. "The" and "East" still get
// lines of their own, since joining either to the word would need more than 41.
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

// The column stays at 11 because the heading is wider than the 10 columns of "alpha beta". The
// line break ending the address must not add a blank line to the row.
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

// Every replaced control counts one column, so the borders still line up.
TEST(ServerTable, HostileCellsKeepTheBordersInLine) {
    // The replacement character is three bytes in UTF-8 but one column on screen, so padding by
    // byte count would shift the borders.
    const std::string r = "\uFFFD";
    // "Paris" and one replacement make 6 columns, leaving 5 to pad up to 11. A complete colour
    // sequence passes through and counts nothing. The "\x9b" literal is split from "6n" because a
    // hex escape would otherwise take the 6 as a further digit.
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

// The wrap width comes from the cell's own widest line, capped at 30. In the last case that line
// has 32 columns, so the cap applies: "six" would bring the first line from 28 to 32 and moves
// down, where it joins "x".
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
    // An explicit limit is inclusive: "aa bb" is exactly 5 columns and stays on one line.
    EXPECT_EQ(wrapCell("aa bb cc", 5), (Lines{"aa bb", "cc"}));
}

// About 11000 characters in 3001 words, enough to show a word lost or repeated at a line break far
// into the cell.
TEST(ServerTable, LongCellKeepsEveryWord) {
    std::string name;
    for (int i = 0; i < 3000; ++i) {
        name += (i % 3 == 0 ? "abcd " : "xy ");
    }
    // Ends the text on a word, since a trailing space would not come back when the lines are
    // joined.
    name += "end";
    std::string joined;
    for (const std::string& line : wrapCell(name)) {
        EXPECT_LE(displayWidth(line), 30u) << line;
        // Wrapping drops the space at each break, so one is put back between lines to make the
        // result comparable with the input.
        joined += (joined.empty() ? "" : " ") + line;
    }
    EXPECT_EQ(joined, name);
}

}  // namespace
}  // namespace brenvik
