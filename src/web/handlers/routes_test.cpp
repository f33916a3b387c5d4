// The route table as a whole: every route sits behind its group's guards, the
// fixed replies, path precedence, and the shared handler conventions.
#include <stdlib.h>

#include <any>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "auth/token.h"
#include "base/time.h"
#include "db/db.h"
#include "http/router.h"
#include "http/testing.h"
#include "web/handlers/handler_test_support.h"
#include "web/handlers/handlers.h"
#include "web/handlers/request.h"
#include "web/handlers/session_test_support.h"

namespace ferrix::web::handlers {
namespace {

using http::TestRequest;
using http::TestResponse;
using nlohmann::json;

// Sends requests through the fully registered router and compares the replies with a hand-written
// table of routes and their guards. RoutesTest creates an administrator and a plain user; As signs
// a request in the way the route's guard expects and performs it. The table tests loop over the
// rows, and a further test probes which of several matching routes wins. Two tests at the end
// check the id parser and the caller helpers without the fixture. The fixture's handlers and the
// login tokens made here must share this secret, or the guards would turn the tokens down.
constexpr char kSecret[] = "routes-test-secret";

// The kind decides two things: how As signs the request in, and which refusal is expected. The
// browser kinds are redirected, the bearer kinds get a 401 or 403 with a JSON error.
enum class Guard { kNone, kSignedIn, kAdmin, kBearer, kBearerAdmin };

// The id 1 in a target need not name a record: the guard test looks only at refusals, which come
// before the handler would look anything up.
struct Route {
  const char* method;
  const char* target;  // path parameters filled in
  Guard guard;
};

// Every route, in registration order.
const Route kRoutes[] = {
    {"GET", "/", Guard::kNone},
    {"GET", "/login", Guard::kNone},
    {"POST", "/login", Guard::kNone},
    {"GET", "/forgot-password", Guard::kNone},
    {"POST", "/forgot-password", Guard::kNone},
    {"GET", "/reset-password", Guard::kNone},
    {"POST", "/reset-password", Guard::kNone},
    {"POST", "/change-password", Guard::kSignedIn},
    {"GET", "/dashboard", Guard::kSignedIn},
    {"GET", "/configs", Guard::kSignedIn},
    {"GET", "/configs/new", Guard::kSignedIn},
    {"POST", "/configs/preview", Guard::kSignedIn},
    {"GET", "/configs/pattern-example", Guard::kSignedIn},
    {"GET", "/configs/1", Guard::kSignedIn},
    {"POST", "/configs", Guard::kSignedIn},
    {"PUT", "/configs/1", Guard::kSignedIn},
    {"POST", "/configs/1", Guard::kSignedIn},
    {"DELETE", "/configs/1", Guard::kSignedIn},
    {"GET", "/jobs", Guard::kSignedIn},
    {"GET", "/jobs/new", Guard::kSignedIn},
    {"GET", "/jobs/schedule-preview", Guard::kSignedIn},
    {"GET", "/jobs/1", Guard::kSignedIn},
    {"POST", "/jobs", Guard::kSignedIn},
    {"PUT", "/jobs/1", Guard::kSignedIn},
    {"POST", "/jobs/1", Guard::kSignedIn},
    {"DELETE", "/jobs/1", Guard::kSignedIn},
    {"POST", "/jobs/1/run", Guard::kSignedIn},
    {"GET", "/history", Guard::kSignedIn},
    {"GET", "/job-runs/1", Guard::kSignedIn},
    {"GET", "/profile", Guard::kSignedIn},
    {"POST", "/profile/theme", Guard::kSignedIn},
    {"POST", "/profile/api-keys", Guard::kSignedIn},
    {"POST", "/profile/api-keys/1/revoke", Guard::kSignedIn},
    {"POST", "/logout", Guard::kSignedIn},
    {"GET", "/dashboard/data", Guard::kSignedIn},
    {"GET", "/dashboard/jobs", Guard::kSignedIn},
    {"GET", "/dashboard/history", Guard::kSignedIn},
    {"POST", "/test-connection", Guard::kSignedIn},
    {"POST", "/test-sftp-connection", Guard::kSignedIn},
    {"POST", "/browse-directory", Guard::kSignedIn},
    {"GET", "/admin/users", Guard::kAdmin},
    {"GET", "/admin/users/new", Guard::kAdmin},
    {"POST", "/admin/users", Guard::kAdmin},
    {"DELETE", "/admin/users/1", Guard::kAdmin},
    {"GET", "/admin/register", Guard::kAdmin},
    {"POST", "/admin/register", Guard::kAdmin},
    {"GET", "/admin/tools", Guard::kAdmin},
    {"POST", "/admin/backup-database", Guard::kAdmin},
    {"POST", "/admin/restore-database", Guard::kAdmin},
    {"POST", "/admin/restore-database/ferrix_backup_20250101_000000.db", Guard::kAdmin},
    {"GET", "/admin/export-configs", Guard::kAdmin},
    {"GET", "/admin/export-jobs", Guard::kAdmin},
    {"POST", "/admin/clear-job-history", Guard::kAdmin},
    {"POST", "/admin/vacuum-database", Guard::kAdmin},
    {"GET", "/admin/download-backup/ferrix_backup_20250101_000000.db", Guard::kAdmin},
    {"DELETE", "/admin/delete-backup/ferrix_backup_20250101_000000.db", Guard::kAdmin},
    {"GET", "/admin/refresh-backups", Guard::kAdmin},
    {"POST", "/api/login", Guard::kNone},
    {"GET", "/api/configs", Guard::kBearer},
    {"GET", "/api/configs/1", Guard::kBearer},
    {"POST", "/api/configs", Guard::kBearer},
    {"PUT", "/api/configs/1", Guard::kBearer},
    {"DELETE", "/api/configs/1", Guard::kBearer},
    {"GET", "/api/jobs", Guard::kBearer},
    {"GET", "/api/jobs/1", Guard::kBearer},
    {"POST", "/api/jobs", Guard::kBearer},
    {"PUT", "/api/jobs/1", Guard::kBearer},
    {"DELETE", "/api/jobs/1", Guard::kBearer},
    {"POST", "/api/jobs/1/run", Guard::kBearer},
    {"GET", "/api/history", Guard::kBearer},
    {"GET", "/api/job-runs/1", Guard::kBearer},
    {"POST", "/api/job-runs/1/cancel", Guard::kBearer},
    {"GET", "/api/dashboard", Guard::kBearer},
    {"GET", "/api/keys", Guard::kBearer},
    {"POST", "/api/keys", Guard::kBearer},
    {"DELETE", "/api/keys/1", Guard::kBearer},
    {"GET", "/api/admin/users", Guard::kBearerAdmin},
    {"GET", "/api/admin/users/1", Guard::kBearerAdmin},
    {"POST", "/api/admin/users", Guard::kBearerAdmin},
    {"PUT", "/api/admin/users/1", Guard::kBearerAdmin},
    {"DELETE", "/api/admin/users/1", Guard::kBearerAdmin},
    {"POST", "/api/admin/users/1/unlock", Guard::kBearerAdmin},
    {"GET", "/api/openapi.json", Guard::kNone},
    {"GET", "/api/docs", Guard::kNone},
};

// Headers and body stay at the defaults of TestRequest; callers add them afterwards.
TestRequest Req(std::string method, std::string target) {
  TestRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  return r;
}

// The router's own answer for a path or method nobody registered.
bool IsNoRoute(const TestResponse& r) {
  // The status alone would not do, as handlers also answer 404 for a record that does not exist.
  // This fits only clients that are not browsers, since a browser gets a page for an unknown
  // address.
  return r.status == 404 && r.Header("Content-Type") == "text/plain" &&
         r.body == "404 page not found";
}

// Public routes count as not browser, so As would give them a bearer header if a user were passed.
bool IsBrowser(Guard g) { return g == Guard::kSignedIn || g == Guard::kAdmin; }

// dump() writes no whitespace, giving {"error":"Job not found"} for example. Tests compare the
// whole body, so an additional field in the reply fails them.
std::string ErrorBody(const std::string& text) { return json{{"error", text}}.dump(); }

// Uses the handlers and the router of HandlerTest and adds the two callers that the administrator
// guards must tell apart.
class RoutesTest : public testing::HandlerTest {
 protected:
  RoutesTest() : HandlerTest(kSecret) {}

