#include "scheduler/cron.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <gtest/gtest.h>

#include "base/layout.h"

namespace ferrix::scheduler {
namespace {

using namespace std::chrono_literals;

// The instant whose wall clock at the given offset reads y-m-d h:mi:s.
base::Time Wall(int64_t y, int m, int d, int h, int mi, int s, int32_t offset) {
  base::Time t;
  t.unix_sec = base::DaysFromCivil(y, m, d) * 86400 + h * 3600 + mi * 60 + s - offset;
  return t;
}

TEST(ParseCron, Errors) {
  struct {
    std::string_view spec;
    std::string_view want;
  } cases[] = {
      {"", "empty spec string"},
      {"* * * *", "expected exactly 6 fields, found 4: [* * * *]"},
      {"0 * * * * * *", "expected exactly 6 fields, found 7: [0 * * * * * *]"},
      {"   ", "expected exactly 6 fields, found 0: []"},
      {"CRON_TZ=UTC 30 2 * * *", "expected exactly 6 fields, found 5: [30 2 * * *]"},
      {"TZ=UTC", "expected exactly 6 fields, found 0: []"},
      {"@daily", "parser does not accept descriptors: @daily"},
      {"TZ=UTC @every 5m", "parser does not accept descriptors: @every 5m"},
      {"CRON_TZ=Mars/Olympus 0 * * * * *",
       "provided bad location Mars/Olympus: unknown time zone Mars/Olympus"},
      {"TZ=../etc/passwd 0 * * * * *",
       "provided bad location ../etc/passwd: time: invalid location name"},
      {"x * * * * *", R"(failed to parse int from x: strconv.Atoi: parsing "x": invalid syntax)"},
      {"0 -5 * * * *", R"(failed to parse int from : strconv.Atoi: parsing "": invalid syntax)"},
      {"0 0 0 * foo *",
       R"(failed to parse int from foo: strconv.Atoi: parsing "foo": invalid syntax)"},
      {"99999999999999999999 * * * * *",
       "failed to parse int from 99999999999999999999: strconv.Atoi: parsing "
       "\"99999999999999999999\": value out of range"},
      {"*/-1 * * * * *", "negative number (-1) not allowed: -1"},
      {"1-2-3 * * * * *", "too many hyphens: 1-2-3"},
      {"*/2/3 * * * * *", "too many slashes: */2/3"},
      {"*/0 * * * * *", "step of range should be a positive number: */0"},
      {"5/0 * * * * *", "step of range should be a positive number: 5/0"},
      {"0 0 0 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"60 * * * * *", "end of range (60) above maximum (59): 60"},
      {"0 0 24 * * *", "end of range (24) above maximum (23): 24"},
      {"0 0 0 * 13 *", "end of range (13) above maximum (12): 13"},
      {"0 0 0 * * 7", "end of range (7) above maximum (6): 7"},
      {"0 0 5-3 * * *", "beginning of range (5) beyond end of range (3): 5-3"},
      {"0 0 0 * DEC-jan *", "beginning of range (12) beyond end of range (1): DEC-jan"},
      // Only the first bad field is reported.
      {"0 99 99 * * *", "end of range (99) above maximum (59): 99"},
  };
  for (const auto& c : cases) {
    auto s = ParseCron(c.spec);
    ASSERT_FALSE(s.has_value()) << c.spec;
    EXPECT_EQ(s.error().message, c.want) << c.spec;
  }
}

TEST(ParseCron, FieldsAndNames) {
  auto s = ParseCron("0,30 1-3 */6 ? jan-MAR,Dec sun,Sat");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->second, (1ull << 0) | (1ull << 30));
  EXPECT_EQ(s->minute, 0b1110ull);
  EXPECT_EQ(s->hour, (1ull << 0) | (1ull << 6) | (1ull << 12) | (1ull << 18));
  EXPECT_EQ(s->dom, SpecSchedule::kStarBit | (((1ull << 31) - 1) << 1));
  EXPECT_EQ(s->month, 0b1110ull | (1ull << 12));
  EXPECT_EQ(s->dow, (1ull << 0) | (1ull << 6));
  // White space of any kind and amount separates fields.
  EXPECT_TRUE(ParseCron(" 0\t*  *\n* * *\xc2\xa0").has_value());
  EXPECT_EQ(SplitFields("a\xc2\xa0"
                        "b\xe3\x80\x80 c"),
            (std::vector<std::string_view>{"a", "b", "c"}));
}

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
    EXPECT_EQ(base::FormatRFC3339(s->zone.At(next.unix_sec)), c.want)
        << c.spec << " after " << base::FormatRFC3339(c.after);
  }
}

TEST(SpecSchedule, NextIsStrictlyLaterAndWholeSeconds) {
  auto s = ParseCron("TZ=UTC * * * * * *");
  ASSERT_TRUE(s.has_value());
  base::Time after = Wall(2025, 3, 8, 5, 55, 0, 0);
  EXPECT_EQ(s->Next(after).unix_sec, after.unix_sec + 1);
  after.nsec = 500'000'000;
  const base::Time next = s->Next(after);
  EXPECT_EQ(next.unix_sec, after.unix_sec + 1);
  EXPECT_EQ(next.nsec, 0);
}

TEST(SpecSchedule, NoActivationGivesZeroTime) {
  auto s = ParseCron("0 0 0 30 2 *");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Next(Wall(2025, 1, 1, 0, 0, 0, 0)).IsZero());
}

