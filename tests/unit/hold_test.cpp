#include <gtest/gtest.h>

#include "tunnel/hold.h"

namespace brenvik {
namespace {

TEST(TunnelSettings, ParsedFromTheLayoutsFile) {
    const struct {
        const char* text;
        bool hold;
        bool reestablish;
    } cases[] = {
        {"", true, true},
        {"hold = no\nreestablish = no\n", false, false},
        {"  hold=no   # off\n", false, true},
        {"reestablish = no\nreestablish = yes\n", true, true},  // the last line counts
        {"hold = off\nreestablish = 0\n", true, true},          // only yes and no are words
        {"# hold = no\nholds = no\nhold no\n", true, true},     // comments, other keys, no '='
        {"hold = no", false, true},                             // no line end at the end
        {"hold\t=\tno\r\n", false, true},
    };
    for (const auto& c : cases) {
        const TunnelSettings settings = parseTunnelSettings(c.text);
        EXPECT_EQ(settings.hold, c.hold) << c.text;
        EXPECT_EQ(settings.reestablish, c.reestablish) << c.text;
    }
}

TEST(Reestablishing, TheWatchsRecordInPlainWords) {
    const struct {
        const char* text;
        bool found;
        int pid;
        const char* why;
    } cases[] = {
        {"pid=42\nwhy=\n", true, 42, ""},  // no attempt has failed yet
        {"pid=42\nwhy=unanswered\n", true, 42, "the server did not answer"},
        {"why=proposals\npid=7\n", true, 7, "the server refused the connection's proposals"},
        {"pid=7\nwhy=certificate\n", true, 7, "the server refused the certificate"},
        {"pid=7\nwhy=server-certificate\n", true, 7, "the server's certificate was not accepted"},
        {"pid=7\nwhy=name\n", true, 7, "the server's name did not resolve"},
        {"pid=7\nwhy=refused:TEMPORARY_FAILURE\n", true, 7,
         "the server refused the connection (TEMPORARY_FAILURE)"},
        // words this run does not know, or that would put other text on the terminal, say nothing
        {"pid=7\nwhy=refused:\x1b[2J\n", true, 7, ""},
        {"pid=7\nwhy=refused:\n", true, 7, ""},
        {"pid=7\nwhy=tired\n", true, 7, ""},
        // without a usable pid there is no watch to speak of
        {"why=unanswered\n", false, 0, ""},
        {"pid=\nwhy=name\n", false, 0, ""},
        {"pid=0\n", false, 0, ""},
        {"pid=-3\n", false, 0, ""},
        {"pid=1234567890\n", false, 0, ""},
        {"pid=12 \n", false, 0, ""},
    };
    for (const auto& c : cases) {
        const std::optional<Reestablishing> record = parseReestablishing(c.text);
        ASSERT_EQ(record.has_value(), c.found) << c.text;
        if (record) {
            EXPECT_EQ(record->pid, c.pid) << c.text;
            EXPECT_EQ(record->why, c.why) << c.text;
        }
    }
}

}  // namespace
}  // namespace brenvik
