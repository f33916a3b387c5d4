/*
 * Exercises password change, the forgotten-password request and the reset against a test database,
 * sending requests through the routes or, in one test, straight to the handler, then checking
 * answers, cookies, stderr and stored rows. The fixture adds one user before each test and keeps
 * that first copy in user_, while Reload fetches the row as it stands now; the difference matters
 * because a successful change ends tokens made from the older copy. The refusal tables run all
 * their rows against the same user, so each row relies on the earlier ones having stored nothing.
 * Where mail goes out in the background, a test has to wait for it before taking the captured log.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/encoding.h"
#include "auth/password.h"
#include "db/test_util.h"
#include "web/handlers/accounts_test_support.h"
#include "web/handlers/password_reset.h"

namespace ferrix::web::handlers::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Has upper and lower case, a digit and a special character in 13 characters, so when it is
// offered as the new password the strength rules pass and the refusal comes from its being the
// current one.
constexpr char kPassword[] = "Start!Pass123";
// Where a successful reset redirects: the login page, with the notice in the query and "+"
// standing for each space.
constexpr char kResetPath[] =
    "/login?message=Password+reset+successful.+Please+log+in+with+your+new+password.";

// The tests compare this with the whole body, so a change of one class or attribute in the
// rendered box fails them. The message goes in unescaped; the texts used here hold no characters
// that HTML would escape.
std::string RedBox(const std::string& message) {
  return "<div role=\"alert\" class=\"flex items-start gap-3 rounded-md border border-red-200 "
         "bg-red-50 p-4 text-sm text-red-800 dark:border-red-800 dark:bg-red-900/40 "
         "dark:text-red-200\"><i class=\"fas fa-exclamation-circle mt-0.5 text-red-500 "
         "dark:text-red-400\" aria-hidden=\"true\"></i><span>" +
         message + "</span></div>";
}

// Colour is told by the border class alone, which works for a bare fragment and for a box inside a
// full page. A page without a box is neither red nor green.
bool IsRed(const std::string& body) { return body.find("border-red-200") != std::string::npos; }
bool IsGreen(const std::string& body) { return body.find("border-green-200") != std::string::npos; }

class PasswordTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // A snapshot: later writes to the row do not reach it, which lets a test use it as the holder
    // of an outdated token.
    user_ = AddUser("alice@ferrix.test", kPassword);
  }

  // Reload on each call is what allows several changes in a row: with user_ the second call would
  // carry a token that the first success had ended. The HX-Request header selects the fragment
  // answers that RedBox and IsGreen look at.
  http::TestResponse Change(const std::string& current, const std::string& next,
                            const std::string& confirm) {
    // As the browser holding the account's latest token.
    return SendAs(Reload(user_.ID), Request("POST", "/change-password")
                                        .WithHeader("HX-Request", "true")
                                        .WithForm({{"current_password", current},
                                                   {"new_password", next},
                                                   {"confirm_password", confirm}}));
  }

  // A token stored as the forgot-password handler stores it.
  std::string StoreToken(uint64_t user_id, int64_t lifetime_sec = 15 * 60) {
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so does not
    // compile in a function that returns a string.
    auto token = generateResetToken(32);
    EXPECT_TRUE(token) << token.error().message;
    // A negative lifetime puts the expiry in the past, which gives a token that is stored but
    // already expired. The default is 15 * 60 = 900 seconds, turned into nanoseconds in 64-bit
    // arithmetic.
    auto row = handlers_.DB->CreatePasswordResetToken(
        user_id, *token, base::Time::Now().AddNanos(lifetime_sec * 1'000'000'000));
    EXPECT_TRUE(row) << row.error().message;
    // The plain token, as the mailed link would carry it. The table holds a digest, so the token
    // cannot be read back from there later.
    return *token;
  }

  http::TestResponse Reset(const std::string& token, const std::string& password,
                           const std::string& confirm) {
    // Sent without a signed-in user: the token alone names the account. The reset form spells its
    // field "confirm-password" with a hyphen, while the change form uses "confirm_password".
    return Send(
        Request("POST", "/reset-password")
            .WithForm({{"token", token}, {"password", password}, {"confirm-password", confirm}}));
  }

  // Reads the database file by its path and not through handlers_.DB, so the checks see what was
  // really stored. Values come back as text, hence the comparisons with "0" and "2".
  std::string Raw(const std::string& sql) { return db::testing::RawDb(DbPath()).One(sql); }

  db::User user_;
};

TEST(ResetTokenTest, ThirtyTwoRandomBytesInUrlSafeBase64WithPadding) {
  auto a = generateResetToken(32);
  auto b = generateResetToken(32);
  ASSERT_TRUE(a && b);
  // 32 bytes are ten groups of three and two left over: 40 characters, then three more and one
  // "=", 44 in all.
  EXPECT_EQ(a->size(), 44u);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[A-Za-z0-9_-]{43}="))) << *a;
  auto bytes = auth::Base64Decode(*a, auth::Base64Encoding::kUrl);
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(bytes->size(), 32u);
  // Two draws must differ; a constant or a repeated seed would pass the length and alphabet checks
  // above.
  EXPECT_NE(*a, *b);
}

TEST(ResetTokenTest, LogTextsNeverHoldTheToken) {
  const std::string token = "abc-_DEF=";
  // The token stands twice, once in a link and once bare, so replacing just the first occurrence
  // would fail. It also holds "-", "_" and "=", the characters of the URL-safe alphabet that are
  // not letters or digits.
  EXPECT_EQ(RedactToken("link ?token=abc-_DEF= and abc-_DEF=", token),
            "link ?token=[redacted] and [redacted]");
  const std::string ref = TokenLogRef(token);
  EXPECT_THAT(ref, Not(HasSubstr(token)));
  // The reference is the first 12 characters of the digest kept in the table, so a log line can be
  // matched to its row by prefix.
  EXPECT_EQ(ref, "sha256:" + db::ResetTokenDigest(token).substr(0, 12));
}

// Each row fails one step later than the row before, so the order of the
// checks shows: the confirmation is compared before the current password is
// tested, the strength test runs before the history.
TEST_F(PasswordTest, ChangeRefusalsInOrder) {
  // Meets each strength rule and is not a recent password, so it gets past those checks and fails
  // in the processing that follows, which answers with a general text.
  const std::string long_pass = "Aa1!" + std::string(69, 'x');  // 73 bytes
  struct Case {
    std::string current, next, confirm, message;
  };
  // Some rows break two rules to pin the order. The first has both a wrong current password and a
  // mismatch, and the mismatch is named; "short1!" has 7 characters and no capital, and the length
  // is named.
  const std::vector<Case> cases = {
      {"wrong", "New!Pass123", "Other!Pass123", "New password and confirmation do not match"},
      {"wrong", "New!Pass123", "New!Pass123", "Current password is incorrect"},
      {kPassword, "short1!", "short1!", "password must be at least 8 characters long"},
      {kPassword, "alllower1!", "alllower1!",
       "password must contain at least one uppercase letter"},
      {kPassword, "NoDigits!x", "NoDigits!x", "password must contain at least one number"},
      {kPassword, "NoSpecial12", "NoSpecial12",
       "password must contain at least one special character"},
      {kPassword, kPassword, kPassword, "new password cannot be the same as your current password"},
      {kPassword, long_pass, long_pass, "Error processing password"},
  };
  for (const Case& t : cases) {
    auto r = Change(t.current, t.next, t.confirm);
    // A refusal is still a 200; the red box in the body is what tells the user.
    EXPECT_EQ(r.status, 200) << t.message;
    EXPECT_EQ(r.Header("Content-Type"), "text/html");
    EXPECT_EQ(r.body, RedBox(t.message));
  }
  // After all the rows the first password still works and the history is empty, so no refusal
  // wrote anything on its way out.
  EXPECT_TRUE(auth::ComparePasswords(Reload(user_.ID).PasswordHash, kPassword));
  EXPECT_EQ(Raw("SELECT COUNT(*) FROM password_histories"), "0");
}

TEST_F(PasswordTest, ChangeSucceedsAndRefusesRecentPasswords) {
  const base::Time before = Reload(user_.ID).LastPasswordChange;
  auto r = Change(kPassword, "Second!Pass1", "Second!Pass1");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(IsGreen(r.body)) << r.body;
  EXPECT_THAT(r.body, HasSubstr("role=\"alert\""));
  EXPECT_THAT(r.body, HasSubstr("<span>Password updated successfully!</span>"));
  // Every earlier token ends; this browser gets a new one and stays signed in.
  const auto cookie = r.SetCookieLine("jwt_token");
  ASSERT_TRUE(cookie);
  EXPECT_THAT(*cookie, HasSubstr("HttpOnly"));
  // user_ was loaded before the change, so its token is an earlier one and is sent to the login
  // page; the token of the reloaded row is accepted.
  EXPECT_EQ(SendAs(user_, Request("GET", "/profile")).Header("Location"), "/login");
  EXPECT_EQ(SendAs(Reload(user_.ID), Request("GET", "/profile")).status, 200);

  const db::User after = Reload(user_.ID);
  EXPECT_TRUE(auth::ComparePasswords(after.PasswordHash, "Second!Pass1"));
  // Not earlier, and not strictly later: both times may fall on the same clock reading.
  EXPECT_FALSE(after.LastPasswordChange.Before(before));
  ASSERT_TRUE(Change("Second!Pass1", "Third!Pass12", "Third!Pass12").body.find("updated") !=
              std::string::npos);
  // The current password is now "Third!Pass12", so this refusal comes from the history and not
  // from the comparison with the current password.
  auto back = Change("Third!Pass12", "Second!Pass1", "Second!Pass1");
  EXPECT_EQ(back.body, RedBox("password was used in the last 5 passwords"));
  // Two successful changes leave one row each; the refused third adds none.
  EXPECT_EQ(
      Raw("SELECT COUNT(*) FROM password_histories WHERE user_id = " + std::to_string(user_.ID)),
      "2");
}

TEST_F(PasswordTest, ChangeAuthenticationFailures) {
  // Calls the handler directly, past the route's guard, so that its own answers to a missing or
  // bad token can be seen. The last case of the test goes through the route instead.
  const auto call = [this](http::TestRequest request) {
    auto c = http::NewTestContext(std::move(request));
    handlers_.HandleChangePassword(*c);
    return http::ResponseOf(*c);
  };
  // "N3w!Pass" has exactly the 8 characters required and meets the other rules, so the refusals
  // below come from authentication and not from the password.
  const http::FormFields form = {{"current_password", kPassword},
                                 {"new_password", "N3w!Pass"},
                                 {"confirm_password", "N3w!Pass"}};

  // The same failure has two forms: a 401 with a red box for a request with HX-Request, a redirect
  // to the login page for a plain form post.
  auto r =
      call(Request("POST", "/change-password").WithHeader("HX-Request", "true").WithForm(form));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, RedBox("Authentication required"));
  r = call(Request("POST", "/change-password").WithCookie("jwt_token", "").WithForm(form));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/login");

  r = call(Request("POST", "/change-password")
               .WithHeader("HX-Request", "true")
               .WithCookie("jwt_token", "not.a.token")
               .WithForm(form));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, RedBox("Invalid authentication"));
  r = call(
      Request("POST", "/change-password").WithCookie("jwt_token", "not.a.token").WithForm(form));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/login");
  // The redirect also expires the rejected cookie, so the browser drops it and does not send it
  // again.
  auto cleared = r.SetCookieLine("jwt_token");
  ASSERT_TRUE(cleared);
  EXPECT_THAT(*cleared, HasSubstr("Max-Age=0"));

  // "HX-Request" must be exactly "true".
  r = call(Request("POST", "/change-password").WithHeader("HX-Request", "1").WithForm(form));
  EXPECT_EQ(r.status, 302);

  // A valid token whose account is gone.
  db::User ghost = user_;
  // The token is made for an ID that has no row, so it passes the token check and the failure
  // comes from loading the user.
  ghost.ID = 999;
  r = call(Request("POST", "/change-password")
               .WithHeader("HX-Request", "true")
               .WithCookie("jwt_token", TokenFor(ghost))
               .WithForm(form));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, RedBox("User not found"));

  // Through the route, the guard answers first.
  auto routed = Send(Request("POST", "/change-password").WithForm(form));
  EXPECT_EQ(routed.status, 302);
  EXPECT_EQ(routed.Header("Location"), "/login");
}

TEST_F(PasswordTest, ForgotPasswordNeverTellsWhetherAnAddressExists) {
  auto page = Send(Request("GET", "/forgot-password"));
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("<title>Forgot Password - Ferrix</title>"));
  EXPECT_THAT(page.body, HasSubstr("action=\"/forgot-password\""));
  // Before anything is posted the page shows no box of either colour.
  EXPECT_FALSE(IsRed(page.body) || IsGreen(page.body));

  auto empty = Send(Request("POST", "/forgot-password").WithForm({{"email", ""}}));
  EXPECT_EQ(empty.status, 200);
  EXPECT_THAT(empty.body, HasSubstr("<span>Email is required</span>"));

  ::testing::internal::CaptureStderr();
  auto unknown =
      Send(Request("POST", "/forgot-password").WithForm({{"email", "nobody@ferrix.test"}}));
  auto known = Send(Request("POST", "/forgot-password").WithForm({{"email", "alice@ferrix.test"}}));
  // Exact match only: another letter case is another address.
  auto upper = Send(Request("POST", "/forgot-password").WithForm({{"email", "Alice@ferrix.test"}}));
  // The line with the reset link is logged by the background mail, so taking the log before this
  // wait could miss it.
  WaitForResetMails();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(known.status, 200);
  // The whole pages are compared, so even an echo of the typed address would give the difference
  // away.
  EXPECT_EQ(unknown.body, known.body);
  EXPECT_EQ(upper.body, known.body);
  EXPECT_THAT(known.body,
              HasSubstr("<span>If your email is registered, you will receive a password "
                        "reset link.</span>"));
  EXPECT_TRUE(IsGreen(known.body));

  // Three addresses were posted and one row exists: nothing is stored for the unknown address or
  // for the one in another letter case.
  EXPECT_EQ(Raw("SELECT COUNT(*) FROM password_reset_tokens"), "1");
  EXPECT_EQ(Raw("SELECT user_id FROM password_reset_tokens"), std::to_string(user_.ID));
  // 64 hexadecimal digits are the SHA-256 digest; a plain token would be 44 characters of base64.
  const std::string stored = Raw("SELECT token FROM password_reset_tokens");
  EXPECT_TRUE(std::regex_match(stored, std::regex("[0-9a-f]{64}"))) << stored;
  EXPECT_EQ(Raw("SELECT used FROM password_reset_tokens"), "0");

  EXPECT_THAT(log,
              HasSubstr("Password reset requested for non-existent email: nobody@ferrix.test"));
  EXPECT_THAT(log, HasSubstr("Email service is disabled, reset link: email service is disabled, "
                             "reset link would be: http://ferrix.test:8080/reset-password?token="
                             "[redacted]"));
  // The token was made inside the handler and the test never sees it, so the log is searched for
  // anything of its shape: 43 characters and "=".
  EXPECT_FALSE(std::regex_search(log, std::regex("[A-Za-z0-9_-]{43}="))) << log;
}

// The answer does not wait for the mail server: here it never speaks.
TEST_F(PasswordTest, ForgotPasswordAnswersBeforeTheMailIsSent) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // Zeroed, so the port is 0 and the system picks a free one; getsockname below reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // From here the kernel completes incoming connections by itself, so the mail client connects and
  // then waits for a greeting that is not sent.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  email::Settings mail;
  mail.BaseURL = kBaseURL;
  mail.Enabled = true;
  mail.Host = "127.0.0.1";
  mail.Port = ntohs(addr.sin_port);
  mail.FromEmail = "noreply@ferrix.test";
  mail.EnableTLS = false;
  mail.RequireAuth = false;
  UseMail(mail);

  ::testing::internal::CaptureStderr();
  auto r = Send(Request("POST", "/forgot-password").WithForm({{"email", "alice@ferrix.test"}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(IsGreen(r.body));
  // The answer is already here while the mail is still under way, which shows that the handler did
  // not wait for it. The count cannot drop early, since the silent server holds the sender until
  // the close below.
  EXPECT_EQ(ResetMailsInFlight(), 1);

  // Blocks until the sender has connected. Closing the connection without a greeting then makes
  // the send fail, which releases the wait that follows.
  const int conn = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  ::close(conn);
  WaitForResetMails();
  ::close(listener);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log,
              HasSubstr("Error sending password reset email: failed to connect to SMTP server"));
}

TEST_F(PasswordTest, ResetPageNeedsAUsableToken) {
  auto r = Send(Request("GET", "/reset-password"));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/forgot-password");

  // Expired one second before it was stored.
  const std::string expired = StoreToken(user_.ID, -1);
  // Well formed but never stored.
  const std::string unknown = *generateResetToken(32);
  ::testing::internal::CaptureStderr();
  for (const std::string& token : {expired, unknown}) {
    // EncodeForm gives "t=" and the encoded value; substr(2) drops those two characters, leaving
    // the token with its "=" escaped for the query.
    r = Send(Request("GET", "/reset-password?token=" + http::EncodeForm({{"t", token}}).substr(2)));
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.Header("Location"), "/forgot-password");
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  // An expired token is reported as not found, just like an unknown one, so the lookup leaves
  // expired rows out.
  EXPECT_THAT(
      log, HasSubstr("Invalid reset token: " + TokenLogRef(expired) + ", error: record not found"));
  EXPECT_THAT(log, Not(HasSubstr(expired)));
  EXPECT_THAT(log, Not(HasSubstr(unknown)));

  const std::string token = StoreToken(user_.ID);
  r = Send(Request("GET", "/reset-password?token=" + token));
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<title>Reset Password - Ferrix</title>"));
  EXPECT_THAT(r.body, HasSubstr("<input type=\"hidden\" name=\"token\" value=\"" + token + "\">"));
  EXPECT_THAT(r.body, HasSubstr("name=\"confirm-password\""));
}

TEST_F(PasswordTest, ResetRefusalsInOrder) {
  const std::string token = StoreToken(user_.ID);
  struct Case {
    std::string password, confirm, message;
  };
  // "abcdefgh" with an empty confirmation is reported as missing, not as a mismatch, and "abc"
  // against "abd" as a mismatch, not as too short. The last row has 4 + 69 = 73 bytes and passes
  // the rules, so it fails after them.
  const std::vector<Case> cases = {
      {"", "", "Both password fields are required."},
      {"abcdefgh", "", "Both password fields are required."},
      {"abc", "abd", "Passwords do not match."},
      // The rules of a password change, history included.
      {"abcdefg", "abcdefg", "password must be at least 8 characters long"},
      {"password", "password", "password must contain at least one uppercase letter"},
      {"Password1", "Password1", "password must contain at least one special character"},
      {kPassword, kPassword, "new password cannot be the same as your current password"},
      {"Aa1!" + std::string(69, 'a'), "Aa1!" + std::string(69, 'a'),
       "An error occurred. Please try again later."},
  };
  for (const Case& t : cases) {
    // One token serves all the rows: a refused attempt does not use it up.
    auto r = Reset(token, t.password, t.confirm);
    EXPECT_EQ(r.status, 200) << t.message;
    EXPECT_THAT(r.body, HasSubstr("<span>" + t.message + "</span>"));
    // The page comes back with the submitted token.
    EXPECT_THAT(r.body, HasSubstr("name=\"token\" value=\"" + token + "\""));
  }
  // "abcdefgh" has no capital and would be refused for that with a good token. The redirect shows
  // that the token is looked at before the strength rules.
  auto none = Reset("", "abcdefgh", "abcdefgh");
  EXPECT_EQ(none.status, 302);
  EXPECT_EQ(none.Header("Location"), "/forgot-password");
  auto bad = Reset(*generateResetToken(32), "abcdefgh", "abcdefgh");
  EXPECT_EQ(bad.status, 302);
  EXPECT_EQ(bad.Header("Location"), "/forgot-password");

  EXPECT_TRUE(auth::ComparePasswords(Reload(user_.ID).PasswordHash, kPassword));
  EXPECT_EQ(Raw("SELECT used FROM password_reset_tokens"), "0");
}

TEST_F(PasswordTest, ResetSetsThePasswordOnceAndRecordsIt) {
  // A locked account stays locked: the reset does not touch the lock-out.
  db::User locked = Reload(user_.ID);
  // Locked for another 600 seconds, so the lock is still running when the reset is made.
  locked.FailedLoginAttempts = 5;
  locked.AccountLocked = true;
  locked.LockoutUntil = base::Time::Now().AddNanos(600'000'000'000);
  ASSERT_TRUE(handlers_.DB->SaveUser(locked));

  const std::string token = StoreToken(user_.ID);
  // Two links are open at once and the later one is used, so the loop below can check that the
  // earlier one ends too.
  const std::string other = StoreToken(user_.ID);
  auto r = Reset(other, "Reset!Pass42", "Reset!Pass42");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), kResetPath);

  const db::User after = Reload(user_.ID);
  EXPECT_TRUE(auth::ComparePasswords(after.PasswordHash, "Reset!Pass42"));
  EXPECT_TRUE(after.AccountLocked);
  EXPECT_EQ(after.FailedLoginAttempts, 5);
  // The history receives the hash of the new password itself, the same string as in the user's
  // row.
  EXPECT_EQ(Raw("SELECT password_hash FROM password_histories WHERE user_id = " +
                std::to_string(user_.ID)),
            after.PasswordHash);

  // A reset ends every link of the account: the one used and the earlier one
  // both go back to the request page, by link and by post.
  for (const std::string& used : {other, token}) {
    auto again = Send(Request("GET", "/reset-password?token=" + used));
    EXPECT_EQ(again.status, 302);
    EXPECT_EQ(again.Header("Location"), "/forgot-password");
    // "Zyx!wvut9" meets all the rules, so the token is the one thing left that can cause the
    // refusal.
    EXPECT_EQ(Reset(used, "Zyx!wvut9", "Zyx!wvut9").Header("Location"), "/forgot-password");
  }
  EXPECT_TRUE(auth::ComparePasswords(Reload(user_.ID).PasswordHash, "Reset!Pass42"));
}

TEST_F(PasswordTest, PasswordSetByResetCannotComeBackThroughAChange) {
  ASSERT_EQ(Reset(StoreToken(user_.ID), "Reset!Pass42", "Reset!Pass42").status, 302);
  // Succeeds only if the reset took effect, since "Reset!Pass42" must be accepted as the current
  // password. It also moves that password into the past, so the next refusal has to come from the
  // history.
  ASSERT_TRUE(IsGreen(Change("Reset!Pass42", "Later!Pass42", "Later!Pass42").body));
  EXPECT_EQ(Change("Later!Pass42", "Reset!Pass42", "Reset!Pass42").body,
            RedBox("password was used in the last 5 passwords"));
}

TEST_F(PasswordTest, ResetForADeletedAccountGoesBack) {
  const std::string token = StoreToken(user_.ID);
  // The token's row outlives the user: the log line below names the user ID, which can come only
  // from a token that was found.
  ASSERT_TRUE(handlers_.DB->DeleteUser(user_.ID));
  ::testing::internal::CaptureStderr();
  auto r = Reset(token, "abcdefgh", "abcdefgh");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/forgot-password");
  EXPECT_THAT(log, HasSubstr("User not found for token: " + TokenLogRef(token) + ", user ID: " +
                             std::to_string(user_.ID) + ", error: record not found"));
  // The failed reset must not bring the user back by saving a row for the deleted ID.
  EXPECT_EQ(Raw("SELECT COUNT(*) FROM users"), "0");
}

}  // namespace
}  // namespace ferrix::web::handlers::testing
