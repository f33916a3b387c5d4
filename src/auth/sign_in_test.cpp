/*
 * Exercises the sign-in limits from the bare wait calculation up to whole sign-ins against a real
 * database. The first tests feed hand-made times to the back-off arithmetic, the failure log and
 * the window limit, so they don't depend on a clock, while the hashing test uses real threads. The
 * fixture then gives each sign-in test a new database with one account, and attempts go through
 * Try. Order matters inside those tests, because each attempt builds on the failures recorded
 * before it.
 */
#include "auth/sign_in.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/password.h"
#include "db/db.h"

namespace ferrix::auth {
namespace {

using std::chrono::milliseconds;

// Milliseconds after the system clock's epoch, so only the distance between two such times
// matters.
base::Time At(int64_t ms) { return base::Time::FromSystem({}).AddNanos(ms * 1'000'000); }

TEST(Backoff, DoublesFromTheThresholdUpToTheCap) {
  const BackoffPolicy p;  // 5 failures, 2 s, 15 min
  // The fifth failure costs 2 s and each further one doubles it: 13 failures give 2 s * 2^8 = 512
  // s, and 14 would give 1024 s, which the 900 s cap cuts. The last row takes a count at which
  // plain doubling would overflow 64 bits.
  const struct {
    int64_t failures;
    int64_t wait_ms;
  } cases[] = {{0, 0}, {4, 0}, {5, 2000}, {6, 4000}, {13, 512000}, {14, 900000}, {1000, 900000}};
  for (const auto& c : cases) {
    EXPECT_EQ(BackoffWait(c.failures, p).count(), c.wait_ms) << c.failures;
  }
  // The end of the wait is exclusive: 1999 ms is still inside, 2000 ms is not. Without a time of
  // last failure there is nothing to wait from, even at nine failures.
  EXPECT_TRUE(InBackoff(5, At(0), At(1999), p));
  EXPECT_FALSE(InBackoff(5, At(0), At(2000), p));
  EXPECT_FALSE(InBackoff(4, At(0), At(1), p));
  EXPECT_FALSE(InBackoff(9, std::nullopt, At(1), p));
}

TEST(FailureLog, BoundedAndForgetful) {
  FailureLog log(3, milliseconds(1000));
  for (int i = 0; i < 4; ++i) log.Record("k" + std::to_string(i), "#1", At(i));
  EXPECT_EQ(log.Size(), 3u);
  EXPECT_FALSE(log.Get("k0", At(10)));  // the oldest made room
  // The second failure moves the end of k3's memory from 3 + 1000 to 10 + 1000 = 1010 ms, the
  // first moment at which it is gone.
  EXPECT_EQ(log.Record("k3", "#2", At(10)), 2);
  EXPECT_FALSE(log.Get("k3", At(1010)));  // forgotten a second after its last failure

  log.Record("a", "#7", At(20));
  log.Record("b", "#8", At(20));
  log.ForgetTarget("#7");
  EXPECT_FALSE(log.Get("a", At(21)));
  EXPECT_TRUE(log.Get("b", At(21)));

  // An address that tries more accounts than it can list counts as having
  // failed on every one.
  for (size_t i = 0; i <= FailureLog::kMaxTargets; ++i) log.Record("c", std::to_string(i), At(30));
  // The loop includes kMaxTargets itself, so c has tried one target more than the limit.
  auto c = log.Get("c", At(31));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->many_targets);
}

TEST(WindowLimit, CountsPerKeyWithinTheWindow) {
  WindowLimit limit(3, milliseconds(1000), 2);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.Allow("a", At(i)));
  EXPECT_FALSE(limit.Allow("a", At(5)));
  EXPECT_TRUE(limit.Allow("b", At(5)));
  EXPECT_FALSE(limit.Allow("c", At(6)));  // full of live keys
  // The call from 0 ms is now more than 1000 ms old, so a has room again.
  EXPECT_TRUE(limit.Allow("a", At(1001)));
}

TEST(Hashing, BeyondTheWaitingLineAnswersBusy) {
  // These limits belong to no object, so they are saved here and put back once the threads are
  // joined; otherwise later tests would hash with one worker.
  const HashingLimits before = CurrentHashingLimits();
  SetHashingLimits({.workers = 1, .queue = 1, .max_wait = std::chrono::seconds(10)});
  const std::string hash = *HashPassword("Secret#1");
  std::atomic<int> busy{0}, matched{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = VerifyPassword(hash, "Secret#1");
      if (!r) {
        EXPECT_TRUE(IsHashingBusy(r.error()));
        ++busy;
      } else if (*r) {
        ++matched;
      }
    });
  }
  for (auto& t : threads) t.join();
  SetHashingLimits(before);
  // Which threads get through depends on timing, so only bounds are checked. A verification that
  // ended in false would be in neither count, so the sum of 8 also shows that the right password
  // was not rejected.
  EXPECT_GE(matched.load(), 1);
  EXPECT_GE(busy.load(), 1);  // eight at once: at most two get a slot or a place
  EXPECT_EQ(busy + matched, 8);
}

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferrix-auth-XXXXXX").string();
    // mkdtemp writes the final name into tmpl in place, so dir_ can be set only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto store = db::Initialize(dir_ + "/ferrix.db");
    ASSERT_TRUE(store) << store.error().message;
    store_ = *store;
    db::User u;
    u.Email = "owner@x";
    u.PasswordHash = *HashPassword("Right#123");
    u.LastPasswordChange = base::Time::Now();
    ASSERT_TRUE(store_->CreateUser(u));
    // Read after CreateUser, as nothing here sets u.ID before the insert.
    id_ = u.ID;
  }
  void TearDown() override {
    (void)store_->Close();
    std::filesystem::remove_all(dir_);
  }
  SignInResult Try(SignInGuard& g, std::string email, std::string pw, std::string from) {
    return g.SignIn(*store_, email, pw, from).result;
  }

  std::string dir_;
  std::shared_ptr<db::DB> store_;
  uint64_t id_ = 0;
};