  void SetUp() override {
    HandlerTest::SetUp();
    // A fatal failure in the base SetUp leaves only that function, so it has to be noticed here
    // before its members are used.
    if (HasFatalFailure()) return;
    // The database and backup paths both point into the test's own directory.
    handlers_.DBPath = (dir_ / "ferrix.db").string();
    handlers_.BackupDir = (dir_ / "backups").string();
    admin_ = AddUser("root@example.test", true);
    alice_ = AddUser("alice@example.test", false);
  }

  // PublicRoutesNeedNoToken signs in with this same password text, so the two must change
  // together.
  db::User AddUser(const std::string& email, bool admin) {
    return AddAccount(email, admin, auth::HashPassword("R0utes!Strong#Pass").value());
  }

  // The request as the route's own kind of client sends it, signed in as u.
  TestResponse As(const db::User* u, const Route& route, std::string body = {}) {
    TestRequest r = Req(route.method, route.target);
    // A null user leaves the request anonymous, which is how the tests provoke the sign-in
    // refusals.
    if (u != nullptr) {
      if (IsBrowser(route.guard)) {
        // The token takes id, e-mail, role and token version from the account as it was created,
        // so it describes the same user as the store does.
        testing::WithSession(
            r,
            auth::GenerateLoginToken(u->ID, u->Email, u->IsAdmin, u->TokenVersion, kSecret).value(),
            kSecret);
      } else {
        // The JSON guards read the token from this header, not from a cookie.
        r.WithHeader(
            "Authorization",
            "Bearer " + h_.GenerateJWT(u->ID, u->Email, u->IsAdmin, u->TokenVersion).value());
      }
    }
    // An empty body also leaves the content type out, so the request does not announce JSON it
    // does not carry.
    if (!body.empty()) {
      r.WithHeader("Content-Type", "application/json");
      r.body = std::move(body);
    }
    return http::Perform(router_, std::move(r));
  }