// Expressions without a prefix use the process's local zone.
TEST(SpecSchedule, LocalZoneByDefault) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  auto s = ParseCron("0 30 2 * * *");
  ASSERT_TRUE(s.has_value());
  const base::Time next = s->Next(Wall(2025, 3, 29, 2, 30, 0, 3600));
  EXPECT_EQ(base::FormatRFC3339(next), "2025-03-31T02:30:00+02:00");
  EXPECT_EQ(next.zone, "CEST");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Waits (generously) until pred holds; the runner's timing is not asserted.
template <typename Pred>
bool WaitFor(std::mutex& mu, std::condition_variable& cv, Pred pred) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, 20s, pred);
}

// Counts runs; shared with the runs, which may outlive a test's scope.
class Counter {
 public:
  Cron::Func Fn() const {
    return [s = state_] {
      std::lock_guard lock(s->mu);
      ++s->count;
      s->cv.notify_all();
    };
  }
  int Get() const {
    std::lock_guard lock(state_->mu);
    return state_->count;
  }
  bool WaitAtLeast(int n) const {
    return WaitFor(state_->mu, state_->cv, [&] { return state_->count >= n; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(Cron, EntryIdsAndNextTimes) {
  Cron cron;
  auto a = cron.AddFunc("0 0 0 1 1 *", [] {});
  auto b = cron.AddFunc("TZ=UTC 0 0 12 * * *", [] {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, 1);
  EXPECT_EQ(*b, 2);
  auto bad = cron.AddFunc("@hourly", [] {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "parser does not accept descriptors: @hourly");
  // Not started: nothing computed yet.
  ASSERT_TRUE(cron.Entry(2).has_value());
  EXPECT_TRUE(cron.Entry(2)->next.IsZero());

  cron.Start();
  const base::Time now = base::Time::Now();
  const auto e = cron.Entry(2);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->next.After(now));
  EXPECT_EQ(e->next.Utc().unix_sec % 86400, 12 * 3600);
  EXPECT_TRUE(e->prev.IsZero());

  cron.Remove(2);
  EXPECT_FALSE(cron.Entry(2).has_value());
  auto c = cron.AddFunc("* * * * * *", [] {});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, 3);  // ids are never reused
  ASSERT_TRUE(cron.Entry(3).has_value());
  EXPECT_FALSE(cron.Entry(3)->next.IsZero());  // added while running
  EXPECT_EQ(cron.Entries().size(), 2u);

  cron.Stop();
  EXPECT_FALSE(cron.Running());
  auto d = cron.AddFunc("* * * * * *", [] {});
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(cron.Entry(*d)->next.IsZero());  // stopped: not computed
}

TEST(Cron, FiresEntriesAndRemovesThem) {
  Cron cron;
  Counter never;
  const EntryID removed_early = *cron.AddFunc("* * * * * *", never.Fn());
  cron.Remove(removed_early);
  cron.Start();

  Counter fired;
  const EntryID id = *cron.AddFunc("* * * * * *", fired.Fn());
  ASSERT_TRUE(fired.WaitAtLeast(1));
  const auto e = cron.Entry(id);
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->prev.IsZero());
  EXPECT_TRUE(e->next.After(e->prev));

  // Removed while running: no new run starts (one may be on its way).
  Counter removed;
  const EntryID removed_late = *cron.AddFunc("* * * * * *", removed.Fn());
  ASSERT_TRUE(removed.WaitAtLeast(1));
  cron.Remove(removed_late);
  const int at_removal = removed.Get();
  ASSERT_TRUE(fired.WaitAtLeast(fired.Get() + 2));
  EXPECT_LE(removed.Get(), at_removal + 1);
  EXPECT_EQ(never.Get(), 0);
  cron.Stop();
}

TEST(Cron, StopEndsFiringAndStartResumes) {
  Cron cron;
  Counter fired;
  ASSERT_TRUE(cron.AddFunc("* * * * * *", fired.Fn()));
  cron.Start();
  cron.Start();  // already running: no second runner
  ASSERT_TRUE(fired.WaitAtLeast(1));
  cron.Stop();
  cron.Stop();
  const int at_stop = fired.Get();

  // A second runner serves as the clock.
  Cron clock;
  Counter ticks;
  ASSERT_TRUE(clock.AddFunc("* * * * * *", ticks.Fn()));
  clock.Start();
  ASSERT_TRUE(ticks.WaitAtLeast(2));
  EXPECT_LE(fired.Get(), at_stop + 1);

  cron.Start();
  ASSERT_TRUE(fired.WaitAtLeast(fired.Get() + 1));
}

TEST(Cron, AFiringDoesNotWaitForTheRunBefore) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    bool first_saw_second = false;
  };
  auto state = std::make_shared<State>();
  Cron cron;
  ASSERT_TRUE(cron.AddFunc("* * * * * *", [state] {
    std::unique_lock lock(state->mu);
    const int n = ++state->started;
    state->cv.notify_all();
    if (n == 1) {
      // Held until the next firing has begun its own run.
      state->first_saw_second = state->cv.wait_for(lock, 20s, [&] { return state->started >= 2; });
      state->cv.notify_all();
    }
  }));
  cron.Start();
  EXPECT_TRUE(WaitFor(state->mu, state->cv, [&] { return state->first_saw_second; }));
  cron.Stop();
}

}  // namespace
}  // namespace ferrix::scheduler
