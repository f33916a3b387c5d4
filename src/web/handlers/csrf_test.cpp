// Same-origin proof for browser requests: over the whole route table, the
// token's sources (header, form field, multipart field), the Origin and
// Sec-Fetch-Site rules, what the pages publish, and the session cookie.
#include "web/handlers/csrf.h"

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/token.h"
#include "http/testing.h"
#include "web/handlers/accounts_test_support.h"
#include "web/handlers/session_test_support.h"

namespace ferrix::web::handlers {
namespace {

using ::testing::HasSubstr;
using testing::kSecret;
using ::testing::Not;
using testing::Request;
using testing::WithSession;

constexpr char kOwnHost[] = "ferrix.test:8080";
constexpr char kOwnOrigin[] = "http://ferrix.test:8080";
constexpr char kOtherOrigin[] = "http://ferrix.test:9999";

bool IsSafe(std::string_view method) { return method == "GET" || method == "HEAD"; }
bool IsAPI(std::string_view path) { return path.starts_with("/api/"); }

// A registered path with its parameters filled in.
std::string Concrete(const std::string& pattern) {
  std::string out;
  size_t at = 0;
  while (at < pattern.size()) {
    const size_t colon = pattern.find(':', at);
    if (colon == std::string::npos) {
      out += pattern.substr(at);
      break;
    }
    out += pattern.substr(at, colon - at);
    size_t end = pattern.find('/', colon);
    if (end == std::string::npos) end = pattern.size();
    const std::string name = pattern.substr(colon + 1, end - colon - 1);
    out += name == "filename" ? "ferrix_backup_20250101_000000.db" : "1";
    at = end;
  }
  return out;
}

bool Refused(const http::TestResponse& r, std::string_view text) {
  return r.status == 403 && r.body == text;
}

class CsrfTest : public testing::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    handlers_.DBPath = DbPath();
    handlers_.BackupDir = (std::filesystem::path(DbPath()).parent_path() / "backups").string();
    admin_ = AddUser("root@ferrix.test", "R00t!Strong#Pass", true);
    session_ = TokenFor(admin_);
  }

  // The state-changing browser routes of the real table.
  std::vector<http::Router::RouteInfo> BrowserWrites() const {
    std::vector<http::Router::RouteInfo> out;
    for (const auto& route : router_.Routes()) {
      if (!IsSafe(route.method) && !IsAPI(route.path)) out.push_back(route);
    }
    return out;
  }

  static bool Sessionless(const std::string& path) {
    return path == "/login" || path == "/forgot-password" || path == "/reset-password";
  }

  http::TestRequest Signed(const http::Router::RouteInfo& route) {
    auto r = Request(route.method, Concrete(route.path));
    r.WithCookie(auth::kTokenCookie, session_).WithHeader("Host", kOwnHost);
    return r;
  }

  db::User admin_;
  std::string session_;
};

TEST_F(CsrfTest, EveryStateChangingBrowserRouteWantsTheSessionsToken) {
  const auto routes = BrowserWrites();
  // The table is read from the router, so this is not vacuous.
  ASSERT_GT(routes.size(), 25u);
  std::set<std::string> methods;
  const std::string foreign =
      CsrfTokenFor(TokenFor(AddUser("eve@ferrix.test", "x", true)), kSecret);
  for (const auto& route : routes) {
    SCOPED_TRACE(route.method + " " + route.path);
    methods.insert(route.method);
    if (Sessionless(route.path)) continue;
    EXPECT_TRUE(Refused(Send(Signed(route)), kCsrfTokenRefused));
    EXPECT_TRUE(
        Refused(Send(Signed(route).WithHeader("X-CSRF-Token", foreign)), kCsrfTokenRefused));
    EXPECT_TRUE(Refused(Send(Signed(route).WithHeader("X-CSRF-Token", "")), kCsrfTokenRefused));
    // Even the right token does not carry a request whose Origin is another site.
    EXPECT_TRUE(Refused(Send(Signed(route)
                                 .WithHeader("X-CSRF-Token", CsrfTokenFor(session_, kSecret))
                                 .WithHeader("Origin", kOtherOrigin)),
                        kCrossSiteRefused));
  }
  for (const char* method : {"POST", "PUT", "DELETE"}) EXPECT_TRUE(methods.contains(method));
  EXPECT_EQ(handlers_.DB->CountUsers().value_or(-1), 2) << "no refused request created anyone";
}

TEST_F(CsrfTest, EveryStateChangingBrowserRouteRefusesAnotherSite) {
  for (const auto& route : BrowserWrites()) {
    SCOPED_TRACE(route.method + " " + route.path);
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"Origin", kOtherOrigin},
                                                          {"Origin", "null"},
                                                          {"Sec-Fetch-Site", "cross-site"},
                                                          {"Sec-Fetch-Site", "same-site"}}) {
      SCOPED_TRACE(name + ": " + value);
      auto r = Request(route.method, Concrete(route.path));
      r.WithHeader("Host", kOwnHost).WithHeader(name, value);
      if (!Sessionless(route.path)) WithSession(r, session_, kSecret);
      EXPECT_TRUE(Refused(Send(r), kCrossSiteRefused));
    }
  }
}