TEST_F(SignInTest, BackOffKeepsOutTheFailingAddressOnly) {
  // Long enough that the checks below fit inside the first closing even when
  // each password check is slow (a sanitizer build on a loaded machine).
  SignInGuard g({.base = milliseconds(3000)});
  // The failure that reaches the threshold is itself answered with kLocked, not just the attempt
  // after it.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(Try(g, "owner@x", "wrong", "10.0.0.2"),
              i < 5 ? SignInResult::kInvalidCredentials : SignInResult::kLocked);
  }
  auto row = store_->GetUserByID(id_);
  EXPECT_EQ(row->FailedLoginAttempts, 5);
  EXPECT_TRUE(row->LastFailedLogin);
  EXPECT_TRUE(AccountInBackoff(*row, g.Policy(), base::Time::Now()));

  EXPECT_EQ(Try(g, "owner@x", "Right#123", "10.0.0.2"), SignInResult::kLocked);
  EXPECT_EQ(Try(g, "nobody@x", "whatever", "10.0.0.2"), SignInResult::kLocked);
  // A refused attempt is not counted.
  EXPECT_EQ(store_->GetUserByID(id_)->FailedLoginAttempts, 5);

  // Another address still gets in, and its success takes the account's stored count from 5 back to
  // 0.
  EXPECT_EQ(Try(g, "owner@x", "Right#123", "10.0.0.3"), SignInResult::kSignedIn);
  EXPECT_EQ(store_->GetUserByID(id_)->FailedLoginAttempts, 0);

  std::this_thread::sleep_for(milliseconds(3050));
  EXPECT_EQ(Try(g, "owner@x", "Right#123", "10.0.0.2"), SignInResult::kSignedIn);
  // The address's count goes on: its next failure closes it for twice as long.
  EXPECT_EQ(Try(g, "owner@x", "wrong", "10.0.0.2"), SignInResult::kLocked);
}

TEST_F(SignInTest, AnAccountInBackOffRefusesTheAddressesThatFailedOnIt) {
  SignInGuard g({.base = milliseconds(60000)});
  // Five addresses, one failure each: the account is closed for them, the
  // addresses themselves are not.
  for (int i = 0; i < 5; ++i) Try(g, "owner@x", "wrong", "10.0.1." + std::to_string(i));
  // This address has failed once, far from five, yet is refused for this account. The next line
  // shows it is still judged normally for another e-mail.
  EXPECT_EQ(Try(g, "owner@x", "Right#123", "10.0.1.0"), SignInResult::kLocked);
  EXPECT_EQ(Try(g, "nobody@x", "wrong", "10.0.1.0"), SignInResult::kInvalidCredentials);
  ASSERT_TRUE(g.Unlock(*store_, id_));
  EXPECT_EQ(store_->GetUserByID(id_)->FailedLoginAttempts, 0);
  EXPECT_EQ(Try(g, "owner@x", "Right#123", "10.0.1.1"), SignInResult::kSignedIn);
}

TEST_F(SignInTest, UnknownEmailsBackOffLikeAccounts) {
  SignInGuard g({.base = milliseconds(60000)});
  // Each failure comes from a new address, so the lock on the fifth follows from the e-mail's own
  // count. Answering as for a real account avoids telling the caller which accounts exist.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(Try(g, "ghost@x", "wrong", "10.0.2." + std::to_string(i)),
              i < 5 ? SignInResult::kInvalidCredentials : SignInResult::kLocked);
  }
  EXPECT_EQ(Try(g, "ghost@x", "wrong", "10.0.2.1"), SignInResult::kLocked);
}

TEST_F(SignInTest, ExpiredPasswordIsReportedAfterTheRightPassword) {
  SignInGuard g;
  auto u = *store_->GetUserByID(id_);
  u.LastPasswordChange = base::Time::Now().AddNanos(-91LL * 24 * 3600 * 1'000'000'000);
  ASSERT_TRUE(store_->SaveUser(u));
  // A wrong password gets the ordinary answer, so the expiry shows only to someone who knows the
  // password.
  EXPECT_EQ(Try(g, "owner@x", "wrong", "10.0.3.1"), SignInResult::kInvalidCredentials);
  EXPECT_EQ(Try(g, "owner@x", "Right#123", "10.0.3.1"), SignInResult::kPasswordExpired);
}

}  // namespace
}  // namespace ferrix::auth