  Handlers& h_ = handlers_;  // the name these tests use
  // Copies taken when the accounts were created; a test that changes an account in the store has
  // to refresh its copy before signing in with it.
  db::User admin_, alice_;
};

// Holds for routes still waiting for their handler too: such a route answers
// the router's 404, never an unguarded handler.
TEST_F(RoutesTest, EveryRouteSitsBehindItsGroupsGuards) {
  for (const Route& route : kRoutes) {
    // Public routes have no refusal to look for; PublicRoutesNeedNoToken covers them.
    if (route.guard == Guard::kNone) continue;
    SCOPED_TRACE(std::string(route.method) + " " + route.target);
    const TestResponse anonymous = As(nullptr, route);
    // The router's own 404 shows that no handler was reached, so there is no guard to check for
    // this row.
    if (IsNoRoute(anonymous)) continue;
    if (IsBrowser(route.guard)) {
      EXPECT_EQ(anonymous.status, 302);
      // For administrator rows this also proves the order of the guards: the administrator guard
      // would have sent the request to /dashboard.
      EXPECT_EQ(anonymous.Header("Location"), "/login");
    } else {
      EXPECT_EQ(anonymous.status, 401);
      EXPECT_EQ(anonymous.body, ErrorBody("Authorization header is required"));
    }
    // A signed-in non-administrator does not get past the administrator guard.
    if (route.guard == Guard::kAdmin) {
      // Alice's session is valid, so the refusal can come only from the administrator guard.
      const TestResponse r = As(&alice_, route);
      EXPECT_EQ(r.status, 302);
      EXPECT_EQ(r.Header("Location"), "/dashboard");
    } else if (route.guard == Guard::kBearerAdmin) {
      // 403 rather than 401: the token was accepted and the caller is known, only the role is
      // missing.
      const TestResponse r = As(&alice_, route);
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, ErrorBody("Admin privileges required"));
    }
  }
}

// Only pages that need neither the store nor the tool run on the I/O thread:
// anything else there would stall every connection of that thread.
TEST_F(RoutesTest, OnlyTheCheapPublicPagesRunInline) {
  // Names have the form "METHOD path" because one path can differ by method: GET /login is inline,
  // POST /login is not.
  const std::set<std::string> inline_routes = {"GET /", "GET /login", "GET /forgot-password"};
  for (const Route& route : kRoutes) {
    const std::string name = std::string(route.method) + " " + route.target;
    // Traits takes a path without its query. With no '?' in the target, find returns npos and
    // substr keeps everything; "/a?b=1" would become "/a".
    const std::string path(
        std::string_view(route.target).substr(0, std::string_view(route.target).find('?')));
    // Comparing two booleans checks both directions: a listed route must be inline, and an
    // unlisted one must not be. A kInlineFirst route such as /dashboard counts as not inline.
    EXPECT_EQ(router_.Traits(route.method, path).runs == http::Runs::kInline,
              inline_routes.contains(name))
        << name;
  }
}

// Checks only that the guards' refusals are absent. The status is left open, because an empty
// request may fail for its own reasons, such as a POST to /login without credentials.
TEST_F(RoutesTest, PublicRoutesNeedNoToken) {
  for (const Route& route : kRoutes) {
    if (route.guard != Guard::kNone) continue;
    SCOPED_TRACE(std::string(route.method) + " " + route.target);
    const TestResponse r = As(nullptr, route);
    EXPECT_NE(r.Header("Location"), "/login");
    EXPECT_NE(r.body, ErrorBody("Authorization header is required"));
  }
  // One public route is followed to success: the right credentials must give 200 although no token
  // is sent.
  const TestResponse api_login = http::Perform(
      router_, Req("POST", "/api/login")
                   .WithJson({{"email", alice_.Email}, {"password", "R0utes!Strong#Pass"}}));
  EXPECT_EQ(api_login.status, 200) << api_login.body;
}

// Tells the matched route by its reply, since the handlers word their answers differently from
// each other and from the router.
TEST_F(RoutesTest, StaticSegmentsWinOverParameters) {
  // The token cookie alone is enough, because the requests sent with it are all GETs and change no
  // state.
  const std::string cookie = "jwt_token=" + auth::GenerateLoginToken(alice_.ID, alice_.Email, false,
                                                                     alice_.TokenVersion, kSecret)
                                                .value();
  const http::HeaderList signed_in = {{"Cookie", cookie}};

  // /configs/new is the new-record page; any other segment is an id, and one
  // that is not a number names no record.
  const TestResponse page = http::Get(router_, "/configs/new", signed_in);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  // Three ways to miss: a number without a record, a text that is no number, and "new2", which
  // shows that whole segments are compared and not their beginnings.
  for (const char* target : {"/configs/999", "/configs/abc", "/configs/new2"}) {
    SCOPED_TRACE(target);
    const TestResponse r = http::Get(router_, target, signed_in);
    EXPECT_EQ(r.status, 404);
    // The wording separates the handler's 404 from the router's, which has the same status.
    EXPECT_NE(r.body.find("Configuration not found"), std::string::npos);
  }

  // The job pages: the real ones once they are registered, otherwise probes
  // in the same places of the signed-in group.
  if (IsNoRoute(http::Get(router_, "/jobs/new", signed_in))) {
    auto authorized = router_.Group("/", {h_.AuthMiddleware()});
    authorized.GET("/jobs/new", [](http::Context& c) { c.Text(200, "new"); });
    // The probe echoes its parameter, so "edit newer" proves both that this route matched and that
    // it received the whole segment.
    authorized.GET("/jobs/:id", [](http::Context& c) { c.Text(200, "edit " + c.Param("id")); });
    EXPECT_EQ(http::Get(router_, "/jobs/new", signed_in).body, "new");
    EXPECT_EQ(http::Get(router_, "/jobs/7", signed_in).body, "edit 7");
    EXPECT_EQ(http::Get(router_, "/jobs/newer", signed_in).body, "edit newer");
  } else {
    EXPECT_EQ(http::Get(router_, "/jobs/new", signed_in).status, 200);
    const TestResponse missing = http::Get(router_, "/jobs/abc", signed_in);
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("Job not found"), std::string::npos);
  }

