/*
 * Exercises the account pages from listing to deletion, and checks both the HTTP answer and what
 * is left in the database. Each test starts with one administrator, who sends the requests and
 * counts in every total of users. Most requests pass through the router with a session, so its
 * guard is tested along with the handlers. Registration needs an empty store, where no session can
 * exist, so that test also calls the handlers directly. Stored results are read back through the
 * store's own methods or with plain SQL.
 */
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/password.h"
#include "auth/token.h"
#include "components/format.h"
#include "db/test_util.h"
#include "web/handlers/accounts_test_support.h"

namespace ferrix::web::handlers::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The base fixture supplies the router, the handlers and the account helpers. This one adds the
// administrator, so a count of users starts at 1 and not at 0.
class UsersTest : public AccountsTest {
 protected:
  void SetUp() override {
    // The base must be set up first, because AddUser writes to the store it prepares.
    AccountsTest::SetUp();
    admin_ = AddUser("admin@ferrix.test", "Adm1n!Pass", true);
  }

  // Sends the fields exactly as given and fills in none, so a test can leave one out to see how
  // the handler treats its absence.
  http::TestResponse Create(const http::FormFields& form) {
    return SendAs(admin_,
                  Request("POST", "/admin/users").WithHeader("HX-Request", "true").WithForm(form));
  }

  // The id is pasted into the path as it stands. That lets a test send a malformed id or append a
  // query, as in "7?jobs=reassign".
  http::TestResponse Delete(const std::string& id) {
    return SendAs(admin_, Request("DELETE", "/admin/users/" + id).WithHeader("HX-Request", "true"));
  }

  // Opens the database by its path and returns a single value as text, so numbers are compared as
  // strings, such as "4".
  std::string Raw(const std::string& sql) { return db::testing::RawDb(DbPath()).One(sql); }

  db::User admin_;
};

// Compares the whole body, not a part of it, so any change to the wording of an answer fails here.
// The expected text labels a wrong status.
void ExpectText(const http::TestResponse& r, int status, const std::string& text) {
  EXPECT_EQ(r.status, status) << text;
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, text);
}

TEST_F(UsersTest, ListShowsEveryAccountEscaped) {
  // The markup in the address shows whether the page escapes it. AddUser is not bound by the
  // form's rules: a password of one letter would be refused there.
  const db::User user = AddUser("<b>eve</b>@ferrix.test", "x");
  auto r = SendAs(admin_, Request("GET", "/admin/users"));
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<title>User Management - Ferrix</title>"));
  EXPECT_THAT(r.body, HasSubstr("&lt;b&gt;eve&lt;/b&gt;@ferrix.test"));
  EXPECT_THAT(r.body, Not(HasSubstr("<b>eve")));
  EXPECT_THAT(r.body, HasSubstr("Admin</span>"));
  EXPECT_THAT(r.body, HasSubstr("User</span>"));
  // The date is taken from a fresh read of the row, so the page is compared with what was stored.
  EXPECT_THAT(r.body, HasSubstr(components::FormatPageDate(Reload(user.ID).CreatedAt)));
  // Every row can be deleted, the caller's own included.
  for (const db::User& u : {admin_, user}) {
    EXPECT_THAT(r.body, HasSubstr("hx-delete=\"/admin/users/" + std::to_string(u.ID) +
                                  "\" hx-target=\"body\""));
  }
  // The delete dialog asks what becomes of the account's jobs; stopping them
  // is the preselected answer.
  EXPECT_THAT(r.body, HasSubstr("Delete &lt;b&gt;eve&lt;/b&gt;@ferrix.test? This action cannot be "
                                "undone."));
  EXPECT_THAT(
      r.body,
      HasSubstr("<input type=\"radio\" name=\"jobs\" value=\"disable\" checked x-ref=\"keep\">"));
  EXPECT_THAT(r.body, HasSubstr("<input type=\"radio\" name=\"jobs\" value=\"reassign\">"));
  EXPECT_LT(r.body.find("admin@ferrix.test"), r.body.find("&lt;b&gt;eve"));

  // A signed-in user who is no administrator is sent to the dashboard with a redirect and gets no
  // error page.
  const db::User regular = AddUser("bob@ferrix.test", "x");
  auto refused = SendAs(regular, Request("GET", "/admin/users"));
  EXPECT_EQ(refused.status, 302);
  EXPECT_EQ(refused.Header("Location"), "/dashboard");
}

