/*
 * Renders whole documents to a string and searches them to test the page shell, and calls the
 * readers of the context values directly. Page tests fill a RenderContext, mostly through
 * SignedIn, and pass it to Render, which wraps a fixed marker paragraph so that the content's
 * place can be found. The searches match exact text, attribute order and spacing included, so a
 * change to the shell's markup has to be followed here. The reader tests walk through values in
 * different variant alternatives, since the stored type decides the result as much as the value
 * does.
 */
#include "components/layout.h"

#include "base/time.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ferrix::components {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The id is spelled std::uint64_t because the type matters: a plain 7 would be stored as
// std::int64_t, which isLoggedIn does not accept, and the page would come out signed out. The path
// stays empty, so no navigation link is marked until a test sets one.
RenderContext SignedIn(std::string username, std::string email, bool admin) {
  RenderContext ctx;
  ctx.user_id = std::uint64_t{7};
  ctx.username = std::move(username);
  ctx.email = std::move(email);
  ctx.is_admin = admin;
  return ctx;
}

// The paragraph goes through Raw, so its markup arrives unchanged and can be searched for
// literally.
std::string Render(std::string_view title, const RenderContext& ctx) {
  return LayoutWithContext(title, ctx, [](Html& h) { h.Raw("<p id=\"page-content\">hello</p>"); });
}

TEST(LayoutTest, SignedOutPageHasShellButNoNavigation) {
  const std::string page = Render("Login", RenderContext{});
  // rfind with position 0 can match only at the very start: it gives 0 or npos, so nothing may
  // precede the doctype.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"en\" class=\"light h-full\">", 0), 0u);
  EXPECT_THAT(page, HasSubstr("<meta charset=\"UTF-8\">"));
  EXPECT_THAT(page, HasSubstr("width=device-width, initial-scale=1.0"));
  EXPECT_THAT(page, HasSubstr("<title>Login - Ferrix</title>"));
  for (const char* asset :
       {"/static/apple-touch-icon.png", "/static/favicon-32x32.png", "/static/favicon-16x16.png",
        "/static/site.webmanifest", "/static/vendor/htmx/htmx.min.js",
        "<script defer src=\"/static/vendor/alpinejs/cdn.min.js\">", "/static/js/app.js",
        "/static/vendor/fontawesome/css/all.min.css", "/static/css/app.css",
        "/static/css/tailwind.css", "/static/vendor/inter/inter.css"}) {
    EXPECT_THAT(page, HasSubstr(asset));
  }
  // This year, whatever year the build was made in.
  EXPECT_THAT(page,
              HasSubstr("Ferrix &copy; " + std::to_string(base::ToCivil(base::Time::Now()).year) +
                        " | Managed File Transfer"));
  // The whole document is searched, so these strings may not appear in a script or a class name of
  // a signed-out page either.
  EXPECT_THAT(page, Not(HasSubstr("<nav")));
  EXPECT_THAT(page, Not(HasSubstr("Open user menu")));
  EXPECT_THAT(page, Not(HasSubstr("/logout")));
  EXPECT_THAT(page, Not(HasSubstr("theme-toggle")));

  // Head, main area with the content, footer, in that order.
  const auto head = page.find("</head>");
  const auto main = page.find("<main");
  const auto content = page.find("<p id=\"page-content\">hello</p>");
  const auto main_end = page.find("</main>");
  const auto footer = page.find("<footer");
  // A piece missing on the left of a comparison is npos, the largest size_t, so that comparison
  // fails instead of passing unnoticed.
  EXPECT_LT(head, main);
  EXPECT_LT(main, content);
  EXPECT_LT(content, main_end);
  EXPECT_LT(main_end, footer);
  EXPECT_THAT(page, HasSubstr("animate-fadeIn"));
}

