#pragma once

// The fixture the handler tests share: a fresh folder under TMPDIR, a store
// in it, a handler set over that store with its routes on a router, and
// requests signed in the way our pages send them (session cookie and the
// session's CSRF token).

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "auth/token.h"
#include "base/time.h"
#include "db/db.h"
#include "http/router.h"
#include "http/testing.h"
#include "scheduler/scheduler.h"
#include "web/handlers/handlers.h"
#include "web/handlers/session_test_support.h"

namespace ferrix::web::handlers::testing {

struct HandlerTestOptions {
  // Work inside the folder: remote definitions and run files land beside the store.
  bool work_in_dir = false;
  // A real scheduler over the store, stopped at the end.
  bool scheduler = false;
  // The store's file, relative to the folder.
  std::string db_file = "ferrix.db";
  // Handlers::Transfer.LocalRoots, when given.
  std::vector<std::string> local_roots;
};

class HandlerTest : public ::testing::Test {
 protected:
  explicit HandlerTest(std::string secret, HandlerTestOptions options = {})
      : secret_(std::move(secret)), options_(std::move(options)) {}

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferrix-handlers-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    if (options_.work_in_dir) {
      old_cwd_ = std::filesystem::current_path();
      std::filesystem::current_path(dir_);
    }
    auto store = db::Initialize((dir_ / options_.db_file).string());
    ASSERT_TRUE(store) << store.error().message;
    handlers_.DB = *store;
    handlers_.JWTSecret = secret_;
    if (!options_.local_roots.empty()) handlers_.Transfer.LocalRoots = options_.local_roots;
    if (options_.scheduler) handlers_.Scheduler = scheduler::New(handlers_.DB);
    handlers_.RegisterRoutes(router_);
  }

  void TearDown() override {
    if (handlers_.Scheduler) handlers_.Scheduler->Stop();
    if (handlers_.DB && !handlers_.DB->IsClosed()) (void)handlers_.DB->Close();
    if (!old_cwd_.empty()) std::filesystem::current_path(old_cwd_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // An account written straight to the store.
  db::User AddAccount(const std::string& email, bool admin, const std::string& password_hash) {
    db::User user;
    user.Email = email;
    user.PasswordHash = password_hash;
    user.IsAdmin = admin;
    user.LastPasswordChange = base::Time::Now();
    auto created = handlers_.DB->CreateUser(user);
    EXPECT_TRUE(created) << created.error().message;
    return user;
  }

  // A browser sign-in token for the account.
  std::string TokenFor(const db::User& user) const {
    auto token =
        auth::GenerateLoginToken(user.ID, user.Email, user.IsAdmin, user.TokenVersion, secret_);
    EXPECT_TRUE(token) << token.error().message;
    return token.value_or("");
  }

  static http::TestRequest Request(std::string method, std::string target) {
    http::TestRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    return request;
  }

  http::TestResponse Send(http::TestRequest request) {
    return http::Perform(router_, std::move(request));
  }

  // The request as the account's signed-in page sends it.
  http::TestResponse SendAs(const db::User& user, http::TestRequest request) {
    WithSession(request, TokenFor(user), secret_);
    return Send(std::move(request));
  }

  const std::string secret_;
  const HandlerTestOptions options_;
  std::filesystem::path dir_;
  std::filesystem::path old_cwd_;
  Handlers handlers_;
  http::Router router_;
};

}  // namespace ferrix::web::handlers::testing
