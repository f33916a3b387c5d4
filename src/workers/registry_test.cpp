/*
 * Drives a Registry against real daemons on loopback and a store in a temporary directory. The
 * fixture's helpers store and load a worker, poll it and take a slot. Until the last test nothing
 * starts the poller, so a worker's health changes there only through the Load, PollNow and
 * ReportLost calls of the test itself, and a worker has to be polled up before a slot on it can be
 * taken. A lease holds its slot while it lives, so the local variables that keep leases are part
 * of each scenario.
 */
#include "workers/registry.h"

#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/db.h"
#include "workers/test_rcd.h"

namespace ferrix::workers {
namespace {

using namespace std::chrono_literals;
using base::testing::TempDir;
using ::testing::HasSubstr;
using testing::Rcd;
using testing::TestCA;
using Clock = std::chrono::steady_clock;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::Initialize(dir_ / "ferrix.db");
    ASSERT_TRUE(db) << db.error().message;
    db_ = *db;
    // Polls come 200 ms apart so that the test with the running poller sees changes quickly; one
    // call to a daemon may still take 5 s.
    registry_ = Registry::New(box_, {std::chrono::milliseconds(200), 5s});
  }
  void TearDown() override {
    registry_->Stop();
    (void)db_->Close();
  }

  // Returns with the worker known to the registry but not yet polled. The password is sealed with
  // the box the registry also holds, which is what lets the registry open it again.
  uint64_t AddWorker(const std::string& name, const std::string& url, const std::string& pass,
                     std::vector<std::string> tags = {"dmz"}, int64_t max_runs = 2,
                     std::string ca = "") {
    db::Worker w;
    w.Name = name;
    w.URL = url;
    w.User = "ferrix";
    w.PasswordSealed = *box_->Seal(pass);
    w.Tags = std::move(tags);
    w.MaxRuns = max_runs;
    w.CACert = std::move(ca);
    // The name is in the path so that a lease shows whose roots it carries: worker b gives /srv/b.
    w.LocalRoots = {"/srv/" + name};
    EXPECT_TRUE(db_->CreateWorker(w));
    EXPECT_TRUE(registry_->Load(*db_));
    return w.ID;
  }

  // An unknown ID fails the test but still yields a default status, which is down, so callers can
  // read its fields without a check.
  WorkerStatus Poll(uint64_t id) {
    auto s = registry_->PollNow(id);
    EXPECT_TRUE(s.has_value());
    return s.value_or(WorkerStatus{});
  }

  // With no wait the deadline is already now, so a full or absent tag is refused without waiting.
  // The caller must keep the result for as long as the slot should stay taken.
  auto Take(const std::string& tag, std::chrono::milliseconds wait = 0ms) {
    return registry_->Acquire(tag, Clock::now() + wait, [] { return false; });
  }

  // Declared first and so destroyed last: the directory outlives the store and the registry.
  TempDir dir_;
  std::shared_ptr<SecretBox> box_ = std::make_shared<SecretBox>(std::string(32, 'k'));
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<Registry> registry_;
};

// Follows one worker from unchecked to up, down and up again, with the fields that go with each
// state.
TEST_F(RegistryTest, UpThenDownOnceTheDaemonIsGone) {
  Rcd rcd("ferrix", "pw-1");
  const uint64_t id = AddWorker("w1", rcd.url(), "pw-1");
  auto before = registry_->StatusOf(id);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->state, "down");
  EXPECT_EQ(before->last_error, kNotCheckedYet);

  WorkerStatus s = Poll(id);
  EXPECT_EQ(s.state, "up") << s.last_error;
  EXPECT_EQ(s.version.substr(0, 2), "v1");
  EXPECT_TRUE(s.last_seen);
  EXPECT_FALSE(s.down_since);
  EXPECT_EQ(s.running, 0);
  EXPECT_EQ(s.last_error, "");

  rcd.Kill();
  s = Poll(id);
  EXPECT_EQ(s.state, "down");
  ASSERT_TRUE(s.down_since);
  EXPECT_TRUE(s.last_seen);  // when it last answered
  EXPECT_THAT(s.last_error, HasSubstr("calling core/version"));
  // Kept from the first failed poll, to compare with the polls after it.
  const base::Time since = *s.down_since;
  // Still down: the time it went down stays.
  EXPECT_EQ(Poll(id).down_since->unix_sec, since.unix_sec);
  // The fraction is compared too, since a time set anew within the same second would pass on
  // seconds alone.
  EXPECT_EQ(Poll(id).down_since->nsec, since.nsec);

  // The daemon comes back on the same port, so the stored address still holds and no Load is
  // needed.
  rcd.Start();
  EXPECT_EQ(Poll(id).state, "up");
}

