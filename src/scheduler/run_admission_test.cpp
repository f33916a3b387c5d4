#include "scheduler/run_admission.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ferrix::scheduler {
namespace {

using Ticket = RunAdmission::Ticket;
using Refusal = RunAdmission::Refusal;
using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

Ticket MustClaim(RunAdmission& a, uint64_t job, uint64_t group) {
  auto t = a.Claim(job, group);
  EXPECT_TRUE(t.has_value()) << "job " << job;
  return std::move(*t);
}

// A ticket waiting on a thread of its own; the future says whether it got its
// turn (its destructor waits for the thread, before the ticket goes).
struct Waiter {
  std::unique_ptr<Ticket> ticket;
  std::future<bool> turn;
};

Waiter StartWaiting(RunAdmission& a, uint64_t job, uint64_t group,
                    std::function<void()> after_turn = {}) {
  Waiter w{std::make_unique<Ticket>(MustClaim(a, job, group)), {}};
  Ticket* t = w.ticket.get();
  w.turn = std::async(std::launch::async, [t, after_turn] {
    const bool ok = t->WaitTurn();
    if (ok && after_turn) after_turn();
    return ok;
  });
  return w;
}

TEST(RunAdmissionTest, AJobHoldsOnePlaceWhateverItsState) {
  RunAdmission a(1);
  const uint64_t g = a.NewGroup();
  const uint64_t other = a.NewGroup();
  EXPECT_NE(g, other);

  std::optional<Ticket> first = MustClaim(a, 7, g);
  // Claimed, not started: taken, from any group.
  EXPECT_EQ(a.Claim(7, g).error(), Refusal::kJobBusy);
  EXPECT_EQ(a.Claim(7, other).error(), Refusal::kJobBusy);
  ASSERT_TRUE(first->WaitTurn());
  EXPECT_EQ(a.Claim(7, g).error(), Refusal::kJobBusy);

  // Another job waits for the slot; while it waits its job is taken too.
  Waiter second = StartWaiting(a, 8, g);
  ASSERT_TRUE(Eventually([&] { return a.Waiting() == 1; }));
  EXPECT_EQ(a.Claim(8, other).error(), Refusal::kJobBusy);

  first.reset();
  EXPECT_TRUE(second.turn.get());
  auto again = a.Claim(7, g);
  EXPECT_TRUE(again.has_value());
}

TEST(RunAdmissionTest, AtMostLimitRunsAndWaitersStartInTheOrderTheyCame) {
  RunAdmission a(2);
  const uint64_t g = a.NewGroup();
  Ticket r1 = MustClaim(a, 1, g);
  Ticket r2 = MustClaim(a, 2, g);
  ASSERT_TRUE(r1.WaitTurn());
  ASSERT_TRUE(r2.WaitTurn());
  EXPECT_EQ(a.Running(), 2);

  std::mutex mu;
  std::vector<uint64_t> order;
  std::vector<Waiter> waiters;
  for (uint64_t job = 10; job < 14; ++job) {
    waiters.push_back(StartWaiting(a, job, g, [&, job] {
      std::lock_guard lock(mu);
      order.push_back(job);
    }));
    // Queued before the next one comes.
    ASSERT_TRUE(Eventually([&] { return a.Waiting() == job - 9; }));
  }
  // A ticket that waits reports once, with the figures it waits on.
  Ticket late = MustClaim(a, 20, g);
  std::vector<std::pair<int, int>> reported;
  auto late_turn = std::async(std::launch::async, [&] {
    return late.WaitTurn([&](int running, int limit) { reported.emplace_back(running, limit); });
  });
  ASSERT_TRUE(Eventually([&] { return a.Waiting() == 5; }));
  EXPECT_EQ(a.Running(), 2);

  // One slot frees: only the first waiter starts.
  { Ticket done = std::move(r1); }
  EXPECT_TRUE(waiters[0].turn.get());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a.Waiting(), 4u);
  EXPECT_EQ(a.Running(), 2);
  // Then the rest, one freed slot at a time.
  { Ticket done = std::move(r2); }
  EXPECT_TRUE(waiters[1].turn.get());
  for (size_t i = 2; i < waiters.size(); ++i) {
    waiters[i - 2].ticket.reset();
    EXPECT_TRUE(waiters[i].turn.get());
  }
  waiters[2].ticket.reset();
  EXPECT_TRUE(late_turn.get());
  EXPECT_EQ(order, (std::vector<uint64_t>{10, 11, 12, 13}));
  EXPECT_EQ(reported, (std::vector<std::pair<int, int>>{{2, 2}}));
}