  // The JSON routes: a parameter segment followed by a static one, and a
  // method a path does not offer.
  const auto api = [&](const char* method, const char* target) {
    // These targets are not in the table, so the row is built on the spot. kBearer makes As send
    // the header, and admin_ passes the plain and the administrator guard alike.
    return As(&admin_, Route{method, target, Guard::kBearer});
  };
  // "new" has no meaning in the JSON interface: it is taken as the id, is not a number, and gets
  // the same answer as a missing record.
  EXPECT_EQ(api("GET", "/api/jobs/new").body, ErrorBody("Job not found"));
  EXPECT_EQ(api("POST", "/api/jobs/new/run").body, ErrorBody("Job not found"));
  EXPECT_EQ(api("GET", "/api/admin/users/new").body, ErrorBody("User not found"));
  // In order: a method the path lacks, a GET where only POST exists, the same for a browser route,
  // and a trailing slash, whose empty segment is neither taken as an id nor redirected to the
  // list.
  for (const auto& [method, target] :
       {std::pair{"POST", "/api/jobs/1"}, std::pair{"GET", "/api/jobs/1/run"},
        std::pair{"GET", "/test-sftp-connection"}, std::pair{"GET", "/api/jobs/"}}) {
    SCOPED_TRACE(std::string(method) + " " + target);
    // A known path with the wrong method gets the same 404 as an unknown path, not a 405.
    EXPECT_TRUE(IsNoRoute(api(method, target)));
  }
}

