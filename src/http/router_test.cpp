/*
 * Sends whole requests through small routers and compares the answers, so path matching, guards
 * and response writing are tested together. Handlers make their own run visible, either by naming
 * themselves and their parameters in the body or by adding to a trace. The routers are built
 * inside each test or by the fixture, so no routes carry over from one test to another. Most of
 * the matching rules sit in one table of cases, and the later tests cover guards, context values,
 * registration errors and the kinds of answers.
 */
#include "http/router.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "http/steps.h"
#include "http/testing.h"

namespace ferrix::http {
namespace {

// Answers "name" plus the route's parameters, so a case shows which route won.
HandlerFunc Named(std::string name, std::vector<std::string> params = {}) {
  // Captured by value, because the handler outlives the arguments of this call.
  return [name, params](Context& c) {
    std::string out = name;
    for (const auto& p : params) out += " " + p + "=" + c.Param(p);
    c.Text(200, out);
  };
}

// A route table with overlapping paths: a static segment beside a parameter, the same path under
// several methods, two parameters in one path and a tail.
class RouterTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // Returns without calling Next(), and the chain still goes on to the route; only Abort() stops
    // it.
    router_.Use([](Context& c) { c.SetHeader("X-Step", "ran"); });
    router_.GET("/", Named("home"));
    router_.GET("/jobs", Named("list"));
    router_.GET("/jobs/new", Named("new"));
    router_.GET("/jobs/:id", Named("edit", {"id"}));
    router_.POST("/jobs/:id", Named("update", {"id"}));
    router_.DELETE("/jobs/:id", Named("delete", {"id"}));
    // The POST tree has no static "new", so "/jobs/new/run" lands here with id=new.
    router_.POST("/jobs/:id/run", Named("run", {"id"}));
    router_.GET("/x/:a/y/:b", Named("xy", {"a", "b"}));
    router_.GET("/files/*rest", Named("files", {"rest"}));
  }
  Router router_;
};

// Covers three ways to miss: the method has no such path (GET "/jobs/7/run"), the path ends at a
// node without a route ("/x/1/y"), or the case or the slashes differ ("/JOBS", "//jobs"). The 400
// answers do not come from the router, which has no such status of its own.
TEST_F(RouterTable, MatchesStaticBeforeParametersAndDecodesSegments) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/", 200, "home"},
      {"GET", "/jobs", 200, "list"},
      {"GET", "/jobs?page=2", 200, "list"},
      {"GET", "/jobs/new", 200, "new"},
      {"GET", "/jobs/7", 200, "edit id=7"},
      {"GET", "/jobs/%6Eew", 200, "new"},  // an encoded static segment is the same segment
      {"GET", "/jobs/new2", 200, "edit id=new2"},
      {"GET", "/jobs/a%2Fb", 200, "edit id=a/b"},  // encoded slash stays in the parameter
      {"GET", "/jobs/hello%20world", 200, "edit id=hello world"},
      {"GET", "/jobs/a+b", 200, "edit id=a+b"},  // "+" is no space in a path
      {"GET", "/jobs/..", 200, "edit id=.."},
      {"GET", "/jobs/7?x=%zz", 200, "edit id=7"},   // the query is read lazily
      {"POST", "/jobs/new", 200, "update id=new"},  // no static POST route: the parameter takes it
      {"DELETE", "/jobs/new", 200, "delete id=new"},
      {"POST", "/jobs/new/run", 200, "run id=new"},
      {"POST", "/jobs/7/run", 200, "run id=7"},
      {"GET", "/x/1/y/2", 200, "xy a=1 b=2"},
      {"GET", "/files/a/b%2Fc", 200, "files rest=a/b/c"},
      {"GET", "/files/", 200, "files rest="},
      // no route: 404
      {"PUT", "/jobs/7", 404, "404 page not found"},
      {"HEAD", "/jobs", 404, ""},  // no body for HEAD
      {"GET", "/jobs/", 404, "404 page not found"},
      {"GET", "/jobs/7/", 404, "404 page not found"},
      {"GET", "//jobs", 404, "404 page not found"},
      {"GET", "/JOBS", 404, "404 page not found"},
      {"GET", "/jobs/7/run", 404, "404 page not found"},
      {"GET", "/x/1/y", 404, "404 page not found"},
      {"GET", "/files", 404, "404 page not found"},
      {"GET", "/nowhere", 404, "404 page not found"},
      // a target the layer refuses
      {"GET", "/jobs/%ZZ", 400, "400 Bad Request"},
      {"GET", "/jobs/%4", 400, "400 Bad Request"},
      {"GET", "jobs", 400, "400 Bad Request"},
      {"GET", "http://example.com/jobs/new", 200, "new"},  // absolute form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    TestResponse r = Perform(router_, TestRequest{.method = c.method, .target = c.target});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Holds for the HEAD case as well: its body is empty, but the content type is still sent.
    if (c.status == 404) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain");
      EXPECT_EQ(r.Header("X-Step"), "ran");  // router-wide steps ran first
    }
  }
}

