/*
 * Checks serverHostName on its own: the CA name up to its first space, then the fixed domain, so
 * "abc def ghi" gives "abc.vpn.brenvik.example" and an empty name leaves only the domain.
 */
#include <gtest/gtest.h>

#include "run/settings.h"
#include "tunnel/connect.h"

namespace brenvik {
namespace {

TEST(Connect, HostNameFromCaCommonName) {
    struct Case {
        const char* caCn;
        std::string host;
    } cases[] = {
        {"abc def", "abc.vpn.brenvik.example"}, {"abc def ghi", "abc.vpn.brenvik.example"},
        {"abc", "abc.vpn.brenvik.example"},     {"", ".vpn.brenvik.example"},
        {" abc", ".vpn.brenvik.example"},       {"abc\tdef", "abc\tdef.vpn.brenvik.example"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serverHostName(c.caCn), c.host) << "\"" << c.caCn << "\"";
    }
}

}  // namespace
}  // namespace brenvik
