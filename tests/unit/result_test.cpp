/*
 * Checks Result with a value, through half, and without one, through checkPositive, where an empty
 * return means success.
 */
#include "platform/result.h"

#include <gtest/gtest.h>

#include <string>

namespace brenvik {
namespace {

Result<int> half(int n) {
    if (n % 2 != 0) {
        return fail(std::to_string(n) + " is odd");
    }
    return n / 2;
}

Result<> checkPositive(int n) {
    if (n <= 0) {
        return fail("not positive");
    }
    return {};
}

TEST(Result, ValueOrFailure) {
    Result<int> even = half(8);
    ASSERT_TRUE(even.ok());
    EXPECT_EQ(*even, 4);
    Result<int> odd = half(7);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error(), "7 is odd");
    EXPECT_TRUE(checkPositive(1).ok());
    EXPECT_EQ(checkPositive(0).error(), "not positive");
}

TEST(Result, MovesItsValueOut) {
    Result<std::string> text = std::string(100, 'x');
    // value() is called on an rvalue so that the string can be moved out; the result's own value
    // is not read afterwards.
    std::string taken = std::move(text).value();
    EXPECT_EQ(taken.size(), 100u);
}

}  // namespace
}  // namespace brenvik