TEST(LayoutTest, SignedInUserSeesNavigationWithoutAdminLinks) {
  const std::string page = Render("Dashboard", SignedIn("alice", "alice@example.com", false));
  for (const char* link :
       {"href=\"/dashboard\"", "href=\"/configs\"", "href=\"/jobs\"", "href=\"/history\"",
        "fa-tachometer-alt", "fa-cogs", "fa-tasks", "fa-history", "fa-exchange-alt"}) {
    EXPECT_THAT(page, HasSubstr(link));
  }
  EXPECT_THAT(page, HasSubstr("id=\"theme-toggle\" type=\"button\" title="));
  // The initial keeps its case: "alice" gives "a", not "A".
  EXPECT_THAT(
      page,
      HasSubstr(
          "<span class=\"sr-only\">Open user menu</span><span aria-hidden=\"true\">a</span>"));
  EXPECT_THAT(page, HasSubstr("x-data=\"{ open: false }\""));
  EXPECT_THAT(page, HasSubstr("Signed in as <span"));
  EXPECT_THAT(page, HasSubstr(">alice@example.com</span>"));
  EXPECT_THAT(page, HasSubstr("href=\"/profile\""));
  EXPECT_THAT(page, HasSubstr("<form method=\"POST\" action=\"/logout\">"));
  EXPECT_THAT(page, HasSubstr("Sign out</button>"));
  // These cover the bar and the small screens' menu at once, because both are part of the searched
  // page.
  EXPECT_THAT(page, Not(HasSubstr("/admin/users")));
  EXPECT_THAT(page, Not(HasSubstr("/admin/tools")));
  EXPECT_THAT(page, Not(HasSubstr("Admin Tools")));
  EXPECT_LT(page.find("<nav"), page.find("<main"));
}

TEST(LayoutTest, AdministratorAlsoSeesUsersAndAdminTools) {
  const std::string page = Render("Dashboard", SignedIn("root", "root@example.com", true));
  EXPECT_THAT(page, HasSubstr("href=\"/admin/users\""));
  EXPECT_THAT(page, HasSubstr("fa-users w-4 text-center\" aria-hidden=\"true\"></i>Users</a>"));
  EXPECT_THAT(page, HasSubstr("href=\"/admin/tools\""));
  EXPECT_THAT(page,
              HasSubstr("fa-tools w-4 text-center\" aria-hidden=\"true\"></i>Admin Tools</a>"));
  // find returns the first occurrence, so the order is compared where each link first appears.
  EXPECT_LT(page.find("/history"), page.find("/admin/users"));
  EXPECT_LT(page.find("/admin/users"), page.find("/admin/tools"));
}