// An accepted text consists of digits alone, and leading zeros are allowed: "007" is 7. Anything
// else refuses the whole text instead of parsing the part that fits.
TEST(ParseID, OnlyPlainDecimalDigitsThatFit) {
  struct Case {
    std::string_view text;
    // Zero is a proper result here, so a refusal needs nullopt to stay distinct from it.
    std::optional<uint64_t> id;
  };
  // 18446744073709551615 is the largest 64-bit value and must pass; one more has to be refused,
  // where unchecked arithmetic would wrap around to 0.
  const Case cases[] = {
      {"7", 7},
      {"007", 7},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"abc", std::nullopt},
      {"-1", std::nullopt},
      {"+7", std::nullopt},
      {"", std::nullopt},
      {"7x", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"0x7", std::nullopt},
      {"7.0", std::nullopt},
  };
  for (const Case& tc : cases) {
    // The quotes make a leading or trailing blank visible in the failure message.
    EXPECT_EQ(ParseID(tc.text), tc.id) << '"' << tc.text << '"';
  }
}

// The context stores std::any, so the type counts as well as the value: a signed 5 is not the
// unsigned 5 the guards store.
TEST(CallerFromContext, ValuesOfAnotherTypeCountAsAbsent) {
  struct Case {
    std::string name;
    // nullopt means the key is never set, which is a different case from a key holding a value of
    // the wrong type.
    std::optional<std::any> user_id, is_admin;
    uint64_t want_id;
    bool want_admin;
  };
  // Wrong types must lead to fewer rights, never more. std::any(1) holds an int, not a bool, so it
  // does not make an administrator although 1 would convert to true.
  const Case cases[] = {
      {"as the guards set them", std::any(uint64_t{5}), std::any(true), 5, true},
      {"absent", std::nullopt, std::nullopt, 0, false},
      {"signed id, text flag", std::any(int64_t{5}), std::any(std::string("true")), 0, false},
      {"text id, numeric flag", std::any(std::string("5")), std::any(1), 0, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = http::NewTestContext(Req("GET", "/"));
    // The keys must be spelled as the helpers read them; otherwise the first case would look like
    // the absent one.
    if (tc.user_id) c->Set("userID", *tc.user_id);
    if (tc.is_admin) c->Set("isAdmin", *tc.is_admin);
    // 0 stands for "no caller", which is what the last three cases expect.
    EXPECT_EQ(CurrentUserID(*c), tc.want_id);
    EXPECT_EQ(IsAdmin(*c), tc.want_admin);
    // The owner, or an administrator, may touch a record; nobody else.
    EXPECT_EQ(CanAccess(*c, 5), tc.want_id == 5 || tc.want_admin);
    // Record 6 belongs to none of the callers, so only the administrator flag opens it. The first
    // case may open both records, the other three neither.
    EXPECT_EQ(CanAccess(*c, 6), tc.want_admin);
  }
}

}  // namespace
}  // namespace ferrix::web::handlers
