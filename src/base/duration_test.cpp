/*
 * Checks FormatDuration against a table of nanosecond counts and expected texts, chosen around the
 * boundaries where the unit or the number of parts changes, and at both ends of int64_t.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace ferrix::base {
namespace {

TEST(FormatDuration, GoDurationText) {
  // Hours do not roll over into days: 90'061.5 s is 25 * 3600 + 60 + 1.5, hence 25h1m1.5s.
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {999, "999ns"},
      {1'000, "1\xC2\xB5s"},
      {12'300, "12.3\xC2\xB5s"},
      {12'345, "12.345\xC2\xB5s"},
      {4'560'000, "4.56ms"},
      {12'345'678, "12.345678ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {1'000'000'001, "1.000000001s"},
      {59'000'000'000, "59s"},
      {60'000'000'000, "1m0s"},
      {123'250'000'000, "2m3.25s"},
      {3'600'000'000'000, "1h0m0s"},
      {90'061'500'000'000, "25h1m1.5s"},
      {-1'500'000'000, "-1.5s"},
      {-850, "-850ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.ns), c.want) << c.ns;
}

}  // namespace
}  // namespace ferrix::base
