// Sign-in, sign-out and home through the route table, against a real store.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/password.h"
#include "auth/sign_in.h"
#include "auth/token.h"
#include "base/time.h"
#include "db/db.h"
#include "http/router.h"
#include "http/testing.h"
#include "web/handlers/handlers.h"
#include "web/handlers/session_test_support.h"

namespace ferrix::web::handlers {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kSecret[] = "auth-handlers-test-secret";
constexpr char kPassword[] = "Corr3ct!Horse#Battery";
// Spelled out here instead of using the handler's constant, so a changed wording makes the tests
// fail.
constexpr char kLocked[] =
    "Account is locked due to too many failed login attempts. Please try again later.";
constexpr char kExpiredLocation[] =
    "/login?message=Your+password+has+expired.+Please+contact+an+administrator.";

// In nanoseconds, the unit that AddNanos and Sub work in. The LL comes first so that the whole
// product is computed in 64 bits: a day is 86400000000000.
constexpr int64_t kDay = 24LL * 60 * 60 * 1000000000;
constexpr int64_t kMinute = 60LL * 1000000000;

// Each test gets its own directory, database and route table, so accounts and failure counts do
// not carry over from one test to the next. Requests run through router_ inside the process.
class AuthHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferrix-auth-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs a writable string, and dir_
    // can be set only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto store = db::Initialize(dir_ + "/ferrix.db");
    ASSERT_TRUE(store) << store.error().message;
    handlers_.DB = *store;
    handlers_.JWTSecret = kSecret;
    // Handlers read JWTSecret and SignIns at the time of a request, so tests can still replace
    // either after the routes are registered.
    handlers_.RegisterRoutes(router_);
  }
  void TearDown() override {
    // TearDown also runs when SetUp has failed, hence the check for a store. The database is
    // closed before its directory is removed.
    if (handlers_.DB) (void)handlers_.DB->Close();
    std::filesystem::remove_all(dir_);
  }

  // Writes the row straight to the store, without going through CreateAccount, so addresses of
  // unusual shape can be used. The returned user carries the id the store gave it.
  db::User AddUser(const std::string& email, const std::string& password = kPassword,
                   bool admin = false) {
    db::User u;
    u.Email = email;
    auto hash = auth::HashPassword(password);
    EXPECT_TRUE(hash);
    u.PasswordHash = *hash;
    u.IsAdmin = admin;
    // A fresh date, so that the password does not count as expired unless a test moves the date
    // back.
    u.LastPasswordChange = base::Time::Now();
    EXPECT_TRUE(handlers_.DB->CreateUser(u));
    return u;
  }
  // The handlers change the row, not the copy a test holds, so counters must be read again after
  // each request. If the read fails, the test is marked as failed and goes on with a blank user.
  db::User Reload(uint64_t id) {
    auto u = handlers_.DB->GetUserByID(id);
    EXPECT_TRUE(u);
    return u ? *u : db::User{};
  }

  static http::TestRequest Request(std::string method, std::string target) {
    http::TestRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    return r;
  }

  // All calls come from the same default client address, so failures add up for that address as
  // well as for the account. "remember-me" is sent along, but HandleLogin does not read it.
  http::TestResponse Login(const std::string& email, const std::string& password) {
    return http::PostForm(router_, "/login",
                          {{"email", email}, {"password", password}, {"remember-me", "on"}});
  }
  // Chooses the client address, which keeps the back-off of one attempt apart from that of
  // another. The body is not form-encoded, so the values must not contain "&", "%" or "+"; the "!"
  // and "#" in kPassword do no harm.
  http::TestResponse LoginFrom(const std::string& peer, const std::string& email,
                               const std::string& password) {
    http::TestRequest r = Request("POST", "/login");
    r.peer_ip = peer;
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.body = "email=" + email + "&password=" + password;
    return http::Perform(router_, r);
  }

  // The page's message box text, or "" when the page has none.
  static std::string Message(const http::TestResponse& r) {
    auto at = r.body.find("id=\"login-message\"");
    if (at == std::string::npos) return "";
    // Steps over the three characters of "<p>". The text is returned as it stands in the page,
    // with its HTML escapes.
    auto start = r.body.find("<p>", at) + 3;
    return r.body.substr(start, r.body.find("</p>", start) - start);
  }

  std::string dir_;
  // Declared before router_, so it is destroyed after the router whose routes were registered from
  // it.
  Handlers handlers_;
  http::Router router_;
};