TEST_F(CsrfTest, JsonInterfaceTakesNoCookieInPlaceOfTheBearerToken) {
  int checked = 0;
  for (const auto& route : router_.Routes()) {
    if (IsSafe(route.method) || !IsAPI(route.path) || route.path == "/api/login") continue;
    SCOPED_TRACE(route.method + " " + route.path);
    ++checked;
    auto r = Request(route.method, Concrete(route.path));
    WithSession(r, session_, kSecret).WithHeader("Origin", kOtherOrigin);
    const auto answer = Send(r);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, nlohmann::json({{"error", "Authorization header is required"}}).dump());
  }
  EXPECT_GT(checked, 5);
}

TEST_F(CsrfTest, TokenFromHeaderFormFieldOrMultipartField) {
  const std::string token = CsrfTokenFor(session_, kSecret);
  // The restore upload reads the field from the multipart body; no file is
  // then the handler's own refusal, past the check.
  auto upload = Request("POST", "/admin/restore-database");
  upload.WithCookie(auth::kTokenCookie, session_)
      .WithMultipart(http::MultipartBuilder().AddField("csrf_token", token));
  auto answer = Send(upload);
  EXPECT_EQ(answer.status, 400) << answer.body;
  EXPECT_THAT(answer.body, HasSubstr("No backup file provided"));
  // A wrong field in the same body is refused before the upload is looked at.
  auto wrong = Request("POST", "/admin/restore-database");
  wrong.WithCookie(auth::kTokenCookie, session_)
      .WithMultipart(http::MultipartBuilder()
                         .AddField("csrf_token", std::string(token.size(), '0'))
                         .AddFile("backup_file", "x.db", "SQLite format 3"));
  EXPECT_TRUE(Refused(Send(wrong), kCsrfTokenRefused));
  // htmx asks for JSON answers: the refusal is one, so the page shows it.
  auto htmx = Request("DELETE", "/admin/users/5");
  htmx.WithCookie(auth::kTokenCookie, session_).WithHeader("HX-Request", "true");
  answer = Send(htmx);
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, nlohmann::json({{"error", std::string(kCsrfTokenRefused)}}).dump());
  // Sign-out (last: it ends the session): the plain form's hidden field.
  auto out = Request("POST", "/logout");
  out.WithCookie(auth::kTokenCookie, session_).WithForm({{"csrf_token", token}});
  const auto gone = Send(out);
  EXPECT_EQ(gone.status, 302);
  EXPECT_EQ(gone.Header("Location"), "/login");
}

TEST_F(CsrfTest, TheTokenBelongsToOneSessionAndOneSecret) {
  const std::string token = CsrfTokenFor(session_, kSecret);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(token, CsrfTokenFor(session_, kSecret));
  EXPECT_NE(token, CsrfTokenFor(session_ + "x", kSecret));
  EXPECT_NE(token, CsrfTokenFor(session_, "another-secret"));
}

