#include <gtest/gtest.h>

#include "run/log.h"
#include "run/report.h"

namespace brenvik {
namespace {

TEST(Log, LineFormat) {
    std::tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 0;
    when.tm_mday = 5;
    when.tm_hour = 7;
    when.tm_min = 3;
    when.tm_sec = 9;
    EXPECT_EQ(formatLogLine(when, "- ERROR 1601: Server ID is required", true),
              "2026/01/05 07:03:09 - ERROR 1601: Server ID is required\n");
    EXPECT_EQ(formatLogLine(when, "already ends\n", true), "2026/01/05 07:03:09 already ends\n");
    EXPECT_EQ(formatLogLine(when, "", true), "2026/01/05 07:03:09 \n");
    EXPECT_EQ(formatLogLine(when, "no header", false), "no header\n");
}

TEST(Log, DebugFormats) {
    EXPECT_EQ(formatDebug("- %s", {"boom"}), "- boom");
    EXPECT_EQ(formatDebug("- %d response - %s", {"401", "denied"}), "- 401 response - denied");
    EXPECT_EQ(formatDebug("- %d response -%s", {"500", "x"}), "- 500 response -x");
    EXPECT_EQ(formatDebug("100%% %s", {"a"}), "100%% a");
    EXPECT_EQ(formatDebug("%s %s", {"only"}), "only %s");
}

}  // namespace
}  // namespace brenvik