TEST_F(RegistryTest, WrongPasswordIsDownWithTheReason) {
  Rcd rcd("ferrix", "right");
  const uint64_t id = AddWorker("w1", rcd.url(), "wrong");
  WorkerStatus s = Poll(id);
  EXPECT_EQ(s.state, "down");
  EXPECT_THAT(s.last_error, HasSubstr("refused the user name or password"));
  // The password was chosen so that it would show up here if the reason ever quoted it.
  EXPECT_EQ(s.last_error.find("wrong"), std::string::npos);
  EXPECT_FALSE(Take("dmz"));
}

TEST_F(RegistryTest, HttpsWithTheWorkersCA) {
  TestCA ca;
  Rcd rcd("ferrix", "pw", &ca);
  const uint64_t trusted = AddWorker("tls", rcd.url(), "pw", {"dmz"}, 2, ca.ca_pem);
  WorkerStatus s = Poll(trusted);
  EXPECT_EQ(s.state, "up") << s.last_error;

  // Without the CA the certificate is not trusted, and the reason says so.
  const uint64_t untrusted = AddWorker("tls-no-ca", rcd.url(), "pw");
  s = Poll(untrusted);
  EXPECT_EQ(s.state, "down");
  EXPECT_THAT(s.last_error, HasSubstr("certificate"));

  // A password that cannot be opened (another server's key) is a reason too.
  db::Worker w = *db_->GetWorker(trusted);
  // The registry's box has a key of 'k' bytes and this one of 'z' bytes, so the stored text is
  // well formed but fails to open there.
  w.PasswordSealed = *SecretBox(std::string(32, 'z')).Seal("pw");
  ASSERT_TRUE(db_->UpdateWorker(w));
  // Load succeeds even so: one unreadable password is reported on its worker and does not fail the
  // whole set.
  ASSERT_TRUE(registry_->Load(*db_));
  s = Poll(trusted);
  EXPECT_EQ(s.state, "down");
  EXPECT_THAT(s.last_error, HasSubstr("the saved password cannot be opened"));
}

// Slots are 1 for a, 3 for b and 8 for c, which has another tag. The leases stay in named
// variables so that the free counts shrink from one take to the next.
TEST_F(RegistryTest, PlacesOnTheWorkerWithTheMostFreeSlots) {
  Rcd a_rcd("ferrix", "a"), b_rcd("ferrix", "b"), c_rcd("ferrix", "c");
  const uint64_t a = AddWorker("a", a_rcd.url(), "a", {"dmz"}, 1);
  const uint64_t b = AddWorker("b", b_rcd.url(), "b", {"dmz", "eu"}, 3);
  const uint64_t c = AddWorker("c", c_rcd.url(), "c", {"lan"}, 8);
  for (uint64_t id : {a, b, c}) ASSERT_EQ(Poll(id).state, "up");

  auto first = Take("dmz");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)->id, b);  // 3 free against 1
  EXPECT_EQ((*first)->name, "b");
  EXPECT_EQ((*first)->endpoint.base_url, b_rcd.url());
  EXPECT_EQ((*first)->endpoint.password, "b");
  EXPECT_THAT((*first)->local_roots, ::testing::ElementsAre("/srv/b"));
  auto second = Take("dmz");
  EXPECT_EQ((*second)->id, b);  // 2 against 1
  auto third = Take("dmz");
  EXPECT_EQ((*third)->id, a);  // 1 against 1: the first registered
  // Two of the three leases so far came from b, the third from a.
  EXPECT_EQ(registry_->StatusOf(b)->runs_held, 2);
  auto fourth = Take("dmz");
  // Now a has 0 free and b has 1.
  EXPECT_EQ((*fourth)->id, b);
  // Every slot of the tag is held; the other tag's worker is never used.
  EXPECT_FALSE(Take("dmz"));
  // Drops the lease inside the result and so frees one of b's three slots; a is still full, which
  // leaves b as the only choice.
  first->reset();
  auto fifth = Take("dmz");
  ASSERT_TRUE(fifth);
  EXPECT_EQ((*fifth)->id, b);

  // A worker that is down takes nothing, whatever its free slots.
  c_rcd.Kill();
  // The poll is needed: without it the registry would still have c as up from the poll at the
  // start.
  ASSERT_EQ(Poll(c).state, "down");
  EXPECT_FALSE(Take("lan"));
  EXPECT_FALSE(Take("nobody-has-this"));
}