// Nests three groups and records which functions ran, so both the order of the guards and the
// absence of skipped handlers are checked.
TEST(Router, GroupsRunGuardsInOrderAndAbortStopsTheChain) {
  Router router;
  std::vector<std::string> trace;
  // Calling Next() inside the step runs the rest of the chain there, so "log:after" comes last
  // even when a guard stops the request.
  router.Use([&](Context& c) {
    trace.push_back("log:before");
    c.Next();
    trace.push_back("log:after");
  });
  // Makes a guard that refuses when the request carries its own deny header. The name is copied
  // into the inner function because the parameter is gone by the time it runs; trace is shared by
  // reference.
  auto guard = [&](std::string name) {
    return [&trace, name](Context& c) {
      trace.push_back(name);
      if (c.HasHeader("X-Deny-" + name)) {
        c.Redirect(302, "/login");
        // Without Abort() the chain would go on to the handler after the redirect.
        c.Abort();
        return;
      }
      // Leaves a mark that the admin handler looks for, which shows that values set by guards
      // reach the handler.
      c.Set(name, true);
    };
  };
  RouteGroup api = router.Group("/api");
  api.POST("/login", [&](Context& c) {
    trace.push_back("login");
    c.Status(200);
  });
  // The prefix "/" adds a guard without changing the path: "/configs" still becomes
  // "/api/configs". The login route stays on the outer group and so needs no "auth".
  RouteGroup authed = api.Group("/", {guard("auth")});
  authed.GET("/configs", [&](Context& c) {
    trace.push_back("configs");
    c.Status(200);
  });
  // Inherits "auth" and appends "admin", in that order.
  RouteGroup admin = authed.Group("/admin", {guard("admin")});
  admin.GET("/users", [&](Context& c) {
    // GetAs returns a pointer, so this tests that both values are present, not that they are true.
    trace.push_back(c.GetAs<bool>("auth") && c.GetAs<bool>("admin") ? "users" : "users:missing");
    c.Status(200);
  });

  struct Case {
    const char* method;
    const char* target;
    const char* deny;
    int status;
    std::vector<std::string> trace;
  } cases[] = {
      {"POST", "/api/login", nullptr, 200, {"log:before", "login", "log:after"}},
      {"GET", "/api/configs", nullptr, 200, {"log:before", "auth", "configs", "log:after"}},
      {"GET",
       "/api/admin/users",
       nullptr,
       200,
       {"log:before", "auth", "admin", "users", "log:after"}},
      {"GET", "/api/admin/users", "auth", 302, {"log:before", "auth", "log:after"}},
      {"GET", "/api/admin/users", "admin", 302, {"log:before", "auth", "admin", "log:after"}},
      {"GET", "/api/login", nullptr, 404, {"log:before", "log:after"}},
  };
  // The last case asks for "/api/login" with GET, which has no route, so the group's guards stay
  // silent and only the router-wide step leaves a trace.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.deny ? std::string(" deny ") + c.deny : ""));
    // The handlers share one trace, so it has to be emptied before each request.
    trace.clear();
    TestRequest req{.method = c.method, .target = c.target};
    // For "admin" this sends X-Deny-admin: "auth" passes, "admin" redirects and "users" is never
    // reached.
    if (c.deny) req.WithHeader(std::string("X-Deny-") + c.deny, "1");
    TestResponse r = Perform(router, req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(trace, c.trace);
    if (c.status == 302) {
      EXPECT_EQ(r.Header("Location"), "/login");
    }
  }
}

// A value comes back only under the exact type it was stored with. The handler folds its findings
// into the body, where the test can see them.
TEST(Router, ContextValuesAreTyped) {
  Router router;
  RouteGroup g = router.Group("/", {[](Context& c) {
                                // The explicit uint64_t matters: the lookup as int below must give
                                // null although 7 would fit.
                                c.Set("userID", uint64_t{7});
                                c.Set("email", std::string("a@example.com"));
                              }});
  g.GET("/me", [](Context& c) {
    const uint64_t* id = c.GetAs<uint64_t>("userID");
    const std::string* email = c.GetAs<std::string>("email");
    const bool wrong_type_is_null = c.GetAs<int>("userID") == nullptr;
    const bool absent_is_null = c.Get("isAdmin") == nullptr;
    c.Text(200, (id ? std::to_string(*id) : "-") + " " + (email ? *email : "-") + " " +
                    (wrong_type_is_null && absent_is_null ? "ok" : "bad"));
  });
  EXPECT_EQ(Get(router, "/me").body, "7 a@example.com ok");
}

