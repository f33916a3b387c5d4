#pragma once

// A handler set over a fresh temporary store, for the account handlers' tests.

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
#include "web/handlers/handlers.h"
#include "web/handlers/password_reset.h"

namespace ferrix::web::handlers::testing {

inline constexpr char kSecret[] = "accounts-test-secret";
inline constexpr char kBaseURL[] = "http://ferrix.test:8080";

inline http::TestRequest Request(std::string method, std::string target) {
  http::TestRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  return request;
}

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = db::Initialize(dir_ / "ferrix.db");
    ASSERT_TRUE(store) << store.error().message;
    handlers_.DB = *store;
    handlers_.JWTSecret = kSecret;
    email::Settings disabled;
    disabled.BaseURL = kBaseURL;
    disabled.Enabled = false;
    UseMail(disabled);
    handlers_.RegisterRoutes(router_);
  }

  void TearDown() override {
    WaitForResetMails();
    (void)handlers_.DB->Close();
  }

  void UseMail(email::Settings settings) {
    handlers_.Email = std::make_shared<email::Service>(std::move(settings));
  }

  // Reset mails go out after the answer; a test that looks at their outcome
  // waits for them.
  static void WaitForResetMails() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ResetMailsInFlight() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(ResetMailsInFlight(), 0);
  }

  db::User AddUser(const std::string& email, const std::string& password, bool admin = false) {
    auto hash = auth::HashPassword(password);
    EXPECT_TRUE(hash) << hash.error().message;
    db::User user;
    user.Email = email;
    user.PasswordHash = hash.value_or("");
    user.IsAdmin = admin;
    user.LastPasswordChange = base::Time::Now();
    auto created = handlers_.DB->CreateUser(user);
    EXPECT_TRUE(created) << created.error().message;
    return user;
  }

  db::User Reload(uint64_t id) {
    auto user = handlers_.DB->GetUserByID(id);
    EXPECT_TRUE(user) << user.error().message;
    return user.value_or(db::User{});
  }

  // A browser sign-in token for the account.
  static std::string TokenFor(const db::User& user) {
    auto token =
        auth::GenerateLoginToken(user.ID, user.Email, user.IsAdmin, user.TokenVersion, kSecret);
    EXPECT_TRUE(token) << token.error().message;
    return token.value_or("");
  }

  http::TestResponse Send(http::TestRequest request) {
    return http::Perform(router_, std::move(request));
  }

  http::TestResponse SendAs(const db::User& user, http::TestRequest request) {
    request.WithCookie(auth::kTokenCookie, TokenFor(user));
    return http::Perform(router_, std::move(request));
  }

  std::string DbPath() const { return dir_ / "ferrix.db"; }

  db::testing::TempDir dir_;
  Handlers handlers_;
  http::Router router_;
};

}  // namespace ferrix::web::handlers::testing
