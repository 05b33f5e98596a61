/*
 * Pins down the text of log entries: the time stamp in front, the single line end behind, the
 * escaping of bytes that could break a line or drive a terminal, and the filling of debug formats.
 * The formatters take the time as an argument, so the results don't depend on the clock.
 */
#include <gtest/gtest.h>

#include <string>

#include "run/log.h"
#include "run/report.h"

namespace brenvik {
namespace {

TEST(Log, LineFormat) {
    // tm counts years from 1900 and months from 0, so tm_mon 0 is January.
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

// Outside text (a service's message, a program's error output) can neither split an entry into
// lines that look like entries of their own nor send commands to the terminal of a reader.
TEST(Log, EntryIsAlwaysOneLine) {
    std::tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mday = 1;
    // One line end at the very end closes the entry; an earlier one is escaped, so "\n\n" leaves
    // one "\\n". Valid UTF-8 stays, except C1 controls such as C2 9B. Stray bytes become \x
    // escapes. An existing backslash isn't doubled.
    struct Case {
        std::string text;
        std::string written;
    } cases[] = {
        {"- 401 response - bad\r\n2026/01/01 00:00:00 - ERROR 0000: forged",
         "- 401 response - bad\\r\\n2026/01/01 00:00:00 - ERROR 0000: forged"},
        {"- 401 response - \x1b[2J\x1b]52;c;aGk=\x07",
         "- 401 response - \\x1b[2J\\x1b]52;c;aGk=\\x07"},
        {"tab\tnul" + std::string(1, '\0') + "del\x7f", "tab\\x09nul\\x00del\\x7f"},
        {"c1 \xc2\x9b"
         "6n and raw \x9b"
         "6n",
         "c1 \\xc2\\x9b6n and raw \\x9b6n"},
        {"latin-1 Z\xfcrich, cut \xe2\x82", "latin-1 Z\\xfcrich, cut \\xe2\\x82"},
        {"Z\u00fcrich \u6771\u4eac \U0001F680 \\n stays",
         "Z\u00fcrich \u6771\u4eac \U0001F680 \\n stays"},
        {"two line ends\n\n", "two line ends\\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatLogLine(when, c.text, true), "2026/01/01 00:00:00 " + c.written + "\n")
            << c.text;
    }
}

// Both %d and %s take text. "%%" stays as it is, and a placeholder without an argument is kept.
TEST(Log, DebugFormats) {
    EXPECT_EQ(formatDebug("- %s", {"boom"}), "- boom");
    EXPECT_EQ(formatDebug("- %d response - %s", {"401", "denied"}), "- 401 response - denied");
    EXPECT_EQ(formatDebug("- %d response -%s", {"500", "x"}), "- 500 response -x");
    EXPECT_EQ(formatDebug("100%% %s", {"a"}), "100%% a");
    EXPECT_EQ(formatDebug("%s %s", {"only"}), "only %s");
}

}  // namespace
}  // namespace brenvik