// With a single slot, a second Acquire has to wait, and the test ends that wait in three ways: a
// release, the deadline and a stop.
TEST_F(RegistryTest, WaitsForASlotThenGivesUpWithTheText) {
  Rcd rcd("ferrix", "pw");
  const uint64_t id = AddWorker("w1", rcd.url(), "pw", {"dmz"}, 1);
  ASSERT_EQ(Poll(id).state, "up");
  auto held = Take("dmz");
  ASSERT_TRUE(held);

  // A release wakes the waiter long before its deadline.
  auto waiter = std::async(std::launch::async, [&] { return Take("dmz", 20s); });
  // Gives the other thread time to get into Acquire; the check after it shows that it is still
  // waiting.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(waiter.wait_for(0ms), std::future_status::timeout);
  held->reset();
  // The limit of 10 s is below the waiter's own 20 s, so being ready means the release woke it and
  // not its deadline.
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  // This lease keeps the only slot to the end of the test, so the two takes below find none free.
  auto got = waiter.get();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->id, id);

  const auto start = Clock::now();
  auto refused = Take("dmz", 400ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no worker with tag dmz is available");
  // The refusal may not come early: the whole wait has to be used up.
  EXPECT_GE(Clock::now() - start, 400ms);

  // A stopped run gives up at once.
  std::atomic<bool> stop{false};
  // The future is declared after the flag, so it is destroyed first, and its destructor waits for
  // the thread that still reads the flag.
  auto stopped = std::async(std::launch::async, [&] {
    return registry_->Acquire("dmz", Clock::now() + 60s, [&] { return stop.load(); });
  });
  std::this_thread::sleep_for(100ms);
  // Nothing notifies the registry here, so Acquire has to ask the callback again while it waits.
  // The deadline of 60 s is far beyond the 10 s allowed below.
  stop = true;
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
}

TEST_F(RegistryTest, ALostWorkerIsDownUntilAPollFindsIt) {
  Rcd rcd("ferrix", "pw");
  const uint64_t id = AddWorker("w1", rcd.url(), "pw");
  ASSERT_EQ(Poll(id).state, "up");
  // The daemon itself keeps running; the report alone takes the worker out of use, and its text
  // becomes the last error word for word.
  registry_->ReportLost(id, "worker w1 was lost");
  auto s = registry_->StatusOf(id);
  EXPECT_EQ(s->state, "down");
  EXPECT_EQ(s->last_error, "worker w1 was lost");
  EXPECT_TRUE(s->down_since);
  EXPECT_FALSE(Take("dmz"));
  EXPECT_EQ(Poll(id).state, "up");
  EXPECT_TRUE(Take("dmz"));
}

TEST_F(RegistryTest, ThePollerFollowsTheWorkersAndTheirChanges) {
  Rcd rcd("ferrix", "pw");
  const uint64_t id = AddWorker("w1", rcd.url(), "pw");
  registry_->Start();
  // Returns the state last seen, also after 15 s without a match, so a failed check prints what it
  // was. The worker must be in the set, as the status is read without a check.
  const auto until = [&](const char* state) {
    const auto deadline = Clock::now() + 15s;
    while (registry_->StatusOf(id)->state != state && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return registry_->StatusOf(id)->state;
  };
  EXPECT_EQ(until("up"), "up");
  // A waiter is woken by the poll that finds a worker up.
  rcd.Kill();
  EXPECT_EQ(until("down"), "down");
  // Starts waiting while the only worker of the tag is down, so it can be served only after a poll
  // finds the daemon again.
  auto waiter = std::async(std::launch::async, [&] { return Take("dmz", 20s); });
  rcd.Start();
  ASSERT_EQ(waiter.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());

  // A changed password starts unchecked and is polled at once.
  db::Worker w = *db_->GetWorker(id);
  w.PasswordSealed = *box_->Seal("changed");
  ASSERT_TRUE(db_->UpdateWorker(w));
  ASSERT_TRUE(registry_->Load(*db_));
  EXPECT_EQ(registry_->StatusOf(id)->last_error, kNotCheckedYet);
  const auto deadline = Clock::now() + 15s;
  // Waits for the error text to change, not the state: the worker is down both before this poll
  // and after it.
  while (registry_->StatusOf(id)->last_error == kNotCheckedYet && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(registry_->StatusOf(id)->state, "down");
  // The daemon still runs with the old password, so the new one is refused.
  EXPECT_THAT(registry_->StatusOf(id)->last_error, HasSubstr("refused"));

  // A removed worker is gone from the set.
  ASSERT_TRUE(db_->DeleteWorker(id));
  // The registry takes over the deletion here, when it reads the store again.
  ASSERT_TRUE(registry_->Load(*db_));
  EXPECT_FALSE(registry_->StatusOf(id));
  EXPECT_TRUE(registry_->Statuses().empty());
}

}  // namespace
}  // namespace ferrix::workers