TEST_F(AuthHandlersTest, LoginPageShowsTheMessageInTheRightBoxEscaped) {
  // The two green messages contain "successful" and "successfully", while "Success in capitals"
  // stays red, so the choice of colour depends on letter case. The last query decodes to a script
  // tag, which must come back escaped.
  struct Case {
    std::string query;
    std::string shown;
    bool green;
  } cases[] = {
      {"", "", false},
      {"?message=Password+reset+successful.", "Password reset successful.", true},
      {"?message=Profile+updated+successfully", "Profile updated successfully", true},
      {"?message=Your+password+has+expired.", "Your password has expired.", false},
      {"?message=Success+in+capitals", "Success in capitals", false},
      {"?message=%3Cscript%3Ealert(1)%3C%2Fscript%3E", "&lt;script&gt;alert(1)&lt;/script&gt;",
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto r = http::Get(router_, "/login" + tc.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(r.body, HasSubstr("<title>Login - Ferrix</title>"));
    EXPECT_THAT(r.body, HasSubstr("action=\"/login\""));
    EXPECT_THAT(r.body, Not(HasSubstr("<nav")));
    EXPECT_THAT(r.body, Not(HasSubstr("<script>alert")));
    EXPECT_EQ(Message(r), tc.shown);
    // An empty message gives no box, so there is no icon to check.
    if (!tc.shown.empty()) {
      EXPECT_THAT(r.body, HasSubstr(tc.green ? "fa-check-circle" : "fa-exclamation-circle"));
      EXPECT_THAT(r.body, Not(HasSubstr(tc.green ? "fa-exclamation-circle" : "fa-check-circle")));
    }
  }
}

// The username claim is the part of the address before the first "@": "root@a@b" gives "root", and
// an address without "@" is used whole.
TEST_F(AuthHandlersTest, RightPasswordIssuesTheTokenCookieAndGoesToTheDashboard) {
  struct Case {
    std::string email;
    std::string username;
    bool admin;
  } cases[] = {{"alice@example.com", "alice", false},
               {"root@a@b", "root", true},
               {"no-at-sign", "no-at-sign", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.email);
    db::User u = AddUser(tc.email, kPassword, tc.admin);
    auto r = Login(tc.email, kPassword);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.Header("Location"), "/dashboard");
    auto line = r.SetCookieLine("jwt_token");
    ASSERT_TRUE(line);
    EXPECT_THAT(*line, HasSubstr("Path=/"));
    // 86400 seconds are 24 hours.
    EXPECT_THAT(*line, HasSubstr("Max-Age=86400"));
    EXPECT_THAT(*line, HasSubstr("HttpOnly"));
    // Verified with the secret given to the handlers, so this also shows which key signed the
    // token.
    auto claims = auth::VerifyToken(*r.SetCookieValue("jwt_token"), kSecret);
    ASSERT_TRUE(claims) << claims.error().message;
    EXPECT_EQ((*claims)["user_id"], u.ID);
    EXPECT_EQ((*claims)["email"], tc.email);
    EXPECT_EQ((*claims)["username"], tc.username);
    EXPECT_EQ((*claims)["is_admin"], tc.admin);
  }
}

TEST_F(AuthHandlersTest, UnknownAddressAndWrongPasswordGetTheSameAnswer) {
  db::User u = AddUser("bob@example.com");
  int peer = 0;
  for (const auto& [email, password] :
       std::vector<std::pair<std::string, std::string>>{{"nobody@example.com", kPassword},
                                                        {"Bob@example.com", kPassword},
                                                        {" bob@example.com", kPassword},
                                                        {"bob@example.com", "wrong"},
                                                        {"", ""}}) {
    SCOPED_TRACE(email);
    auto r = LoginFrom("192.0.2." + std::to_string(++peer), email, password);
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, HasSubstr("<title>Login - Ferrix</title>"));
    EXPECT_EQ(Message(r), "Invalid credentials");
    EXPECT_FALSE(r.SetCookieLine("jwt_token"));
  }
  EXPECT_EQ(Reload(u.ID).FailedLoginAttempts, 1);  // only the wrong password counted
}

