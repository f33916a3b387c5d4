/*
 * Checks the civil-date conversion at the year 1 zero value and at a modern date, then the carry
 * and borrow of nanoseconds into seconds.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace ferrix::base {
namespace {

TEST(Time, CivilFieldsAcrossEras) {
  Time zero;
  Civil c = ToCivil(zero);
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.weekday, 1);  // 0001-01-01 was a Monday
  EXPECT_TRUE(zero.IsZero());

  // The offset moves 05:41 UTC to 06:41 on the same day; day 67 is 31 + 28 + 8.
  Time t = Time::WithOffset(1741412463, 5, 3600);  // 2025-03-08 05:41:03 UTC
  c = ToCivil(t);
  EXPECT_EQ(c.year, 2025);
  EXPECT_EQ(c.month, 3);
  EXPECT_EQ(c.day, 8);
  EXPECT_EQ(c.hour, 6);
  EXPECT_EQ(c.minute, 41);
  EXPECT_EQ(c.weekday, 6);
  EXPECT_EQ(c.yday, 67);
}

TEST(Time, SubAndAdd) {
  Time a = Time::LocalFromUnix(100, 900'000'000);
  Time b = a.AddNanos(200'000'000);
  EXPECT_EQ(b.unix_sec, 101);
  EXPECT_EQ(b.nsec, 100'000'000);
  EXPECT_EQ(b.Sub(a), 200'000'000);
  EXPECT_EQ(a.AddNanos(-1'000'000'000).unix_sec, 99);
}

}  // namespace
}  // namespace ferrix::base
