/*
 * Checks the formatters against tables of inputs and expected texts, mostly at the edges where a
 * unit changes or rounding carries. Each table is walked by one loop that prints the failing input
 * beside the mismatch. The dates are checked with one fixed time at an offset of an hour and with
 * a default time.
 */
#include "components/format.h"

#include <climits>

#include <gtest/gtest.h>

namespace ferrix::components {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(FormatTest, FormatBytes) {
  // 1280 bytes are exactly 1.25 KB, a tie that goes to the even digit and prints 1.2. 1048575
  // stays in KB, since the unit is chosen before rounding.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},          {-5, "-5 B"},        {512, "512 B"},         {1023, "1023 B"},
      {1024, "1.0 KB"},    {1536, "1.5 KB"},    {1280, "1.2 KB"},       {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"}, {2097152, "2.0 MB"}, {1073741824, "1.0 GB"}, {INT64_MAX, "8.0 EB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(formatBytes(n), want) << n;
}

TEST(FormatTest, FormatSizeText) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {2048, "2.00 KB"},
      {1048575, "1024.00 KB"},
      {5242880, "5.00 MB"},
      {1073741823, "1024.00 MB"},
      {1610612736, "1.50 GB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(FormatSizeText(n), want) << n;
}

TEST(FormatTest, FormatDuration) {
  // 499 and 500 ms stand on both sides of the half second; 59500 ms must carry into the minutes
  // and not read "60s".
  const std::pair<nanoseconds, const char*> cases[] = {
      {seconds(0), "0s"},
      {seconds(42), "42s"},
      {milliseconds(499), "0s"},
      {milliseconds(500), "1s"},
      {milliseconds(59500), "1m 0s"},
      {minutes(3) + seconds(5), "3m 5s"},
      {hours(1) + seconds(5), "1h 0m 5s"},
      {hours(50), "50h 0m 0s"},
      {milliseconds(-1500), "-2s"},
      {-(minutes(1) + seconds(5)), "-5s"},
      // Rounding up would overflow: the count saturates instead.
      {nanoseconds(INT64_MAX), "2562047h 47m 16s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(formatDuration(d), want) << d.count();
}

TEST(FormatTest, HumanDuration) {
  // 59949 ms is the last value shown in tenths. 59 min 59.6 s rounds to 3600 s, so it must carry
  // through the minutes to a full hour.
  const std::pair<nanoseconds, const char*> cases[] = {
      {milliseconds(0), "0 ms"},
      {milliseconds(250), "250 ms"},
      {milliseconds(999), "999 ms"},
      {milliseconds(1000), "1 s"},
      {milliseconds(11'540), "11.5 s"},
      {milliseconds(59'949), "59.9 s"},
      {milliseconds(59'950), "1 min"},  // 60.0 s reads as the next unit
      {minutes(3) + seconds(5), "3 min 5 s"},
      {minutes(59) + milliseconds(59'600), "1 h"},
      {hours(1) + minutes(2) + seconds(10), "1 h 2 min"},
      {hours(50), "50 h"},
      {milliseconds(-300), "0 ms"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(HumanDuration(d), want) << d.count();
}

TEST(FormatTest, PageDates) {
  // 2025-03-08 05:51:03 at UTC+1.
  const base::Time t = base::Time::WithOffset(1741409463, 0, 3600);
  EXPECT_EQ(FormatPageDateTime(t), "Mar 08, 2025 05:51:03");
  EXPECT_EQ(FormatPageDate(t), "Mar 08, 2025");
  EXPECT_EQ(FormatListDateTime(t), "2025-03-08 05:51:03");
  // A default time is in year 1, so this also checks that years are padded to four digits.
  EXPECT_EQ(FormatListDateTime(base::Time{}), "0001-01-01 00:00:00");
}

}  // namespace
}  // namespace ferrix::components