TEST_F(CsrfTest, SessionlessFormsAreJudgedByOriginAlone) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
  };
  const Case cases[] = {
      {{}, false},  // no browser headers at all: a script, not a page
      {{{"Origin", kOwnOrigin}}, false},
      {{{"Origin", "HTTP://FERRIX.TEST:8080"}}, false},
      {{{"Origin", kOtherOrigin}}, true},
      {{{"Origin", "http://ferrix.test"}}, true},  // port 80 is another origin
      {{{"Origin", "http://evil.test:8080"}}, true},
      {{{"Origin", "null"}}, true},
      {{{"Origin", "garbage"}}, true},
      {{{"Origin", "http://ferrix.test:8080@evil.test"}}, true},
      {{{"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Sec-Fetch-Site", "none"}}, false},
      {{{"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"Sec-Fetch-Site", "same-site"}}, true},
      {{{"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Origin", kOwnOrigin}, {"Sec-Fetch-Site", "same-origin"}}, false},
      // base_url names the address people open behind a proxy.
      {{{"Origin", "https://files.example.org"}}, false},
      {{{"Origin", "http://files.example.org"}}, true},
  };
  handlers_.BaseURL = "https://files.example.org/ferrix/";
  for (const char* path : {"/login", "/forgot-password", "/reset-password"}) {
    for (const Case& tc : cases) {
      auto r = Request("POST", path);
      r.WithHeader("Host", kOwnHost).WithForm({{"email", "nobody@ferrix.test"}});
      std::string trace = path;
      for (const auto& [name, value] : tc.headers) {
        r.WithHeader(name, value);
        trace += " " + name + "=" + value;
      }
      SCOPED_TRACE(trace);
      const auto answer = Send(r);
      EXPECT_EQ(Refused(answer, kCrossSiteRefused), tc.refused) << answer.status;
    }
  }
}

TEST(WebOriginTest, Shapes) {
  struct Case {
    const char* text;
    std::optional<WebOrigin> want;
  };
  const Case cases[] = {
      {"http://a.test", WebOrigin{"http", "a.test", "80"}},
      {"https://A.Test", WebOrigin{"https", "a.test", "443"}},
      {"http://a.test:08080", WebOrigin{"http", "a.test", "8080"}},
      {"http://[::1]:8080", WebOrigin{"http", "[::1]", "8080"}},
      {"http://127.0.0.1:8080", WebOrigin{"http", "127.0.0.1", "8080"}},
      {"http://a.test/", std::nullopt},
      {"http://a.test:", std::nullopt},
      {"http://a.test:x", std::nullopt},
      {"http://u@a.test", std::nullopt},
      {"http://", std::nullopt},
      {"a.test", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(ParseWebOrigin(tc.text), tc.want);
  }
  EXPECT_EQ(OriginOfURL("https://files.example.org/ferrix/?a#b"),
            (WebOrigin{"https", "files.example.org", "443"}));
  EXPECT_EQ(OriginOfURL(""), std::nullopt);
}

TEST_F(CsrfTest, PagesPublishTheTokenOfTheirSession) {
  const std::string token = CsrfTokenFor(session_, kSecret);
  const std::string meta = "<meta name=\"csrf-token\" content=\"" + token + "\">";
  const std::string field = "<input type=\"hidden\" name=\"csrf_token\" value=\"" + token + "\">";
  for (const char* page : {"/dashboard", "/profile", "/admin/tools"}) {
    SCOPED_TRACE(page);
    const auto r = SendAs(admin_, Request("GET", page));
    ASSERT_EQ(r.status, 200);
    EXPECT_THAT(r.body, HasSubstr(meta));
    EXPECT_THAT(r.body, HasSubstr("<form method=\"POST\" action=\"/logout\">" + field));
  }
  // The forms that post without script carry it too.
  EXPECT_THAT(SendAs(admin_, Request("GET", "/profile")).body,
              HasSubstr("<span id=\"password-change-indicator\" class=\"htmx-indicator "
                        "sr-only\">Processing...</span>\n<div class=\"space-y-5\">\n" +
                        field));
  EXPECT_THAT(SendAs(admin_, Request("GET", "/admin/tools")).body,
              HasSubstr("hx-encoding=\"multipart/form-data\" hx-swap=\"none\" "
                        "hx-indicator=\"#restore-indicator\">\n" +
                        field));
  // A public page has no session to publish.
  EXPECT_THAT(Send(Request("GET", "/login")).body, Not(HasSubstr("csrf")));
}

TEST_F(CsrfTest, SessionCookieIsLaxAndSecureWhenConfigured) {
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "cookie_secure" : "plain");
    handlers_.CookieSecure = secure;
    auto login = Request("POST", "/login");
    login.WithForm({{"email", admin_.Email}, {"password", "R00t!Strong#Pass"}});
    const auto in = Send(login);
    ASSERT_EQ(in.status, 302) << in.body;
    const std::string suffix =
        secure ? "; HttpOnly; Secure; SameSite=Lax" : "; HttpOnly; SameSite=Lax";
    auto line = in.SetCookieLine(auth::kTokenCookie);
    ASSERT_TRUE(line);
    EXPECT_EQ(in.Header("X-CSRF-Token"),
              CsrfTokenFor(*in.SetCookieValue(auth::kTokenCookie), kSecret));
    EXPECT_THAT(*line, HasSubstr("; Path=/; Max-Age=86400" + suffix));

    auto out = Request("POST", "/logout");
    const auto gone = Send(WithSession(out, *in.SetCookieValue(auth::kTokenCookie), kSecret));
    line = gone.SetCookieLine(auth::kTokenCookie);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "jwt_token=; Path=/; Max-Age=0" + suffix);
  }
}

TEST_F(CsrfTest, APasswordChangeHandsThePageTheNewSessionsToken) {
  auto change = Request("POST", "/change-password");
  change.WithHeader("HX-Request", "true")
      .WithForm({{"current_password", "R00t!Strong#Pass"},
                 {"new_password", "N3w!Strong#Pass2"},
                 {"confirm_password", "N3w!Strong#Pass2"}});
  const auto r = Send(WithSession(change, session_, kSecret));
  ASSERT_EQ(r.status, 200);
  ASSERT_THAT(r.body, HasSubstr("Password updated successfully!"));
  const auto fresh = r.SetCookieValue(auth::kTokenCookie);
  ASSERT_TRUE(fresh);
  ASSERT_NE(*fresh, session_);
  EXPECT_EQ(r.Header("X-CSRF-Token"), CsrfTokenFor(*fresh, kSecret));
  // The new token works with the new session, the old one no longer does.
  auto theme = Request("POST", "/profile/theme");
  theme.WithForm({{"theme", "dark"}});
  EXPECT_EQ(Send(WithSession(theme, *fresh, kSecret)).status, 200);
  auto stale = Request("POST", "/profile/theme");
  stale.WithCookie(auth::kTokenCookie, *fresh)
      .WithHeader("X-CSRF-Token", CsrfTokenFor(session_, kSecret))
      .WithForm({{"theme", "light"}});
  EXPECT_TRUE(Refused(Send(stale), kCsrfTokenRefused));
}

}  // namespace
}  // namespace ferrix::web::handlers