TEST(RunAdmissionTest, StoppingAGroupReleasesItsWaitersOnly) {
  RunAdmission a(1);
  const uint64_t old_group = a.NewGroup();
  const uint64_t new_group = a.NewGroup();
  Ticket running = MustClaim(a, 1, old_group);
  ASSERT_TRUE(running.WaitTurn());
  Waiter old_waiter = StartWaiting(a, 2, old_group);
  ASSERT_TRUE(Eventually([&] { return a.Waiting() == 1; }));
  Waiter new_waiter = StartWaiting(a, 3, new_group);
  ASSERT_TRUE(Eventually([&] { return a.Waiting() == 2; }));
  Ticket claimed = MustClaim(a, 4, old_group);

  a.StopGroup(old_group);
  // The waiter does not hang; its job is free once the ticket goes.
  ASSERT_EQ(old_waiter.turn.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(old_waiter.turn.get());
  EXPECT_FALSE(claimed.WaitTurn());
  EXPECT_EQ(a.Claim(5, old_group).error(), Refusal::kStopped);
  EXPECT_EQ(a.Running(), 1);  // the run under way goes on
  old_waiter.ticket.reset();
  EXPECT_TRUE(a.Claim(2, new_group).has_value());

  // The other group's waiter still gets its turn.
  EXPECT_EQ(new_waiter.turn.wait_for(100ms), std::future_status::timeout);
  { Ticket done = std::move(running); }
  EXPECT_TRUE(new_waiter.turn.get());
}

TEST(RunAdmissionTest, CancelWaitingLeavesRunsUnderWay) {
  RunAdmission a(1);
  const uint64_t g = a.NewGroup();
  Ticket running = MustClaim(a, 1, g);
  ASSERT_TRUE(running.WaitTurn());
  Waiter waiting = StartWaiting(a, 2, g);
  ASSERT_TRUE(Eventually([&] { return a.Waiting() == 1; }));
  Ticket claimed = MustClaim(a, 3, g);
  Waiter behind = StartWaiting(a, 4, g);
  ASSERT_TRUE(Eventually([&] { return a.Waiting() == 2; }));

  EXPECT_FALSE(a.CancelWaiting(1));
  EXPECT_FALSE(a.CancelWaiting(99));
  EXPECT_TRUE(a.CancelWaiting(2));
  EXPECT_TRUE(a.CancelWaiting(3));
  EXPECT_FALSE(waiting.turn.get());
  EXPECT_FALSE(claimed.WaitTurn());
  EXPECT_EQ(a.Waiting(), 1u);
  EXPECT_EQ(a.Running(), 1);

  // The next in line moves up.
  { Ticket done = std::move(running); }
  EXPECT_TRUE(behind.turn.get());
}

TEST(RunAdmissionTest, ALeavingWaiterAndARaisedLimitKeepTheQueueMoving) {
  RunAdmission a(0);  // counts as 1
  EXPECT_EQ(a.Limit(), 1);
  const uint64_t g = a.NewGroup();
  Ticket running = MustClaim(a, 1, g);
  ASSERT_TRUE(running.WaitTurn());
  Waiter w2 = StartWaiting(a, 2, g);
  ASSERT_TRUE(Eventually([&] { return a.Waiting() == 1; }));
  Waiter w3 = StartWaiting(a, 3, g);
  ASSERT_TRUE(Eventually([&] { return a.Waiting() == 2; }));
  Waiter w4 = StartWaiting(a, 4, g);
  ASSERT_TRUE(Eventually([&] { return a.Waiting() == 3; }));

  a.SetLimit(3);
  EXPECT_TRUE(w2.turn.get());
  EXPECT_TRUE(w3.turn.get());
  EXPECT_EQ(a.Running(), 3);
  EXPECT_EQ(w4.turn.wait_for(50ms), std::future_status::timeout);
  w2.ticket.reset();
  EXPECT_TRUE(w4.turn.get());
  EXPECT_EQ(a.Running(), 3);
  EXPECT_EQ(a.Waiting(), 0u);
}

}  // namespace
}  // namespace ferrix::scheduler