TEST(LayoutTest, NavigationMarksTheSectionOfThePageInBarAndMenu) {
  // A section also covers the paths below it, but only at a slash: "/configs/12" marks "/configs",
  // while "/jobsx" marks nothing. "/job-runs/3" shares no prefix with its section; it counts as
  // part of "/history".
  struct Case {
    const char* path;
    const char* current;  // nullptr: none
  } cases[] = {
      {"/dashboard", "/dashboard"},
      {"/configs/new", "/configs"},
      {"/configs/12", "/configs"},
      {"/jobs", "/jobs"},
      {"/job-runs/3", "/history"},
      {"/history", "/history"},
      {"/admin/tools", "/admin/tools"},
      {"/jobsx", nullptr},
      {"/profile", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RenderContext ctx = SignedIn("root", "root@example.com", true);
    ctx.current_path = c.path;
    const std::string page = Render("X", ctx);
    size_t marked = 0;
    // Restarting at at + 1 steps past the match just found; restarting at at would find the same
    // one forever.
    for (size_t at = page.find("aria-current=\"page\""); at != std::string::npos;
         at = page.find("aria-current=\"page\"", at + 1)) {
      ++marked;
    }
    // Once in the bar, once in the small screens' menu.
    if (c.current == nullptr) {
      EXPECT_EQ(marked, 0u);
      continue;
    }
    EXPECT_EQ(marked, 2u);
    // The count alone could be met by two marks in one place, so the exact anchor of each place is
    // checked too.
    EXPECT_THAT(page, HasSubstr(std::string("<a href=\"") + c.current +
                                "\" class=\"nav-link-active\" aria-current=\"page\">"));
    EXPECT_THAT(page, HasSubstr(std::string("<a href=\"") + c.current +
                                "\" class=\"nav-menu-link nav-menu-link-active\" "
                                "aria-current=\"page\">"));
  }
  // The menu holds the same links as the bar.
  const std::string page = Render("X", SignedIn("root", "root@example.com", true));
  // Cuts off all that comes before the menu, so that a link in front of it cannot satisfy the
  // checks. Without the id, find gives npos and substr throws, which fails the test. No path is
  // set, hence the plain class on each link.
  const std::string menu = page.substr(page.find("id=\"nav-menu\""));
  for (const char* href :
       {"/dashboard", "/configs", "/jobs", "/history", "/admin/users", "/admin/tools"}) {
    EXPECT_THAT(menu, HasSubstr(std::string("href=\"") + href + "\" class=\"nav-menu-link\""));
  }
}

TEST(LayoutTest, TitleAndUserValuesAreEscaped) {
  const std::string page =
      Render("A <b> & 'c'", SignedIn("<script>", "\"><script>alert(1)</script>", false));
  // The suffix is the shell's own and follows the escaped title.
  EXPECT_THAT(page, HasSubstr("<title>A &lt;b&gt; &amp; &#39;c&#39; - Ferrix</title>"));
  // The initial is escaped as well: the first character of "<script>" is "<".
  EXPECT_THAT(page, HasSubstr("<span aria-hidden=\"true\">&lt;</span>"));
  // The first ">" ends the span's opening tag; the e-mail itself starts at the entity for its
  // double quote.
  EXPECT_THAT(page, HasSubstr(">&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</span>"));
  EXPECT_THAT(page, Not(HasSubstr("<script>alert")));
}

TEST(LayoutTest, IsLoggedInByTypeOfUserId) {
  struct Case {
    ContextValue id;
    bool want;
  };
  // The type is tested before the value: 5 as std::int64_t is positive and still counts as signed
  // out, while 0.5 as a double is enough.
  const Case cases[] = {
      {std::monostate{}, false},
      {std::uint64_t{0}, false},
      {std::uint64_t{1}, true},
      {0.5, true},
      {0.0, false},
      {-3.0, false},
      {std::int64_t{5}, false},
      {std::string("5"), false},
      {true, false},
  };
  for (const auto& c : cases) {
    RenderContext ctx;
    ctx.user_id = c.id;
    // The index names the failing row's type: 0 is monostate, 1 bool, 2 std::int64_t, 3
    // std::uint64_t, 4 double and 5 std::string.
    EXPECT_EQ(isLoggedIn(ctx), c.want) << c.id.index();
  }
}

TEST(LayoutTest, IsAdminOnlyFromBoolean) {
  // The same context is reused, each assignment replacing the stored type; the text "true" and the
  // integer 1 must not be read as a yes.
  RenderContext ctx;
  EXPECT_FALSE(isAdmin(ctx));
  ctx.is_admin = std::string("true");
  EXPECT_FALSE(isAdmin(ctx));
  ctx.is_admin = std::uint64_t{1};
  EXPECT_FALSE(isAdmin(ctx));
  ctx.is_admin = false;
  EXPECT_FALSE(isAdmin(ctx));
  ctx.is_admin = true;
  EXPECT_TRUE(isAdmin(ctx));
}

TEST(LayoutTest, InitialAndEmailFallBack) {
  struct Case {
    ContextValue username;
    ContextValue email;
    std::string initial;
    std::string shown_email;
  };
  // A username of the wrong type is skipped just like an empty one, so 9 falls through to the
  // e-mail's "z". The last three rows test the cut by bytes: two for C3 89, four for F0 9F 98 80,
  // and a lone C3, whose second byte is absent, comes back as that single byte.
  const Case cases[] = {
      {std::string("alice"), std::string("bob@example.com"), "a", "bob@example.com"},
      {std::string(""), std::string("Zed@example.com"), "Z", "Zed@example.com"},
      {std::uint64_t{9}, std::string("zed@example.com"), "z", "zed@example.com"},
      {std::string(""), std::string(""), "U", std::string(kPlaceholderEmail)},
      {std::monostate{}, true, "U", std::string(kPlaceholderEmail)},
      {std::string("\xC3\x89mile"), std::monostate{}, "\xC3\x89", std::string(kPlaceholderEmail)},
      {std::string("\xF0\x9F\x98\x80x"), std::monostate{}, "\xF0\x9F\x98\x80",
       std::string(kPlaceholderEmail)},
      {std::string("\xC3"), std::monostate{}, "\xC3", std::string(kPlaceholderEmail)},
  };
  for (const auto& c : cases) {
    RenderContext ctx;
    ctx.username = c.username;
    ctx.email = c.email;
    EXPECT_EQ(getUserInitial(ctx), c.initial);
    EXPECT_EQ(getUserEmail(ctx), c.shown_email);
  }
}

TEST(LayoutTest, StringLiteralsLandAsText) {
  // A literal must not turn into the boolean alternative of the variant.
  RenderContext ctx;
  // Pointer to bool is a narrowing conversion, which the variant's assignment rules out, so
  // std::string is chosen.
  ctx.username = "alice";
  EXPECT_TRUE(std::holds_alternative<std::string>(ctx.username));
}

}  // namespace
}  // namespace ferrix::components
