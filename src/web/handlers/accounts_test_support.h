/*
 * Gives the account handlers' tests a fixture with mail switched off, plus helpers to build
 * requests, add accounts and read them back from the store. SetUp runs the shared fixture first
 * and then installs the mail service; TearDown waits for reset mails before the shared fixture is
 * taken down. A test that needs other mail settings calls UseMail before it sends its request.
 */
#pragma once

// The shared handler fixture with mail settings, for the account handlers' tests.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "auth/password.h"
#include "auth/token.h"
#include "base/time.h"
#include "db/db.h"
#include "db/test_util.h"
#include "email/service.h"
#include "http/router.h"
#include "http/testing.h"
#include "web/handlers/handler_test_support.h"
#include "web/handlers/handlers.h"
#include "web/handlers/password_reset.h"
#include "web/handlers/session_test_support.h"

namespace ferrix::web::handlers::testing {

inline constexpr char kSecret[] = "accounts-test-secret";
inline constexpr char kBaseURL[] = "http://ferrix.test:8080";

inline http::TestRequest Request(std::string method, std::string target) {
  http::TestRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  return request;
}

class AccountsTest : public HandlerTest {
 protected:
  AccountsTest() : HandlerTest(kSecret) {}

  void SetUp() override {
    HandlerTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so it has to be looked for here
    // before handlers_ is used.
    if (HasFatalFailure()) return;
    email::Settings disabled;
    disabled.BaseURL = kBaseURL;
    disabled.Enabled = false;
    UseMail(disabled);
  }

  void TearDown() override {
    // Must come before the base TearDown, because mails still in flight would otherwise run on
    // while the fixture is being taken apart.
    WaitForResetMails();
    HandlerTest::TearDown();
  }

  void UseMail(email::Settings settings) {
    // Puts a new service in place rather than altering the old one, so whoever still shares the
    // old one keeps it unchanged.
    handlers_.Email = std::make_shared<email::Service>(std::move(settings));
  }

  // Reset mails go out after the answer; a test that looks at their outcome
  // waits for them.
  static void WaitForResetMails() {
    // The limit turns a mail that never finishes into a failed assertion after 60 seconds instead
    // of a hung test run. The steady clock keeps it free of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ResetMailsInFlight() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(ResetMailsInFlight(), 0);
  }

  db::User AddUser(const std::string& email, const std::string& password, bool admin = false) {
    auto hash = auth::HashPassword(password);
    // ASSERT cannot be used in a function that returns a value. A failed hash is therefore
    // recorded, and the account is still added with an empty hash.
    EXPECT_TRUE(hash) << hash.error().message;
    return AddAccount(email, admin, hash.value_or(""));
  }

  // Reads the account anew, so a test sees what a handler stored and not the copy it got from
  // AddUser. A missing account fails the test and gives a default record.
  db::User Reload(uint64_t id) {
    auto user = handlers_.DB->GetUserByID(id);
    EXPECT_TRUE(user) << user.error().message;
    return user.value_or(db::User{});
  }

  std::string DbPath() const { return dir_ / "ferrix.db"; }
};

}  // namespace ferrix::web::handlers::testing
