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

}  // namespace
}  // namespace brenvik
