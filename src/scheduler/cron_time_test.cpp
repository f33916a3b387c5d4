/*
 * Checks SpecSchedule::Next at fixed instants, with schedules built by ParseCron, so parser and
 * calendar search are tested together. Wall makes the starting instant from a clock reading and
 * its offset from UTC, which tells apart the two passes of a repeated hour, such as 02:30 at
 * +02:00 and again at +01:00. Rows with a named zone need the time-zone database to be present.
 * The last test changes the TZ variable of the whole process and puts it back.
 */
#include "scheduler/cron_time.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "base/layout.h"
#include "scheduler/cron_parse.h"

namespace ferrix::scheduler {
namespace {

// The instant whose wall clock at the given offset reads y-m-d h:mi:s.
base::Time Wall(int64_t y, int m, int d, int h, int mi, int s, int32_t offset) {
  base::Time t;
  // The offset counts seconds east of UTC, so it is taken off: 02:30 at 3600 is 01:30 UTC. Only
  // unix_sec is set, and it is the one member that Next reads from its argument.
  t.unix_sec = base::DaysFromCivil(y, m, d) * 86400 + h * 3600 + mi * 60 + s - offset;
  return t;
}

// In the spring row for Berlin the search starts just after 02:30 on 29 March and first matches
// the wall time 02:30 on 30 March. The clock jumps from 02:00 to 03:00 that night, so Instants
// finds no instant with that reading, and the search moves on to 31 March.
TEST(SpecSchedule, NextActivation) {
  struct {
    std::string_view spec;
    base::Time after;
    std::string_view want;  // in the expression's own zone
  } cases[] = {
      {"TZ=UTC 0 */5 * * * *", Wall(2025, 3, 8, 5, 51, 3, 0), "2025-03-08T05:55:00Z"},
      {"TZ=UTC 30 */5 * * * *", Wall(2025, 3, 8, 5, 55, 30, 0), "2025-03-08T06:00:30Z"},
      {"TZ=UTC 15,45 * * * * *", Wall(2025, 3, 8, 5, 51, 20, 0), "2025-03-08T05:51:45Z"},
      {"TZ=UTC 0 0 0 * * *", Wall(2025, 12, 31, 23, 59, 59, 0), "2026-01-01T00:00:00Z"},
      {"TZ=UTC 0 0 0 29 2 *", Wall(2025, 3, 1, 0, 0, 0, 0), "2028-02-29T00:00:00Z"},
      {"TZ=UTC 0 0 0 31 * *", Wall(2025, 4, 1, 0, 0, 0, 0), "2025-05-31T00:00:00Z"},
      {"TZ=UTC 0 0 20/2 * * *", Wall(2025, 7, 1, 21, 0, 0, 0), "2025-07-01T22:00:00Z"},
      {"TZ=UTC 0 0 20/2 * * *", Wall(2025, 7, 1, 22, 0, 0, 0), "2025-07-02T20:00:00Z"},
      {"TZ=UTC 0 0,30 8-10/2 * * *", Wall(2025, 7, 1, 8, 30, 0, 0), "2025-07-01T10:00:00Z"},
      // Names in any case; 28 March 2025 is a Friday.
      {"TZ=UTC 0 0 9 * JAN-mar mon-FRI", Wall(2025, 3, 28, 9, 0, 0, 0), "2025-03-31T09:00:00Z"},
      {"TZ=UTC 0 0 9 * JAN-mar mon-FRI", Wall(2025, 3, 31, 9, 0, 0, 0), "2026-01-01T09:00:00Z"},
      // Both day fields restricted: either matches (Friday or the 13th).
      {"TZ=UTC 0 0 0 13 * 5", Wall(2025, 7, 5, 0, 0, 0, 0), "2025-07-11T00:00:00Z"},
      {"TZ=UTC 0 0 0 13 * 5", Wall(2025, 7, 11, 0, 0, 0, 0), "2025-07-13T00:00:00Z"},
      {"TZ=UTC 0 0 0 1-31 * fri", Wall(2025, 7, 5, 0, 0, 0, 0), "2025-07-06T00:00:00Z"},
      // One of them "*" or "?": both must match.
      {"TZ=UTC 0 0 0 13 * ?", Wall(2025, 7, 5, 0, 0, 0, 0), "2025-07-13T00:00:00Z"},
      {"TZ=UTC 0 0 0 * * 5", Wall(2025, 7, 5, 0, 0, 0, 0), "2025-07-11T00:00:00Z"},
      {"TZ=UTC 0 0 0 */1 * 5", Wall(2025, 7, 5, 0, 0, 0, 0), "2025-07-11T00:00:00Z"},
      {"TZ=UTC 0 0 0 13 * *", Wall(2025, 6, 14, 0, 0, 0, 0), "2025-07-13T00:00:00Z"},
      // Zone prefixes.
      {"CRON_TZ=UTC 0 30 2 * * *", Wall(2025, 7, 1, 3, 0, 0, 0), "2025-07-02T02:30:00Z"},
      {"CRON_TZ=America/New_York 0 0 9 * * *", Wall(2025, 7, 1, 12, 0, 0, 0),
       "2025-07-01T09:00:00-04:00"},
      {"TZ=Asia/Kolkata 0 30 5 * * *", Wall(2025, 6, 30, 23, 0, 0, 0), "2025-07-01T05:30:00+05:30"},
      // A daily time in the spring gap is skipped that day.
      {"CRON_TZ=Europe/Berlin 0 30 2 * * *", Wall(2025, 3, 29, 2, 30, 0, 3600),
       "2025-03-31T02:30:00+02:00"},
      // A daily time in the repeated hour fires once, at its first occurrence.
      {"CRON_TZ=Europe/Berlin 0 30 2 * * *", Wall(2025, 10, 26, 0, 0, 0, 7200),
       "2025-10-26T02:30:00+02:00"},
      {"CRON_TZ=Europe/Berlin 0 30 2 * * *", Wall(2025, 10, 26, 2, 30, 0, 7200),
       "2025-10-27T02:30:00+01:00"},
      {"CRON_TZ=Europe/Berlin 0 30 2 * * *", Wall(2025, 10, 26, 2, 10, 0, 3600),
       "2025-10-27T02:30:00+01:00"},
      {"CRON_TZ=Europe/Berlin 0 */15 2 * * *", Wall(2025, 10, 26, 2, 45, 0, 7200),
       "2025-10-27T02:00:00+01:00"},
      {"CRON_TZ=America/New_York 0 30 1 * * *", Wall(2025, 11, 2, 1, 30, 0, -4 * 3600),
       "2025-11-03T01:30:00-05:00"},
      // Schedules for every hour follow elapsed time through both changes.
      {"CRON_TZ=Europe/Berlin 0 30 * * * *", Wall(2025, 10, 26, 2, 30, 0, 7200),
       "2025-10-26T02:30:00+01:00"},
      {"CRON_TZ=Europe/Berlin 0 30 * * * *", Wall(2025, 10, 26, 2, 30, 0, 3600),
       "2025-10-26T03:30:00+01:00"},
      {"CRON_TZ=Europe/Berlin 0 30 * * * *", Wall(2025, 3, 30, 1, 30, 0, 3600),
       "2025-03-30T03:30:00+02:00"},
      {"CRON_TZ=Europe/Berlin * * * * * *", Wall(2025, 10, 26, 2, 59, 59, 7200),
       "2025-10-26T02:00:00+01:00"},
      {"CRON_TZ=Europe/Berlin * * * * * *", Wall(2025, 10, 26, 2, 50, 0, 7200),
       "2025-10-26T02:50:01+02:00"},
      {"CRON_TZ=Europe/Berlin 0 * * * * *", Wall(2025, 3, 30, 1, 59, 0, 3600),
       "2025-03-30T03:00:00+02:00"},
  };
  for (const auto& c : cases) {
    auto s = ParseCron(c.spec);
    ASSERT_TRUE(s.has_value()) << c.spec << ": " << s.error().message;
    const base::Time next = s->Next(c.after);
    // Next answers in the local zone; showing the instant in the schedule's zone keeps the
    // expected text independent of the machine's setting.
    EXPECT_EQ(base::FormatRFC3339(s->zone.At(next.unix_sec)), c.want)
        << c.spec << " after " << base::FormatRFC3339(c.after);
  }
}

TEST(SpecSchedule, NextIsStrictlyLaterAndWholeSeconds) {
  auto s = ParseCron("TZ=UTC * * * * * *");
  ASSERT_TRUE(s.has_value());
  base::Time after = Wall(2025, 3, 8, 5, 55, 0, 0);
  EXPECT_EQ(s->Next(after).unix_sec, after.unix_sec + 1);
  // Half a second past the starting second must not shift the answer: Next adds 1 to unix_sec and
  // ignores nsec, so 05:55:00.5 still gives 05:55:01.
  after.nsec = 500'000'000;
  const base::Time next = s->Next(after);
  EXPECT_EQ(next.unix_sec, after.unix_sec + 1);
  EXPECT_EQ(next.nsec, 0);
}

TEST(SpecSchedule, NoActivationGivesZeroTime) {
  // The parser checks each field by itself, so 30 February is accepted. The search then skips
  // through the calendar and gives up once the year is more than five past the starting one; a
  // start in 2025 ends on reaching 2031.
  auto s = ParseCron("0 0 0 30 2 *");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Next(Wall(2025, 1, 1, 0, 0, 0, 0)).IsZero());
}

// Expressions without a prefix use the process's local zone.
TEST(SpecSchedule, LocalZoneByDefault) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the string that getenv returned; afterwards old
  // serves only to tell whether the variable was set.
  const std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  // localtime_r need not look at TZ again by itself, so tzset makes the C library take up the new
  // value.
  tzset();
  auto s = ParseCron("0 30 2 * * *");
  ASSERT_TRUE(s.has_value());
  const base::Time next = s->Next(Wall(2025, 3, 29, 2, 30, 0, 3600));
  EXPECT_EQ(base::FormatRFC3339(next), "2025-03-31T02:30:00+02:00");
  // The abbreviation comes from the process's local zone, which shows that the result is local
  // time and not merely at a matching offset.
  EXPECT_EQ(next.zone, "CEST");
  // An unset TZ and an empty one mean different things to the C library, so an unset variable is
  // removed again and not set to "".
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Without this call the C library could go on using Berlin time in tests that run later in the
  // same process.
  tzset();
}

}  // namespace
}  // namespace ferrix::scheduler