// Each refusal has its own cause: another name for the same parameter, the same path twice, and a
// tail that is not the last segment.
TEST(Router, RefusesConflictingRegistrations) {
  Router router;
  router.GET("/jobs/:id", Named("a"));
  EXPECT_THROW(router.GET("/jobs/:job", Named("b")), std::invalid_argument);
  EXPECT_THROW(router.GET("/jobs/:id", Named("c")), std::invalid_argument);
  EXPECT_THROW(router.GET("/files/*rest/more", Named("d")), std::invalid_argument);
  router.POST("/jobs/:job", Named("f"));  // another method has its own tree
}

// The replaced handler still gets the header from the step, because steps go in front of the
// no-route handler too.
TEST(Router, CustomNoRouteStillAfterSteps) {
  Router router;
  router.Use(SecurityHeaders({{"X-Frame-Options", "DENY"}}));
  router.NoRoute([](Context& c) { c.Json(404, {{"error", "missing"}}); });
  TestResponse r = Get(router, "/nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"missing"})");
  EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
}

// Each route produces one kind of answer, and the checks below follow in the same order as far as
// possible.
TEST(Router, AnswersKinds) {
  Router router;
  router.GET("/page", [](Context& c) { c.Html(200, "<p>hi</p>"); });
  router.GET("/json", [](Context& c) { c.Json(400, {{"error", "a<b>&c"}, {"message", "x"}}); });
  router.GET("/go", [](Context& c) { c.Redirect(302, "/login?next=a&b=\"c\""); });
  router.POST("/go", [](Context& c) { c.Redirect(303, "/dashboard"); });
  router.HEAD("/go", [](Context& c) { c.Redirect(302, "/dashboard"); });
  // Resolved against the directory of the request path: from "/rel/", ".." leads to "/", and
  // "other/./x" then gives "/other/x".
  router.GET("/rel/page", [](Context& c) { c.Redirect(302, "../other/./x"); });
  router.GET("/status", [](Context& c) { c.Status(204); });
  router.GET("/twice", [](Context& c) {
    c.Text(201, "a");
    c.Text(500, "b");  // the first answer fixes the status; bodies append
  });
  router.GET("/header", [](Context& c) { c.SetHeader("X-Evil", "a\r\nSet-Cookie: x=1"); });
  // A status of 1000 does not fit the three digits of HTTP and comes out as 500.
  router.GET("/bad-status", [](Context& c) { c.Text(1000, "?"); });

  TestResponse page = Get(router, "/page");
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  // The nine bytes of "<p>hi</p>": three, two and four.
  EXPECT_EQ(page.Header("Content-Length"), "9");

  TestResponse json = Get(router, "/json");
  EXPECT_EQ(json.status, 400);
  EXPECT_EQ(json.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(json.body, R"({"error":"a\u003cb\u003e\u0026c","message":"x"})");

  TestResponse get = Get(router, "/go");
  EXPECT_EQ(get.status, 302);
  EXPECT_EQ(get.Header("Location"), "/login?next=a&b=\"c\"");
  EXPECT_EQ(get.Header("Content-Type"), "text/html; charset=utf-8");
  // The Location header keeps the target as given, while the same target inside the link is
  // escaped for HTML.
  EXPECT_EQ(get.body, "<a href=\"/login?next=a&amp;b=&#34;c&#34;\">Found</a>.\n\n");

  TestResponse post = Perform(router, TestRequest{.method = "POST", .target = "/go"});
  EXPECT_EQ(post.status, 303);
  EXPECT_EQ(post.Header("Location"), "/dashboard");
  // A redirect answering POST has neither a body nor a content type, unlike the one for GET.
  EXPECT_FALSE(post.HasHeader("Content-Type"));
  EXPECT_EQ(post.body, "");

  TestResponse head = Perform(router, TestRequest{.method = "HEAD", .target = "/go"});
  // HEAD keeps the content type of the GET redirect and drops only the body.
  EXPECT_EQ(head.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");

  EXPECT_EQ(Get(router, "/rel/page").Header("Location"), "/other/x");

  TestResponse status = Get(router, "/status");
  EXPECT_EQ(status.status, 204);
  // HTTP allows no Content-Length on a 204 answer.
  EXPECT_FALSE(status.HasHeader("Content-Length"));

  TestResponse twice = Get(router, "/twice");
  EXPECT_EQ(twice.status, 201);
  EXPECT_EQ(twice.body, "ab");

  // The carriage return and the line feed each become a space, so the value stays on one line and
  // cannot start a second header.
  EXPECT_EQ(Get(router, "/header").Header("X-Evil"), "a  Set-Cookie: x=1");
  // A handler that sets a header but writes no answer ends with status 200.
  EXPECT_EQ(Get(router, "/header").status, 200);
  EXPECT_EQ(Get(router, "/bad-status").status, 500);
}

}  // namespace
}  // namespace ferrix::http
