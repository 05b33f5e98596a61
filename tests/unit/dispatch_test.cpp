/*
 * Checks how the command line is read: findAction maps the action word to its table row, and
 * debugSwitchGiven decides from the whole argument list.
 */
#include <gtest/gtest.h>

#include "cli/dispatch.h"

namespace brenvik {
namespace {

// Nothing is trimmed or folded, so "connect " with its trailing space finds no row and the result
// is null.
TEST(Dispatch, ActionWordsAreExactAndCaseSensitive) {
    for (const char* word : {"init", "list", "status", "connect", "disconnect"}) {
        const DispatchRow* row = findAction(word);
        ASSERT_NE(row, nullptr) << word;
        EXPECT_EQ(row->action, word);
    }
    for (const char* word : {"LIST", "Init", "connect ", "", "-d", "help"}) {
        EXPECT_EQ(findAction(word), nullptr) << word;
    }
}

// The switch counts only as the last argument in its own place: fourth after connect and its
// argument, third after disconnect. In "connect -d" it stands where connect's argument belongs, so
// it is off. An empty list must be accepted too.
TEST(Dispatch, DebugSwitch) {
    struct Case {
        CommandLine args;
        bool on;
    } cases[] = {
        {{"brenvik", "connect", "1912", "-d"}, true},
        {{"brenvik", "connect", "1912", "-d", "x"}, false},
        {{"brenvik", "connect", "1912", "x"}, false},
        {{"brenvik", "connect", "-d"}, false},
        {{"brenvik", "connect", "1912", "-D"}, false},
        {{"brenvik", "disconnect", "-d"}, true},
        {{"brenvik", "disconnect", "-d", "x"}, false},
        {{"brenvik", "disconnect", "x"}, false},
        {{"brenvik", "list", "-d"}, false},
        {{"brenvik", "status", "-d"}, false},
        {{"brenvik", "init", "-d"}, false},
        {{"brenvik"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args)
            shown += a + " ";
        EXPECT_EQ(debugSwitchGiven(c.args), c.on) << shown;
    }
}

}  // namespace
}  // namespace brenvik