TEST_F(AuthHandlersTest, FifthWrongPasswordClosesTheAccountForTheFailingAddressOnly) {
  // Long enough for the checks below to fit inside the first closing even
  // when password checks are slow (a sanitizer build on a loaded machine).
  handlers_.SignIns = std::make_shared<auth::SignInGuard>(
      auth::BackoffPolicy{.base = std::chrono::milliseconds(3000)});
  db::User u = AddUser("carol@example.com");
  // Four failures still get the ordinary answer. The fifth both counts and closes, so its own
  // reply already carries the locked text.
  for (int i = 1; i <= 4; ++i) {
    auto r = Login(u.Email, "wrong-" + std::to_string(i));
    EXPECT_EQ(Message(r), "Invalid credentials") << "attempt " << i;
    EXPECT_EQ(Reload(u.ID).FailedLoginAttempts, i);
    EXPECT_FALSE(Reload(u.ID).AccountLocked);
  }
  const base::Time before = base::Time::Now();
  auto fifth = Login(u.Email, "wrong-5");
  EXPECT_EQ(fifth.status, 200);
  EXPECT_EQ(Message(fifth), kLocked);
  db::User locked = Reload(u.ID);
  EXPECT_TRUE(locked.AccountLocked);
  EXPECT_EQ(locked.FailedLoginAttempts, 5);
  ASSERT_TRUE(locked.LastFailedLogin);
  // Accepts a stored time up to one second before the moment noted above, which leaves room for
  // rounding.
  EXPECT_GE(locked.LastFailedLogin->Sub(before), -1000000000);

  // Closed for this address: the password is not looked at, nothing counted.
  for (const char* password : {kPassword, "wrong-6"}) {
    auto r = Login(u.Email, password);
    EXPECT_EQ(Message(r), kLocked);
    EXPECT_FALSE(r.SetCookieLine("jwt_token"));
  }
  EXPECT_EQ(Reload(u.ID).FailedLoginAttempts, 5);
  // An unknown address from the failing client gets the same answer.
  EXPECT_EQ(Message(Login("nobody@example.com", kPassword)), kLocked);

  // The owner, from an address of their own, gets in and clears the count.
  auto own = LoginFrom("198.51.100.7", u.Email, kPassword);
  // The success resets the account's count although another address has just failed five times on
  // it.
  EXPECT_EQ(own.status, 302);
  EXPECT_EQ(Reload(u.ID).FailedLoginAttempts, 0);
  EXPECT_FALSE(Reload(u.ID).LastFailedLogin);

  // Once the wait is over the failing address is heard again.
  std::this_thread::sleep_for(std::chrono::milliseconds(3050));
  // 3050 ms is just past the first wait of 3000 ms set at the top, so the password is looked at
  // again and signs in.
  EXPECT_EQ(Login(u.Email, kPassword).status, 302);
}

TEST_F(AuthHandlersTest, ARowLockedTheOldWayOpensToTheRightPassword) {
  db::User u = AddUser("dave@example.com");
  // The row carries the lock columns with an end ten minutes ahead, and LastFailedLogin stays
  // empty. The sign-in must succeed all the same, which shows that these columns alone do not
  // close an account, and it must clear all three.
  u.AccountLocked = true;
  u.FailedLoginAttempts = 5;
  u.LockoutUntil = base::Time::Now().AddNanos(10 * kMinute);
  ASSERT_TRUE(handlers_.DB->SaveUser(u));

  auto ok = Login(u.Email, kPassword);
  EXPECT_EQ(ok.status, 302);
  EXPECT_EQ(ok.Header("Location"), "/dashboard");
  db::User opened = Reload(u.ID);
  EXPECT_FALSE(opened.AccountLocked);
  EXPECT_EQ(opened.FailedLoginAttempts, 0);
  EXPECT_FALSE(opened.LockoutUntil);
}