TEST_F(UsersTest, NewUserForm) {
  auto r = SendAs(admin_, Request("GET", "/admin/users/new"));
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<title>Add User - Ferrix</title>"));
  EXPECT_THAT(r.body, HasSubstr("hx-post=\"/admin/users\" hx-target=\"body\""));
  for (const char* field :
       {"name=\"email\"", "name=\"password\"", "name=\"confirm_password\"", "name=\"is_admin\""}) {
    EXPECT_THAT(r.body, HasSubstr(field));
  }
  // The handler passes an empty error message for a fresh form, and the form must then show no
  // alert box.
  EXPECT_THAT(r.body, Not(HasSubstr("role=\"alert\"")));
}

TEST_F(UsersTest, CreateUser) {
  auto r = Create(
      {{"email", "carol@ferrix.test"}, {"password", "Carol!Pass1"}, {"confirm_password", "y"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location"), "/admin/users");
  auto carol = handlers_.DB->GetUserByEmail("carol@ferrix.test");
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(carol);
  // The confirmation is not read (the form checks it).
  EXPECT_TRUE(auth::ComparePasswords(carol->PasswordHash, "Carol!Pass1"));
  // The form had no is_admin field at all, which counts as not ticked.
  EXPECT_FALSE(carol->IsAdmin);
  EXPECT_EQ(carol->Theme, "light");
  EXPECT_EQ(carol->FailedLoginAttempts, 0);
  EXPECT_FALSE(carol->LastPasswordChange.IsZero());

  // Together with the next request this pins the checkbox rule: "on" makes an administrator,
  // "true" does not.
  ASSERT_EQ(Create({{"email", "dave@ferrix.test"}, {"password", "Dave!Pass1"}, {"is_admin", "on"}})
                .status,
            303);
  // The address also shows that a domain without a dot is accepted.
  ASSERT_EQ(Create({{"email", "erin@localhost"}, {"password", "Erin!Pass1"}, {"is_admin", "true"}})
                .status,
            303);
  EXPECT_TRUE(handlers_.DB->GetUserByEmail("dave@ferrix.test")->IsAdmin);
  EXPECT_FALSE(handlers_.DB->GetUserByEmail("erin@localhost")->IsAdmin);

  // The password is valid and differs from the first one, so the address alone can be the reason
  // for the refusal.
  ExpectText(Create({{"email", "carol@ferrix.test"}, {"password", "Other!Pass1"}}), 400,
             "Email already exists");
  // An account nobody could sign in to or reach by mail, or with a password
  // a change would refuse, is not made.
  const struct {
    // Each row pairs one bad field with a good one, so the answer can only come from the bad
    // field. "a" breaks several password rules and shows that length is reported first; "password"
    // has exactly 8 characters, passes that check and fails on the missing uppercase letter.
    std::string email, password, answer;
  } refused[] = {
      {"", "Frank!Pass1", "Invalid email: email is required"},
      {"nope", "Frank!Pass1", "Invalid email: email must look like name@example.com"},
      {"a@", "Frank!Pass1", "Invalid email: email must look like name@example.com"},
      {"@ferrix.test", "Frank!Pass1", "Invalid email: email must look like name@example.com"},
      {"fr ank@ferrix.test", "Frank!Pass1", "Invalid email: email must look like name@example.com"},
      {"frank@ferrix..test", "Frank!Pass1", "Invalid email: email must look like name@example.com"},
      {"frank@ferrix.test\n", "Frank!Pass1",
       "Invalid email: email must look like name@example.com"},
      {"frank@ferrix.test", "a", "Invalid password: password must be at least 8 characters long"},
      {"frank@ferrix.test", "", "Invalid password: password must be at least 8 characters long"},
      {"frank@ferrix.test", "password",
       "Invalid password: password must contain at least one uppercase letter"},
  };
  for (const auto& c : refused) {
    // Names the row in a failure message, since all rows share the same assertion.
    SCOPED_TRACE(c.email + " / " + c.password);
    ExpectText(Create({{"email", c.email}, {"password", c.password}}), 400, c.answer);
  }
  // 4 + 69 gives 73 characters that satisfy the password rules, so the failure comes only at
  // hashing and is answered with 500, not 400.
  ExpectText(Create({{"email", "frank@ferrix.test"}, {"password", "Aa1!" + std::string(69, 'p')}}),
             500, "Failed to hash password");
  // The administrator, carol, dave and erin; none of the refused attempts left a row.
  EXPECT_EQ(Raw("SELECT COUNT(*) FROM users"), "4");
}

TEST_F(UsersTest, FailuresShowOnTheListAndAnAdministratorUnlocks) {
  const db::User bob = AddUser("bob@ferrix.test", "Bob!Pass123");
  // Posts without a session, as a visitor would, and through the router, so the failures are
  // counted by the real sign-in path.
  const auto login = [&](const std::string& password) {
    return http::Perform(
        router_,
        Request("POST", "/login").WithForm({{"email", bob.Email}, {"password", password}}));
  };
  // Five failures reach the lock. The sixth attempt has the right password and is still refused,
  // so the lock holds whatever password is given.
  for (int i = 0; i < 5; ++i) login("wrong");
  EXPECT_THAT(login("Bob!Pass123").body, HasSubstr("Account is locked"));

  auto list = SendAs(admin_, Request("GET", "/admin/users"));
  // Still 5 after six attempts: the one refused by the lock did not add to the count.
  EXPECT_THAT(list.body, HasSubstr("data-failed-logins=\"5\">5, last "));
  EXPECT_THAT(list.body, HasSubstr("Locked</span>"));
  EXPECT_THAT(list.body,
              HasSubstr("hx-post=\"/admin/users/" + std::to_string(bob.ID) + "/unlock\""));
  // The administrator's own row has no failures and no button.
  EXPECT_THAT(list.body, Not(HasSubstr("/admin/users/" + std::to_string(admin_.ID) + "/unlock")));

  const std::string unlock = "/admin/users/" + std::to_string(bob.ID) + "/unlock";
  const db::User regular = AddUser("carl@ferrix.test", "Carl!Pass123");
  EXPECT_EQ(SendAs(regular, Request("POST", unlock)).status, 302);  // not for non-administrators
  // The count is unchanged, which proves that the redirect came before any unlocking.
  EXPECT_EQ(Reload(bob.ID).FailedLoginAttempts, 5);
  // 777 is a well-formed id without an account, hence 404; "x" is no number at all, hence 400.
  ExpectText(SendAs(admin_, Request("POST", "/admin/users/777/unlock")), 404, "User not found");
  ExpectText(SendAs(admin_, Request("POST", "/admin/users/x/unlock")), 400, "Invalid user ID");

  auto r = SendAs(admin_, Request("POST", unlock).WithHeader("HX-Request", "true"));
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location"), "/admin/users");
  // Unlocking clears both the count and the time of the last failure, not just the locked state.
  EXPECT_EQ(Reload(bob.ID).FailedLoginAttempts, 0);
  EXPECT_FALSE(Reload(bob.ID).LastFailedLogin);
  // The address that failed is heard again at once.
  EXPECT_EQ(login("Bob!Pass123").status, 302);
  EXPECT_THAT(SendAs(admin_, Request("GET", "/admin/users")).body,
              HasSubstr("data-failed-logins=\"0\">None"));
}

TEST_F(UsersTest, DeleteUser) {
  const db::User bob = AddUser("bob@ferrix.test", "x");
  ExpectText(Delete(std::to_string(admin_.ID)), 400, "Cannot delete your own account");
  // 4294967296 is one above the largest 32-bit number and must not wrap to 0. The last value does
  // not fit in 64 bits either. A sign or a decimal point is refused too.
  for (const char* bad : {"abc", "4294967296", "-1", "+1", "1.0", "99999999999999999999999"}) {
    ExpectText(Delete(bad), 400, "Invalid user ID");
  }
  // An id with no account deletes nothing and still succeeds.
  for (const char* missing : {"4294967295", "777", "0"}) {
    // 4294967295 is the largest id that parses, so it gets past the check that stops 4294967296
    // and reaches the deletion.
    auto r = Delete(missing);
    EXPECT_EQ(r.status, 303) << missing;
    EXPECT_EQ(r.Header("Location"), "/admin/users");
  }
  // The administrator and bob are both still there, so neither the bad ids nor the missing ones
  // removed anything.
  EXPECT_EQ(Raw("SELECT COUNT(*) FROM users"), "2");

  auto r = Delete(std::to_string(bob.ID));
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location"), "/admin/users");
  EXPECT_EQ(Raw("SELECT COUNT(*) FROM users WHERE id = " + std::to_string(bob.ID)), "0");
  // The deleted account's token no longer passes the guard.
  EXPECT_EQ(SendAs(bob, Request("GET", "/profile")).status, 302);
}

TEST_F(UsersTest, DeletingAUserSettlesTheirWork) {
  // Gives an owner one configuration, one enabled job that uses it and one old password, and
  // returns the ids of the configuration and the job.
  const auto seed = [&](const db::User& owner) {
    db::TransferConfig config;
    config.Name = "cfg of " + owner.Email;
    config.SourceType = config.DestinationType = "local";
    config.SourcePath = "/in";
    config.DestinationPath = "/out";
    config.CreatedBy = owner.ID;
    EXPECT_TRUE(handlers_.DB->CreateTransferConfig(config));
    db::Job job;
    // The configuration has to be created first, because the call above fills in the id that the
    // job refers to.
    job.ConfigID = config.ID;
    job.Schedule = "* * * * * *";
    job.Enabled = true;
    // A next run is set so that clearing it on deletion can be seen.
    job.NextRun = base::Time::Now();
    job.CreatedBy = owner.ID;
    EXPECT_TRUE(handlers_.DB->CreateJob(job));
    db::PasswordHistory old;
    old.UserID = owner.ID;
    old.PasswordHash = "x";
    EXPECT_TRUE(handlers_.DB->CreatePasswordHistory(old));
    return std::make_pair(config.ID, job.ID);
  };
  const db::User bob = AddUser("bob@ferrix.test", "x");
  const db::User carol = AddUser("carol@ferrix.test", "x");
  const auto [bob_config, bob_job] = seed(bob);
  const auto [carol_config, carol_job] = seed(carol);
  const std::string admin_id = std::to_string(admin_.ID);

  ExpectText(Delete(std::to_string(bob.ID) + "?jobs=keep"), 400,
             "Invalid choice for the user's jobs: use disable or reassign");
  // Bob is still there, so the unknown choice was refused before the deletion began.
  EXPECT_EQ(Raw("SELECT COUNT(*) FROM users WHERE id = " + std::to_string(bob.ID)), "1");

  // The default: the jobs stay, disabled, with no next run; the owner is kept.
  ASSERT_EQ(Delete(std::to_string(bob.ID)).status, 303);
  // The columns are joined because Raw returns one value. IFNULL is needed since joining with NULL
  // in SQL would make the whole result NULL.
  EXPECT_EQ(Raw("SELECT enabled || '|' || IFNULL(next_run, 'none') || '|' || created_by FROM jobs "
                "WHERE id = " +
                std::to_string(bob_job)),
            "0|none|" + std::to_string(bob.ID));
  // The old password goes with the account, unlike the jobs and configurations, which outlive it.
  EXPECT_EQ(
      Raw("SELECT COUNT(*) FROM password_histories WHERE user_id = " + std::to_string(bob.ID)),
      "0");

  // Reassigned: jobs and configurations pass to the deleting administrator
  // and keep running.
  ASSERT_EQ(Delete(std::to_string(carol.ID) + "?jobs=reassign").status, 303);
  // The 1 shows that a reassigned job stays enabled, where bob's was switched off.
  EXPECT_EQ(
      Raw("SELECT enabled || '|' || created_by FROM jobs WHERE id = " + std::to_string(carol_job)),
      "1|" + admin_id);
  EXPECT_EQ(
      Raw("SELECT created_by FROM transfer_configs WHERE id = " + std::to_string(carol_config)),
      admin_id);
  // Reassigning carol's work must not sweep up what bob left behind: his configuration still
  // carries his id.
  EXPECT_EQ(Raw("SELECT created_by FROM transfer_configs WHERE id = " + std::to_string(bob_config)),
            std::to_string(bob.ID));

  // Administrators find both on the all-users lists, with their owners named.
  const auto jobs = SendAs(admin_, Request("GET", "/jobs?all=true"));
  // No address is left to show for bob, so the list names the owner by id.
  EXPECT_THAT(jobs.body, HasSubstr("deleted account #" + std::to_string(bob.ID)));
  EXPECT_THAT(jobs.body, HasSubstr("admin@ferrix.test"));
  EXPECT_THAT(jobs.body, HasSubstr("Paused"));
  EXPECT_THAT(SendAs(admin_, Request("GET", "/configs?all=true")).body,
              HasSubstr("cfg of bob@ferrix.test"));
  // Without all=true the configuration is absent, because it belongs to bob's id and not to the
  // administrator asking.
  EXPECT_THAT(SendAs(admin_, Request("GET", "/configs")).body,
              Not(HasSubstr("cfg of bob@ferrix.test")));
}

TEST_F(UsersTest, RegistrationOnlyWhileTheStoreIsEmpty) {
  // One account is enough to close registration, even to a signed-in administrator, and both the
  // page and the post must answer with the redirect.
  auto page = SendAs(admin_, Request("GET", "/admin/register"));
  EXPECT_EQ(page.status, 303);
  EXPECT_EQ(page.Header("Location"), "/");
  auto post =
      SendAs(admin_, Request("POST", "/admin/register")
                         .WithForm({{"email", "new@ferrix.test"}, {"password", "New!Pass123"}}));
  EXPECT_EQ(post.status, 303);
  EXPECT_EQ(post.Header("Location"), "/");
  EXPECT_EQ(Raw("SELECT COUNT(*) FROM users"), "1");

  // With no account left no token can pass the guard, so the handlers are
  // called directly.
  ASSERT_TRUE(handlers_.DB->DeleteUser(admin_.ID));
  // Runs one handler on a context of its own, with no router and so no guard in front, and returns
  // the answer it wrote.
  auto call = [this](void (Handlers::*handler)(http::Context&), http::TestRequest request) {
    auto c = http::NewTestContext(std::move(request));
    (handlers_.*handler)(*c);
    return http::ResponseOf(*c);
  };
  page = call(&Handlers::HandleRegisterPage, Request("GET", "/admin/register"));
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("<title>Register - Ferrix</title>"));
  EXPECT_THAT(page.body, HasSubstr("hx-post=\"/admin/register\" hx-target=\"body\""));
  EXPECT_THAT(page.body, HasSubstr("name=\"remember\" value=\"true\""));

  // The first account keeps the rules of every other.
  post = call(&Handlers::HandleRegister,
              Request("POST", "/admin/register")
                  .WithForm({{"email", "first@ferrix.test"}, {"password", "pw"}}));
  // The refused attempt must leave the store empty, or the valid one that follows would be
  // redirected to "/".
  EXPECT_EQ(post.status, 400);
  EXPECT_EQ(post.body, "Invalid password: password must be at least 8 characters long");
  post = call(&Handlers::HandleRegister,
              Request("POST", "/admin/register")
                  .WithForm({{"email", "first@ferrix.test"}, {"password", "First!Pass1"}}));
  EXPECT_EQ(post.status, 303);
  EXPECT_EQ(post.Header("Location"), "/dashboard");
  auto first = handlers_.DB->GetUserByEmail("first@ferrix.test");
  ASSERT_TRUE(first);
  // The form never asked for this: registration makes an administrator without an is_admin field.
  EXPECT_TRUE(first->IsAdmin);
  EXPECT_TRUE(auth::ComparePasswords(first->PasswordHash, "First!Pass1"));

  auto line = post.SetCookieLine("jwt_token");
  ASSERT_TRUE(line);
  EXPECT_THAT(*line, HasSubstr("Path=/"));
  // 86400 seconds are 24 hours.
  EXPECT_THAT(*line, HasSubstr("Max-Age=86400"));
  EXPECT_THAT(*line, HasSubstr("HttpOnly"));
  // Verifies the cookie's token with the test secret, which shows that it is a working session for
  // the new account and not just some value.
  auto id = auth::Authenticate(*post.SetCookieValue("jwt_token"), kSecret);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->user_id, first->ID);
  EXPECT_EQ(id->email, "first@ferrix.test");
  // The account has no separate user name here, so the address stands in for it.
  EXPECT_EQ(id->username, "first@ferrix.test");
  EXPECT_TRUE(id->is_admin);

  // The second registration finds an account and stops.
  post = call(&Handlers::HandleRegister,
              Request("POST", "/admin/register")
                  .WithForm({{"email", "second@ferrix.test"}, {"password", "Second!Pass1"}}));
  EXPECT_EQ(post.status, 303);
  EXPECT_EQ(post.Header("Location"), "/");
  // The second form was valid in itself, so only the existing account can have kept it out.
  EXPECT_EQ(Raw("SELECT COUNT(*) FROM users"), "1");
}

}  // namespace
}  // namespace ferrix::web::handlers::testing
