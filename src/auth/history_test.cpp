/*
 * Runs the history check and update against a real database in a temporary directory, made anew
 * for each test. The cases cover a series of password changes with pruning, a policy that keeps no
 * history, and a closed store whose error must reach the caller.
 */
#include "auth/history.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ferrix::auth {
namespace {

class PasswordHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferrix-auth-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto store = db::Initialize(dir_ + "/ferrix.db");
    ASSERT_TRUE(store) << store.error().message;
    store_ = *store;
  }
  void TearDown() override {
    // One test closes the store itself, and a failed SetUp leaves the pointer null; neither may be
    // closed here.
    if (store_ && !store_->IsClosed()) {
      EXPECT_TRUE(store_->Close());
    }
    std::filesystem::remove_all(dir_);
  }

  int64_t Rows(uint64_t user_id) { return store_->CountPasswordHistory(user_id).value(); }

  std::string dir_;
  std::shared_ptr<db::DB> store_;
};

TEST_F(PasswordHistoryTest, SixChangesKeepTheFiveNewest) {
  const PasswordPolicy policy = DefaultPasswordPolicy();
  // A row of a second account, there to show that pruning goes by user and not over the whole
  // table.
  PasswordHistory other;
  other.UserID = 2;
  other.PasswordHash = HashPassword("Other-pass1").value();
  ASSERT_TRUE(store_->CreatePasswordHistory(other));

  const std::vector<std::string> passwords = {"Initial-0", "Change-1", "Change-2", "Change-3",
                                              "Change-4",  "Change-5", "Change-6"};
  std::string current = HashPassword(passwords[0]).value();
  for (size_t i = 1; i < passwords.size(); ++i) {
    // The check has to come before the update; the other way round, the new password would match
    // its own fresh row.
    auto check = CheckPasswordHistory(1, passwords[i], current, *store_, policy);
    ASSERT_TRUE(check) << passwords[i] << ": " << check.error().message;
    current = HashPassword(passwords[i]).value();
    ASSERT_TRUE(UpdatePasswordHistory(1, current, *store_, policy));
    // Rows grow by one per change up to the limit: five after change 5, and still five after
    // change 6.
    EXPECT_EQ(Rows(1), std::min<int64_t>(static_cast<int64_t>(i), 5));
  }
  EXPECT_EQ(Rows(1), 5);
  EXPECT_EQ(Rows(2), 1);  // another account's rows are left alone

  auto newest = store_->ListPasswordHistory(1, -1).value();
  ASSERT_EQ(newest.size(), 5u);
  EXPECT_EQ(newest.front().PasswordHash, current);
  // Six recorded changes less one pruned leave Change-2 as the oldest. Its hash has a random salt,
  // so the row is recognised by verifying the password.
  EXPECT_TRUE(ComparePasswords(newest.back().PasswordHash, "Change-2"));

  // Change-6 is both the current password and the newest row; the current hash is tested first, so
  // its message is the one returned.
  EXPECT_EQ(CheckPasswordHistory(1, "Change-6", current, *store_, policy).error().message,
            "new password cannot be the same as your current password");
  for (std::string_view recent : {"Change-2", "Change-3", "Change-5"}) {
    auto r = CheckPasswordHistory(1, recent, current, *store_, policy);
    ASSERT_FALSE(r) << recent;
    EXPECT_EQ(r.error().message, "password was used in the last 5 passwords");
  }
  // Six changes ago, and the first password (never recorded): both allowed.
  EXPECT_TRUE(CheckPasswordHistory(1, "Change-1", current, *store_, policy));
  EXPECT_TRUE(CheckPasswordHistory(1, "Initial-0", current, *store_, policy));
}

TEST_F(PasswordHistoryTest, NoHistoryWhenCountIsZero) {
  PasswordPolicy policy = DefaultPasswordPolicy();
  policy.HistoryCount = 0;
  const std::string hash = HashPassword("Same-pass1").value();
  ASSERT_TRUE(UpdatePasswordHistory(1, hash, *store_, policy));
  EXPECT_EQ(Rows(1), 0);
  // Even the current password passes, because a count of zero returns before any hash is compared.
  EXPECT_TRUE(CheckPasswordHistory(1, "Same-pass1", hash, *store_, policy));
}

TEST_F(PasswordHistoryTest, StoreErrorsComeBack) {
  const std::string hash = HashPassword("Some-pass1").value();
  ASSERT_TRUE(store_->Close());
  const PasswordPolicy policy = DefaultPasswordPolicy();
  // The rows are read before any password is verified, so the closed store is what gets reported
  // here.
  EXPECT_EQ(CheckPasswordHistory(1, "Other-pass1", hash, *store_, policy).error().message,
            db::kDatabaseClosed);
  EXPECT_EQ(UpdatePasswordHistory(1, hash, *store_, policy).error().message, db::kDatabaseClosed);
}

}  // namespace
}  // namespace ferrix::auth