// Four failures, a success and four more failures make eight in all, well past the five that close
// an account. It stays open only because the success in between set the count back to 0.
TEST_F(AuthHandlersTest, SuccessResetsTheCount) {
  db::User u = AddUser("frank@example.com");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Message(LoginFrom("192.0.2.1", u.Email, "wrong")), "Invalid credentials");
  }
  EXPECT_EQ(LoginFrom("192.0.2.1", u.Email, kPassword).status, 302);
  EXPECT_EQ(Reload(u.ID).FailedLoginAttempts, 0);
  // From a second address, so that nothing the first one gathered can play a part in these
  // answers.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Message(LoginFrom("192.0.2.2", u.Email, "wrong")), "Invalid credentials");
  }
  db::User after = Reload(u.ID);
  EXPECT_EQ(after.FailedLoginAttempts, 4);
  EXPECT_FALSE(after.AccountLocked);
  EXPECT_EQ(LoginFrom("192.0.2.2", u.Email, kPassword).status, 302);
}

// If two sign-ins read the same count and both wrote back the next number, a failure would be lost
// and the total would stay below 5. Each thread uses its own address, so only the account's count
// is shared.
TEST_F(AuthHandlersTest, SimultaneousFailuresAllCount) {
  db::User u = AddUser("grace@example.com");
  std::vector<std::thread> threads;
  // Sized before the threads start: each one writes only its own slot, so no lock is needed and
  // the vector never moves.
  std::vector<std::string> messages(5);
  for (int i = 0; i < 5; ++i) {
    // i is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      messages[i] = Message(LoginFrom("192.0.2." + std::to_string(i + 1), u.Email, "wrong"));
    });
  }
  for (auto& t : threads) t.join();
  db::User after = Reload(u.ID);
  EXPECT_EQ(after.FailedLoginAttempts, 5);
  EXPECT_TRUE(after.AccountLocked);
  // Only the attempt that brings the count to five gets the locked text; the four counted before
  // it are told "Invalid credentials".
  EXPECT_EQ(std::count(messages.begin(), messages.end(), std::string(kLocked)), 1);
}

TEST_F(AuthHandlersTest, FullHashingLimitAnswersBusyAndCountsNothing) {
  // The user is added before the limit is lowered, since AddUser hashes a password too.
  db::User u = AddUser("olivia@example.com");
  // The limits are not part of the fixture and would outlast this test, so they are kept here and
  // put back once all threads have ended.
  const auth::HashingLimits before = auth::CurrentHashingLimits();
  // One slot and no waiting line: of eight at once, all but the first few
  // find it taken.
  auth::SetHashingLimits({.workers = 1, .queue = 0});
  std::vector<std::thread> many;
  std::atomic<int> busy{0};
  for (int i = 0; i < 8; ++i) {
    many.emplace_back([&, i] {
      auto r = LoginFrom("203.0.113." + std::to_string(i + 1), u.Email, "wrong");
      if (r.status == 503) {
        EXPECT_EQ(r.Header("Retry-After"), "1");
        EXPECT_THAT(r.body, HasSubstr("busy"));
        ++busy;
      }
    });
  }
  for (auto& t : many) t.join();
  auth::SetHashingLimits(before);
  // How many find the slot taken depends on timing, so only a lower bound is checked.
  EXPECT_GE(busy.load(), 1);
  // Whatever was not turned away must have been counted: with 6 busy answers, the row shows 2
  // failures.
  EXPECT_EQ(Reload(u.ID).FailedLoginAttempts, 8 - busy.load());
}

TEST_F(AuthHandlersTest, ExpiredPasswordRedirectsWithoutAToken) {
  db::User u = AddUser("heidi@example.com");
  // A change 91 days ago is old enough for the password to count as expired. The 3 earlier
  // failures are there so that the reset to 0 below can be seen.
  u.LastPasswordChange = base::Time::Now().AddNanos(-91 * kDay);
  u.FailedLoginAttempts = 3;
  ASSERT_TRUE(handlers_.DB->SaveUser(u));

  auto r = Login(u.Email, kPassword);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), kExpiredLocation);
  auto line = r.SetCookieLine("jwt_token");
  ASSERT_TRUE(line);
  // The cookie line is there although the request sent no cookie. An empty value with Max-Age=0
  // tells the browser to delete what it holds.
  EXPECT_EQ(*r.SetCookieValue("jwt_token"), "");
  EXPECT_THAT(*line, HasSubstr("Max-Age=0"));
  EXPECT_EQ(Reload(u.ID).FailedLoginAttempts, 0);

  // The login page shows that message in the red box.
  auto page = http::Get(router_, kExpiredLocation);
  EXPECT_EQ(Message(page), "Your password has expired. Please contact an administrator.");
  EXPECT_THAT(page.body, HasSubstr("fa-exclamation-circle"));

  // A wrong password on an expired account is still just a wrong password.
  EXPECT_EQ(Message(Login(u.Email, "wrong")), "Invalid credentials");
}

