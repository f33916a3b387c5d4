/*
 * Checks the layout formatter by tables of layouts and expected texts. The local At helper builds
 * a Time from a wall-clock reading and an offset, so a case can be read as the clock would show
 * it. The tables cover the elements and their look-alikes, the 12-hour clock with padding, zone
 * offsets and fractions, and the last test covers the two RFC 3339 functions.
 */
#include "base/layout.h"

#include <gtest/gtest.h>

namespace ferrix::base {
namespace {

// A time whose wall clock in the given offset reads y-m-d h:mi:s.
Time At(int64_t y, int m, int d, int h, int mi, int s, int32_t nsec, int32_t offset,
        std::string zone) {
  Time t;
  // The offset is subtracted because local time is UTC plus offset: 05:51:03 at 3600 is 04:51:03
  // UTC.
  t.unix_sec = DaysFromCivil(y, m, d) * 86400 + h * 3600 + mi * 60 + s - offset;
  t.nsec = nsec;
  t.offset = offset;
  t.zone = std::move(zone);
  return t;
}

struct LayoutCase {
  std::string_view layout;
  std::string_view want;
};

// The look-alike rows depend on how the scan goes on after a failed match. In "1.0001" the zeros
// run into another digit, so there is no fraction; the scan moves on and finds "01", the month,
// which gives "3.0003".
TEST(FormatLayout, EveryElement) {
  // Saturday 8 March 2025, day 67 of the year.
  const Time t = At(2025, 3, 8, 5, 51, 3, 120'450'000, 3600, "CET");
  const LayoutCase cases[] = {
      {"2006-01-02 15:04:05", "2025-03-08 05:51:03"},
      {"January Jan Monday Mon", "March Mar Saturday Sat"},
      {"1 01 2 02 _2 002 __2", "3 03 8 08  8 067  67"},
      {"3 03 4 04 5 05 PM pm", "5 05 51 51 3 03 AM am"},
      {"06 MST", "25 CET"},
      {"-0700 -07:00 -07 -070000 -07:00:00", "+0100 +01:00 +01 +010000 +01:00:00"},
      {"Z0700 Z07:00 Z07 Z070000 Z07:00:00", "+0100 +01:00 +01 +010000 +01:00:00"},
      {".000 ,000 .999 ,999 .0 .9", ".120 ,120 .12 ,12 .1 .1"},
      {".000000000 .999999999 .0000000000", ".120450000 .12045 .120450000"},
      {"05.000", "03.120"},
      // Elements that must not be taken for a shorter one, or that need a
      // particular next character.
      {"Janet Janx Jan2 Mondays Monx MSTx", "Janet Janx Mar8 Saturdays Monx CETx"},
      {"1 15 150", "3 05 050"},
      {"2006 2 20062", "2025 8 20258"},
      {"_2006 __2006", "_2025  67025"},
      {"1.0001 .09 .90", "3.0003 .09 .90"},
      {"Y M D YYYY-MM-DD hh:mm:ss", "Y M D YYYY-MM-DD hh:mm:ss"},
      {"-08 Z08 P p", "-08 Z08 P p"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLayout(t, c.layout), c.want) << c.layout;
}

// The hours sit on both sides of noon and midnight, and the days on both sides of the step from
// one digit to two.
TEST(FormatLayout, TwelveHourClockAndPadding) {
  struct {
    int hour;
    int day;
    std::string_view want;
  } cases[] = {
      {0, 1, "12 12 AM am| 1|  1|001"},   {11, 9, "11 11 AM am| 9|  9|009"},
      {12, 10, "12 12 PM pm|10| 10|010"}, {13, 31, "1 01 PM pm|31| 31|031"},
      {23, 5, "11 11 PM pm| 5|  5|005"},
  };
  for (const auto& c : cases) {
    // In January the day of the month equals the day of the year, so one number serves all three
    // day elements.
    const Time t = At(2024, 1, c.day, c.hour, 0, 0, 0, 0, "UTC");
    EXPECT_EQ(FormatLayout(t, "3 03 PM pm|_2|__2|002"), c.want) << c.hour;
  }
  // Day 366 of a leap year, and a year below 1000.
  EXPECT_EQ(FormatLayout(At(2024, 12, 31, 0, 0, 0, 0, 0, "UTC"), "__2 002"), "366 366");
  EXPECT_EQ(FormatLayout(At(5, 2, 3, 0, 0, 0, 0, 0, "UTC"), "2006 06"), "0005 05");
}

// The layout names the zone abbreviation and then the ten offset forms. An empty zone makes "MST"
// fall back to digits, which at offset zero reads "+0000" and not "Z".
TEST(FormatLayout, OffsetsAndZones) {
  const std::string_view layout =
      "MST|-0700|-07:00|-07|-070000|-07:00:00|Z0700|Z07:00|Z07|Z070000|Z07:00:00";
  struct {
    int32_t offset;
    std::string zone;
    std::string_view want;
  } cases[] = {
      {0, "UTC", "UTC|+0000|+00:00|+00|+000000|+00:00:00|Z|Z|Z|Z|Z"},
      {-7 * 3600, "MST",
       "MST|-0700|-07:00|-07|-070000|-07:00:00|-0700|-07:00|-07|-070000|-07:00:00"},
      {-(3 * 3600 + 30 * 60 + 15), "",
       "-0330|-0330|-03:30|-03|-033015|-03:30:15|-0330|-03:30|-03|-033015|-03:30:15"},
      {5 * 3600 + 45 * 60, "+0545",
       "+0545|+0545|+05:45|+05|+054500|+05:45:00|+0545|+05:45|+05|+054500|+05:45:00"},
      {0, "", "+0000|+0000|+00:00|+00|+000000|+00:00:00|Z|Z|Z|Z|Z"},
  };
  for (const auto& c : cases) {
    const Time t = At(2025, 7, 1, 12, 0, 0, 0, c.offset, c.zone);
    EXPECT_EQ(FormatLayout(t, layout), c.want) << c.offset;
  }
}

TEST(FormatLayout, FractionsOfWholeSecond) {
  const Time t = At(2025, 7, 1, 12, 0, 7, 0, 0, "UTC");
  EXPECT_EQ(FormatLayout(t, "05.000|05,999|05.9|05.00"), "07.000|07|07|07.00");
  const Time u = At(2025, 7, 1, 12, 0, 7, 5, 0, "UTC");
  // Five nanoseconds show in the ninth digit alone. The eight-digit form cuts it off, trims the
  // zeros that remain and drops the point too, which leaves nothing between the bars.
  EXPECT_EQ(FormatLayout(u, ".999999999|.99999999|.000000000"), ".000000005||.000000005");
}

TEST(FormatRFC3339, WholeAndNano) {
  const Time t = At(2025, 3, 8, 5, 51, 3, 500'000'000, 3600, "CET");
  EXPECT_EQ(FormatRFC3339(t), "2025-03-08T05:51:03+01:00");
  EXPECT_EQ(FormatRFC3339Nano(t), "2025-03-08T05:51:03.5+01:00");
  // The same moment in UTC: the hour falls from 5 to 4 and the offset becomes "Z".
  EXPECT_EQ(FormatRFC3339Nano(t.Utc()), "2025-03-08T04:51:03.5Z");
  // Pins down that a default Time is the first second of year 1 at offset zero.
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  const Time ny = At(2025, 11, 2, 1, 30, 0, 0, -4 * 3600, "EDT");
  EXPECT_EQ(FormatRFC3339(ny), "2025-11-02T01:30:00-04:00");
}

}  // namespace
}  // namespace ferrix::base
