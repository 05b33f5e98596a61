/*
 * Checks binding functions from a shared library by name, and loading such a table once per
 * process. The tests use the C library as one that exists and a made-up name as one that doesn't,
 * and they look at both the returned pointers and the error texts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/library.h"

namespace brenvik {
namespace {

TEST(Library, BindsTypedEntryPointsOrSaysWhyNot) {
    Library c("libc.so.6");
    decltype(&::strlen) length = nullptr;
    ASSERT_TRUE(c.bind("strlen", &length)) << c.error();
    EXPECT_EQ(length("four"), 4u);
    EXPECT_TRUE(c.error().empty());

    // Starts out as a valid pointer to show that a failed bind resets it to null, so a stale
    // function can't be called.
    decltype(&::strlen) missing = length;
    EXPECT_FALSE(c.bind("no_such_function_anywhere", &missing));
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(c.error(), "libc.so.6: missing no_such_function_anywhere");
}

TEST(Library, AnAbsentLibraryFailsEveryBinding) {
    Library absent("libbrenvik-absent.so.9");
    EXPECT_NE(absent.error().find("libbrenvik-absent.so.9"), std::string::npos) << absent.error();
    decltype(&::strlen) length = nullptr;
    EXPECT_FALSE(absent.bind("strlen", &length));
    EXPECT_EQ(length, nullptr);
}

struct Counted {
    int (*abs)(int);
};

// Counts the runs of loadCounted; two loadOnce calls must leave it at 1.
int loads = 0;

Result<> loadCounted(Counted* api) {
    ++loads;
    Library c("libc.so.6");
    if (!c.bind("abs", &api->abs)) {
        return fail(c.error());
    }
    return {};
}

struct Absent {
    int (*abs)(int);
};

Result<> loadAbsent(Absent* api) {
    Library absent("libbrenvik-absent.so.9");
    if (!absent.bind("abs", &api->abs)) {
        return fail(absent.error());
    }
    return {};
}

TEST(LoadOnce, LoadsOnceAndKeepsTheReasonOfAFailure) {
    Result<const Counted*> first = loadOnce<Counted, loadCounted>();
    Result<const Counted*> second = loadOnce<Counted, loadCounted>();
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ((*first)->abs(-3), 3);

    // The second round shows that a failure still carries its reason when asked for again.
    for (int i = 0; i < 2; ++i) {
        Result<const Absent*> absent = loadOnce<Absent, loadAbsent>();
        ASSERT_FALSE(absent.ok());
        EXPECT_NE(absent.error().find("libbrenvik-absent.so.9"), std::string::npos)
            << absent.error();
    }
}

}  // namespace
}  // namespace brenvik