TEST_F(AuthHandlersTest, TokenThatCannotBeSignedIsAnAuthenticationError) {
  db::User u = AddUser("ivan@example.com");
  // Set after the user was added and the routes were registered. The password is still right, so
  // the sign-in gets as far as making the token and fails there.
  handlers_.JWTSecret = "";  // refused by the signer
  auto r = Login(u.Email, kPassword);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Message(r), "Authentication error");
  EXPECT_FALSE(r.SetCookieLine("jwt_token"));
}

TEST_F(AuthHandlersTest, LogoutClearsTheCookieBehindTheGuard) {
  db::User u = AddUser("judy@example.com");
  // Made with the TokenVersion of the row, as HandleLogin does, so that it stands for a current
  // session.
  auto token = auth::GenerateLoginToken(u.ID, u.Email, false, u.TokenVersion, kSecret);
  ASSERT_TRUE(token);
  auto request = Request("POST", "/logout");
  auto r = http::Perform(router_, testing::WithSession(request, *token, kSecret));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/login");
  auto line = r.SetCookieLine("jwt_token");
  ASSERT_TRUE(line);
  EXPECT_EQ(*r.SetCookieValue("jwt_token"), "");
  EXPECT_THAT(*line, HasSubstr("Max-Age=0"));
  // Browsers match a cookie by name and path, so the clearing line needs the same path as the one
  // that set it.
  EXPECT_THAT(*line, HasSubstr("Path=/"));
  EXPECT_THAT(*line, HasSubstr("HttpOnly"));

  // Without a valid token the guard answers and the cookie is not touched.
  auto anonymous = http::Perform(router_, Request("POST", "/logout"));
  EXPECT_EQ(anonymous.status, 302);
  EXPECT_EQ(anonymous.Header("Location"), "/login");
  // The guard and the handler both redirect to "/login"; the missing cookie line is what tells
  // their answers apart.
  EXPECT_FALSE(anonymous.SetCookieLine("jwt_token"));
}

TEST_F(AuthHandlersTest, HomeRedirectsOnlyAValidToken) {
  db::User u = AddUser("ken@example.com");
  auto valid = auth::GenerateLoginToken(u.ID, u.Email, false, u.TokenVersion, kSecret);
  // Well formed and claiming administrator rights, but signed with another secret.
  auto forged = auth::GenerateLoginToken(u.ID, u.Email, true, u.TokenVersion, "another-secret");
  // The last argument dates the token 25 hours back, an hour more than the 24 hours the cookie
  // lives.
  auto expired =
      auth::GenerateLoginToken(u.ID, u.Email, false, u.TokenVersion, kSecret,
                               std::chrono::system_clock::now() - std::chrono::hours(25));
  ASSERT_TRUE(valid && forged && expired);

  auto in = http::Get(router_, "/", {{"Cookie", "jwt_token=" + *valid}});
  EXPECT_EQ(in.status, 302);
  EXPECT_EQ(in.Header("Location"), "/dashboard");

  // An empty entry stands for a request without a Cookie header, and "jwt_token=" for a cookie
  // without a value. HandleHome tests for these two before it validates a token; the other three
  // fail in the validation.
  for (const std::string& cookie :
       {std::string(), std::string("jwt_token="), "jwt_token=" + *forged, "jwt_token=" + *expired,
        std::string("jwt_token=not.a.token")}) {
    SCOPED_TRACE(cookie);
    http::HeaderList headers;
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    auto r = http::Get(router_, "/", headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, HasSubstr("<title>Home - Ferrix</title>"));
    EXPECT_THAT(r.body, HasSubstr("Welcome to Ferrix"));
    EXPECT_THAT(r.body, HasSubstr("href=\"/login\""));
    EXPECT_THAT(r.body, Not(HasSubstr("<nav")));
    // A bad token is passed over, not cleared: the home page leaves the browser's cookie alone.
    EXPECT_FALSE(r.SetCookieLine("jwt_token"));
  }
}

}  // namespace
}  // namespace ferrix::web::handlers
