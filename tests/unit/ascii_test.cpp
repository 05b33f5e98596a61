#include <gtest/gtest.h>

#include <string>

#include "platform/ascii.h"

namespace brenvik {
namespace {

TEST(Ascii, CaseFoldsOnlyAToZ) {
    EXPECT_EQ(lowerAscii("OrgName-Z@[`{"), "orgname-z@[`{");
    // bytes beyond ASCII (a dotted capital I, Latin-1 capitals) stay as they are in any locale
    EXPECT_EQ(lowerAscii("\xc4\xb0\xc0"), "\xc4\xb0\xc0");
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"Content-Length", "content-length", true},
        {"USERNAME", "username", true},
        {"", "", true},
        {"Host", "Hos", false},
        {"@", "`", false},  // one apart from 'A' and 'a' but not letters
        {"[", "{", false},
        {"\xc4\xb0", "i", false},
        {"\xc0", "\xe0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equalsIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    }
}

TEST(Ascii, HexDigitsBothWays) {
    const std::string digits = "0123456789abcdefABCDEF";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        EXPECT_EQ(hexDigitValue(digits[i]), static_cast<int>(i < 16 ? i : i - 6)) << digits[i];
    }
    for (char c : std::string("gG/:@`\0 x", 9)) {
        EXPECT_EQ(hexDigitValue(c), -1) << static_cast<int>(c);
    }
    std::string out;
    appendHexByte(out, 0x00, HexCase::Upper);
    appendHexByte(out, 0xAF, HexCase::Upper);
    appendHexByte(out, 0x9e, HexCase::Lower);
    appendHexByte(out, 0xFF, HexCase::Lower);
    EXPECT_EQ(out, "00AF9eff");
}

}  // namespace
}  // namespace brenvik
