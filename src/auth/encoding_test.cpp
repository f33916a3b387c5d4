/*
 * Checks the length of the result, that two 32-byte draws differ, and that zero bytes give an
 * empty string.
 */
#include "auth/encoding.h"

#include <gtest/gtest.h>

namespace ferrix::auth {
namespace {

using namespace std::literals;

TEST(RandomBytes, GivesTheAskedLengthAndFreshBytes) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(0).value(), "");
}

}  // namespace
}  // namespace ferrix::auth
