/*
 * Exercises the profile page and the theme form, mostly by sending requests as a regular user and
 * then checking the reply, the stored account and the page rendered next. The fixture creates that
 * user anew for each test, so a theme changed in one test does not reach another.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/test_util.h"
#include "web/handlers/accounts_test_support.h"

namespace ferrix::web::handlers::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ProfileTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // The markup in the address lets the page test tell escaped output from raw output.
    user_ = AddUser("<i>grace</i>@ferrix.test", "Gr4ce!Pass");
  }

  http::TestResponse Theme(const std::string& theme) {
    return SendAs(user_, Request("POST", "/profile/theme")
                             .WithHeader("HX-Request", "true")
                             .WithForm({{"theme", theme}}));
  }

  db::User user_;
};

// Matches the input's attributes as one run of text up to "checked>", so a change in their order
// or in the class fails here even if the right theme is selected.
bool Checked(const std::string& body, const std::string& theme) {
  return body.find("id=\"theme-" + theme + "\" value=\"" + theme +
                   "\" class=\"h-4 w-4 accent-primary-600\" hx-post=\"/profile/theme\" "
                   "hx-trigger=\"change\" checked>") != std::string::npos;
}

TEST_F(ProfileTest, ShowsTheAccountAndItsTheme) {
  auto r = SendAs(user_, Request("GET", "/profile"));
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<title>Profile - Ferrix</title>"));
  EXPECT_THAT(r.body, HasSubstr("&lt;i&gt;grace&lt;/i&gt;@ferrix.test"));
  EXPECT_THAT(r.body, Not(HasSubstr("<i>grace")));
  EXPECT_THAT(r.body, HasSubstr("Regular User"));
  EXPECT_TRUE(Checked(r.body, "light"));
  EXPECT_FALSE(Checked(r.body, "dark") || Checked(r.body, "system"));
  EXPECT_THAT(r.body,
              HasSubstr("<div id=\"password-result\" class=\"[&:not(:empty)]:mb-5\"></div>"));
  EXPECT_THAT(r.body, HasSubstr("hx-headers=\"{&#34;X-Profile-Page&#34;:&#34;true&#34;}\""));

  // An empty stored theme shows Light.
  db::User blank = Reload(user_.ID);
  blank.Theme = "";
  ASSERT_TRUE(handlers_.DB->SaveUser(blank));
  // Read straight from the database file, to prove that the empty value was really stored. The
  // query has no WHERE clause, so it comes before the administrator's row is added.
  ASSERT_EQ(db::testing::RawDb(DbPath()).One("SELECT theme FROM users"), "");
  EXPECT_TRUE(Checked(SendAs(user_, Request("GET", "/profile")).body, "light"));

  const db::User admin = AddUser("admin@ferrix.test", "Adm1n!Pass", true);
  auto admin_page = SendAs(admin, Request("GET", "/profile"));
  EXPECT_THAT(admin_page.body, HasSubstr("Administrator</span>"));
  EXPECT_THAT(admin_page.body, Not(HasSubstr("Regular User")));
}

// Calls the handler directly on a hand-made context whose caller id, 4242, belongs to no account.
// The id is put in as uint64_t because CurrentUserID asks for that type.
TEST_F(ProfileTest, MissingAccount) {
  auto c = http::NewTestContext(Request("GET", "/profile"));
  c->Set("userID", uint64_t{4242});
  handlers_.HandleProfile(*c);
  auto r = http::ResponseOf(*c);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "Failed to retrieve user profile");
}

TEST_F(ProfileTest, ThemeValues) {
  for (const char* bad : {"blue", "", "Dark", "dark "}) {
    auto r = Theme(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.SetCookieLine("theme")) << bad;
  }
  // The refused values left the account at its initial theme.
  EXPECT_EQ(Reload(user_.ID).Theme, "light");

  // Starting from "light", each value differs from the one stored before it, so every pass proves
  // a real write.
  for (const char* good : {"dark", "system", "light"}) {
    auto r = Theme(good);
    EXPECT_EQ(r.status, 200) << good;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.SetCookieLine("theme"),
              "theme=" + std::string(good) + "; Path=/; Max-Age=31536000");
    EXPECT_EQ(Reload(user_.ID).Theme, good);
    EXPECT_TRUE(Checked(SendAs(user_, Request("GET", "/profile")).body, good));
  }
}

}  // namespace
}  // namespace ferrix::web::handlers::testing
