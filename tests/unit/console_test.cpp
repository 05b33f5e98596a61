/*
 * Checks two console helpers that work on their arguments alone: the choice of coloured output,
 * and the dotted labels.
 */
#include <gtest/gtest.h>

#include "run/console.h"

namespace brenvik {
namespace {

// Colour needs a terminal. NO_COLOR turns it off by being set, even to an empty value, and TERM
// does so only when it is exactly "dumb".
TEST(Console, ColourDecision) {
    struct Case {
        bool tty;
        const char* noColor;
        const char* term;
        bool expected;
    } cases[] = {
        {true, nullptr, "xterm", true},   {true, nullptr, nullptr, true},
        {false, nullptr, "xterm", false}, {true, "", "xterm", false},
        {true, "1", "xterm", false},      {true, nullptr, "dumb", false},
        {true, nullptr, "dumb2", true},   {true, nullptr, "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decideColour(c.tty, c.noColor, c.term), c.expected)
            << "tty=" << c.tty << " NO_COLOR=" << (c.noColor ? c.noColor : "(unset)")
            << " TERM=" << (c.term ? c.term : "(unset)");
    }
}

// "Enter Username" has 14 bytes, so width 28 adds 14 dots. A label at or over the width gets none
// and is not cut.
TEST(Console, LabelsArePaddedInBytes) {
    EXPECT_EQ(padLabel("Enter Username", 28), "Enter Username..............");
    // The curly apostrophe is three bytes: 25 bytes, 5 dots.
    EXPECT_EQ(padLabel("Enter Org\u2019s portal name", 30), "Enter Org\u2019s portal name.....");
    EXPECT_EQ(padLabel("Loading VPN credentials", 30), "Loading VPN credentials.......");
    EXPECT_EQ(padLabel("exactly", 7), "exactly");
    EXPECT_EQ(padLabel("longer than width", 4), "longer than width");
}

}  // namespace
}  // namespace brenvik
