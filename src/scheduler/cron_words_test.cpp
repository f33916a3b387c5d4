/*
 * Pins the wording, the error messages and the firing times that the schedule helpers produce,
 * using tables of expressions. The expected strings are compared in full, so a changed comma or
 * word order fails a row. Firing times are checked as distances from a fixed start, with the zone
 * written into each expression so that the server's own zone has no influence.
 */
#include "scheduler/cron_words.h"

#include <gtest/gtest.h>

namespace ferrix::scheduler {
namespace {

// Rows without a zone prefix expect no zone clause, since that is added only when the schedule's
// zone name differs from the local one. The "TZ=UTC" row therefore needs a local zone whose name
// is not "UTC".
TEST(DescribeSchedule, Words) {
  struct {
    std::string_view expr, want;
  } cases[] = {
      {"0 */15 * * * *", "every 15 minutes, at second 0"},
      {"*/15 * * * *", "every 15 minutes, at second 0"},
      {"* * * * * *", "every second"},
      {"*/10 * * * * *", "every 10 seconds"},
      {"0 * * * * *", "every minute, at second 0"},
      {"* * * * *", "every minute, at second 0"},
      {"0 0 * * * *", "every hour, at minute 0, at second 0"},
      {"0 0 */6 * * *", "every 6 hours, at minute 0, at second 0"},
      {"30 2 * * *", "at 02:30:00, every day"},
      {"0 0 9,17 * * *", "at 09:00:00 and 17:00:00, every day"},
      {"0 0 9 * * mon-fri", "at 09:00:00, on Monday through Friday"},
      {"0 0 9 * * sun,sat", "at 09:00:00, on Sunday and Saturday"},
      {"0 0 0 1 * *", "at 00:00:00, on day 1 of the month"},
      {"0 0 0 1,15 * *", "at 00:00:00, on days 1 and 15 of the month"},
      {"0 0 0 */2 * *", "at 00:00:00, on every 2nd day of the month"},
      {"0 0 0 1 * mon", "at 00:00:00, on day 1 of the month or on Monday"},
      {"0 0 0 1 * ?", "at 00:00:00, on day 1 of the month"},
      {"0 0 0 1-31 * mon", "at 00:00:00, every day"},
      {"0 0 12 * jan-mar,dec *", "at 12:00:00, every day, in January through March and December"},
      {"0 * 9-17 * * *", "every minute, during hours 9 through 17, at second 0"},
      {"*/5 0 * * * *", "every 5 seconds, during minute 0"},
      {"0 0,30 9 * * *", "every 30 minutes, during hour 9, at second 0"},
      {"0 0,20 9 * * *", "at hour 9, at minutes 0 and 20, at second 0, every day"},
      {"0 0,20 9 * * 1", "at hour 9, at minutes 0 and 20, at second 0, on Monday"},
      {"5/20 * * * * *", "every minute, at seconds 5, 25 and 45"},
      {"TZ=UTC 0 30 2 * * *", "at 02:30:00, every day, UTC time"},
      {"CRON_TZ=Europe/Berlin 0 0 8 * * *", "at 08:00:00, every day, Europe/Berlin time"},
      // Empty list elements are ignored: a field of nothing never matches.
      {"0 , * * * *", "never: the minute field allows no value"},
  };
  for (const auto& c : cases) {
    auto words = DescribeSchedule(c.expr);
    // A schedule that never fires is still a successful description; only text the parser refuses
    // gives an error.
    ASSERT_TRUE(words.has_value()) << c.expr << ": " << words.error().message;
    EXPECT_EQ(*words, c.want) << c.expr;
  }
}

TEST(DescribeSchedule, ParserMessages) {
  struct {
    std::string_view expr, want;
  } cases[] = {
      {"", "empty spec string"},
      {"* * * *", "expected exactly 6 fields, found 4: [* * * *]"},
      {"0 25 * * *", "end of range (25) above maximum (23): 25"},
      // A zone prefix counts as a field, as in the scheduler: five fields after it are refused.
      {"TZ=UTC 30 2 * * *", "expected exactly 6 fields, found 5: [30 2 * * *]"},
      {"@daily", "parser does not accept descriptors: @daily"},
      {"0 0 0 * * 8", "end of range (8) above maximum (6): 8"},
  };
  for (const auto& c : cases) {
    auto words = DescribeSchedule(c.expr);
    ASSERT_FALSE(words.has_value()) << c.expr;
    EXPECT_EQ(words.error().message, c.want) << c.expr;
    // The start time has no effect here, because NextFirings returns the parse error before using
    // it. Both functions must pass on the same message.
    auto next = NextFirings(c.expr, base::Time::Now(), 5);
    ASSERT_FALSE(next.has_value()) << c.expr;
    EXPECT_EQ(next.error().message, c.want) << c.expr;
  }
}

TEST(NextFirings, Times) {
  // This instant is itself midnight on the first of a month, yet the monthly row expects 31 days
  // (1 February) and 59 days (31 + 28, 1 March): a firing at the start time is not reported.
  const base::Time from = base::Time::WithOffset(1767225600, 0, 0);  // 2026-01-01T00:00:00Z
  struct {
    std::string_view expr;
    size_t n;
    std::vector<int64_t> want;  // seconds after `from`
  } cases[] = {
      {"TZ=UTC 0 */15 * * * *", 5, {900, 1800, 2700, 3600, 4500}},
      {"TZ=UTC 0 30 2 * * *", 2, {9000, 9000 + 86400}},
      {"TZ=UTC 0 0 0 1 * *", 2, {31 * 86400, 59 * 86400}},
      // No 30 February: the schedule never fires.
      {"TZ=UTC 0 0 0 30 feb *", 5, {}},
      {"TZ=UTC * * * * * *", 0, {}},
  };
  for (const auto& c : cases) {
    auto next = NextFirings(c.expr, from, c.n);
    // An empty list is a valid result, both for a date that never comes and for n = 0, so success
    // is checked apart from the contents.
    ASSERT_TRUE(next.has_value()) << c.expr << ": " << next.error().message;
    std::vector<int64_t> got;
    for (const auto& t : *next) got.push_back(t.unix_sec - from.unix_sec);
    EXPECT_EQ(got, c.want) << c.expr;
  }
}

}  // namespace
}  // namespace ferrix::scheduler
