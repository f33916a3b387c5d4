/*
 * Exercises the Cron runner against the real clock, using every-second entries where firing
 * matters. Runs report through a mutex, a condition variable and a count held by shared_ptr, and
 * the test thread waits for a number of runs instead of sleeping. Where a run must not happen,
 * another entry or a second runner marks the passing of time, and the checks leave room for one
 * run already under way.
 */
#include "scheduler/cron.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace ferrix::scheduler {
namespace {

using namespace std::chrono_literals;

// Waits (generously) until pred holds; the runner's timing is not asserted.
template <typename Pred>
bool WaitFor(std::mutex& mu, std::condition_variable& cv, Pred pred) {
  std::unique_lock lock(mu);
  // The predicate runs with mu held, so it may read the guarded state. A false result means that
  // it still did not hold after 20 seconds.
  return cv.wait_for(lock, 20s, pred);
}

// Counts runs; shared with the runs, which may outlive a test's scope.
class Counter {
 public:
  Cron::Func Fn() const {
    // Captures the shared_ptr by value and not this, so a late run still finds a live State after
    // the Counter is gone.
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
  // n is a total since construction, not a number of further runs; callers who want two more pass
  // Get() + 2.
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
  // The remainder is the second of the UTC day, and the hour field 12 makes it 43200.
  EXPECT_EQ(e->next.Utc().unix_sec % 86400, 12 * 3600);
  EXPECT_TRUE(e->prev.IsZero());

  cron.Remove(2);
  EXPECT_FALSE(cron.Entry(2).has_value());
  auto c = cron.AddFunc("* * * * * *", [] {});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, 3);  // ids are never reused
  ASSERT_TRUE(cron.Entry(3).has_value());
  EXPECT_FALSE(cron.Entry(3)->next.IsZero());  // added while running
  // Ids 1 and 3 are left: 2 was removed, and the refused "@hourly" neither added an entry nor used
  // up an id.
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
  // Two more firings of the other entry span about a second, time enough for the removed one to
  // have come due again.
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
  // The allowance covers a run that was launched just before Stop but had not yet counted itself.
  EXPECT_LE(fired.Get(), at_stop + 1);

  cron.Start();
  // The entry was added before the first Start, so a new run shows that Stop keeps the entries.
  ASSERT_TRUE(fired.WaitAtLeast(fired.Get() + 1));
}

// The first run blocks until a second one has started. If firings were run one after another,
// started would stay at 1, the wait would time out and first_saw_second would remain false.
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
    // wait_for gives up this lock while it waits, which lets the second run in to raise started.
    std::unique_lock lock(state->mu);
    const int n = ++state->started;
    state->cv.notify_all();
    if (n == 1) {
      // Held until the next firing has begun its own run.
      state->first_saw_second = state->cv.wait_for(lock, 20s, [&] { return state->started >= 2; });
      // The second run's notification comes before the flag is set, so the test thread needs this
      // one to see it.
      state->cv.notify_all();
    }
  }));
  cron.Start();
  EXPECT_TRUE(WaitFor(state->mu, state->cv, [&] { return state->first_saw_second; }));
  cron.Stop();
}

}  // namespace
}  // namespace ferrix::scheduler
