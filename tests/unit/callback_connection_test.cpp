#include <gtest/gtest.h>

#include "platform/callback_connection.h"

namespace brenvik {
namespace {

TEST(CallbackConnection, CleanPathForRedirects) {
    struct Case {
        const char* path;
        const char* clean;
    } cases[] = {
        {"/", "/"},          {"//", "/"},        {"/./", "/"},
        {"/a/../", "/"},     {"/../..", "/"},    {"/favicon.ico", "/favicon.ico"},
        {"/a//b/", "/a/b/"}, {"/a/./b", "/a/b"}, {"", "/"},
        {"a", "/a"},         {"/a/b/..", "/a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cleanPath(c.path), c.clean) << c.path;
    }
}

}  // namespace
}  // namespace brenvik
