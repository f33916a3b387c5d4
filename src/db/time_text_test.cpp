/*
 * Checks the store's time text in both directions. The first test formats times and reads the
 * result back, the second feeds the parser the other accepted spellings, and the third feeds it
 * texts it must refuse. Expected instants come from Unix, which does its own arithmetic on UTC
 * fields, so they do not depend on the parser under test.
 */
#include "db/time_text.h"

#include <gtest/gtest.h>

#include "db/test_util.h"

namespace ferrix::db {
namespace {

// The fields are taken as UTC; no zone offset is applied.
int64_t Unix(int y, int m, int d, int h, int mi, int s) {
  return base::DaysFromCivil(y, m, d) * 86400 + h * 3600 + mi * 60 + s;
}

TEST(TimeText, FormatsLocalTimeWithOffset) {
  // The expected texts hold only in Berlin time, +01:00 in March and +02:00 in July, so the test
  // stops here without it.
  ASSERT_TRUE(testing::kBerlin);
  struct Case {
    base::Time t;
    const char* text;
  } cases[] = {
      {base::Time::LocalFromUnix(Unix(2025, 3, 8, 4, 51, 3), 42'100'000),
       "2025-03-08 05:51:03.0421+01:00"},
      {base::Time::LocalFromUnix(Unix(2025, 7, 1, 10, 0, 0)), "2025-07-01 12:00:00+02:00"},
      {base::Time::LocalFromUnix(Unix(2025, 7, 1, 10, 0, 0), 1),
       "2025-07-01 12:00:00.000000001+02:00"},
      // A time held in another zone is written in local time.
      {base::Time::LocalFromUnix(Unix(2025, 12, 31, 23, 30, 0), 500'000'000).Utc(),
       "2026-01-01 00:30:00.5+01:00"},
      {base::Time{}, "0001-01-01 00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDbTime(c.t), c.text);
    auto back = ParseDbTime(c.text);
    ASSERT_TRUE(back) << back.error().message;
    // Compares with the time that was formatted, so each row is a full round trip, the zero time
    // included.
    EXPECT_TRUE(back->Equal(c.t)) << c.text;
  }
  EXPECT_TRUE(ParseDbTime("0001-01-01 00:00:00+00:00")->IsZero());
}

TEST(TimeText, ReadsOtherSpellings) {
  // The instant most rows spell in different ways; the row without seconds is 3 less, as its :03
  // is absent.
  const int64_t base_utc = Unix(2025, 3, 8, 4, 51, 3);
  struct Case {
    const char* text;
    int64_t unix_sec;
    int32_t nsec;
    int32_t offset;
  } cases[] = {
      {"2025-03-08 05:51:03.0421+01:00", base_utc, 42'100'000, 3600},
      {"2025-03-08T05:51:03.0421+01:00", base_utc, 42'100'000, 3600},
      {"2025-03-08 05:51:03+0100", base_utc, 0, 3600},
      {"2025-03-08T04:51:03Z", base_utc, 0, 0},
      {"2025-03-08T04:51:03.5z", base_utc, 500'000'000, 0},
      {"2025-03-08 00:51:03-04:00", base_utc, 0, -4 * 3600},
      // Without an offset a text is UTC, as SQLite's own CURRENT_TIMESTAMP is.
      {"2025-03-08 04:51:03", base_utc, 0, 0},
      {"2025-03-08 04:51:03.123456789999", base_utc, 123'456'789, 0},
      {"2025-03-08 04:51", base_utc - 3, 0, 0},
      {"2025-03-08", Unix(2025, 3, 8, 0, 0, 0), 0, 0},
      {"2024-02-29 00:00:00+00:00", Unix(2024, 2, 29, 0, 0, 0), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseDbTime(c.text);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->unix_sec, c.unix_sec);
    EXPECT_EQ(t->nsec, c.nsec);
    // The instant alone would not show whether the written offset was kept, so it is compared too.
    EXPECT_EQ(t->offset, c.offset);
  }
}

TEST(TimeText, RefusesWhatIsNoTime) {
  for (const char* text :
       {"", "yesterday", "2025-3-8", "2025-13-01", "2025-02-29", "2025-04-31",
        "2025-03-08 24:00:00", "2025-03-08 05:60", "2025-03-08 05:51:03.",
        "2025-03-08 05:51:03+01:00 extra", "2025-03-08X05:51:03", "2025-03-08 05:51:03+1"}) {
    auto t = ParseDbTime(text);
    EXPECT_FALSE(t) << text;
    // A text accepted by mistake has no error to read; the guard lets the loop go on to the next
    // one.
    if (!t) {
      EXPECT_NE(t.error().message.find("as a point in time"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace ferrix::db
