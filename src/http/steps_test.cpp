#include "http/steps.h"

#include <regex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "http/router.h"
#include "http/testing.h"

namespace ferrix::http {
namespace {

TEST(RequestLog, LineFormat) {
  EXPECT_EQ(FormatLogLine("FERRIX", "2025/03/08 - 05:51:03", 200, 12'345'678, "127.0.0.1", "GET",
                          "/path?query", {}),
            "[FERRIX] 2025/03/08 - 05:51:03 | 200 |   12.345678ms |       127.0.0.1 | GET     "
            "/path?query\n");
  // "µ" is one column wide: the padding counts characters, not bytes
  EXPECT_EQ(
      FormatLogLine("FERRIX", "2025/03/08 - 05:51:03", 404, 12'300, "2001:db8::1", "DELETE",
                    "/jobs/7", {"first", "second"}),
      "[FERRIX] 2025/03/08 - 05:51:03 | 404 |        12.3\xC2\xB5s |     2001:db8::1 | DELETE  "
      "/jobs/7\nError #01: first\nError #02: second\n");
  EXPECT_EQ(FormatLogLine("FERRIX", "t", 500, 2'000'000'000, "a-very-long-client-address",
                          "OPTIONSX", "/", {}),
            "[FERRIX] t | 500 |            2s | a-very-long-client-address | OPTIONSX /\n");
}

TEST(RequestLog, OneLinePerRequestWithClientAddressAndErrors) {
  std::vector<std::string> lines;
  Router router;
  router.Use(RequestLogger([&](std::string_view line) { lines.emplace_back(line); }));
  router.GET("/fail", [](Context& c) {
    c.RecordError("write tcp: broken pipe");
    c.Status(200);
  });
  struct Case {
    TestRequest req;
    std::string pattern;
  } cases[] = {
      {TestRequest{.target = "/nope?x=1&y=%20"}.WithHeader("X-Forwarded-For",
                                                           " 203.0.113.9 , 10.0.0.1"),
       R"(\| 404 \| +[0-9.]+(ns|µs|ms|s) \|     203\.0\.113\.9 \| GET     /nope\?x=1&y=%20\n)"},
      {TestRequest{.target = "/nope"}.WithHeader("X-Real-IP", "198.51.100.4"),
       R"(\| 404 \| +\S+ \|    198\.51\.100\.4 \| GET     /nope\n)"},
      {TestRequest{.method = "POST", .target = "/nope", .peer_ip = "192.0.2.77"},
       R"(\| 404 \| +\S+ \|      192\.0\.2\.77 \| POST    /nope\n)"},
      {TestRequest{.target = "/fail"},
       R"(\| 200 \| +\S+ \|      192\.0\.2\.10 \| GET     /fail\nError #01: write tcp: broken pipe\n)"},
  };
  for (auto& c : cases) {
    lines.clear();
    Perform(router, c.req);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(\[FERRIX\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d )" + c.pattern)))
        << lines[0];
  }
}

[[gnu::noinline]] void ThrowingHandler(Context& c) {
  c.SetCookie({.name = "half", .value = "done"});
  c.Html(200, "<p>half a page");
  throw std::runtime_error("kaboom");
}

TEST(Recovery, AnswersEmpty500AndReportsWhereItFailed) {
  std::string report;
  int after = 0;
  Router router;
  router.Use(Recovery([&](std::string_view text) { report = text; }));
  router.Use(SecurityHeaders({{"X-Frame-Options", "DENY"}, {"X-Content-Type-Options", "nosniff"}}));
  RouteGroup g = router.Group("/", {[](Context& c) {
                                if (c.HasHeader("X-Throw-In-Guard")) throw 42;
                              }});
  g.GET("/boom", ThrowingHandler);
  g.GET("/after", [&](Context& c) {
    ++after;
    c.Status(200);
  });

  TestResponse r = Get(router, "/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Content-Length"), "0");
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
  EXPECT_TRUE(std::regex_search(
      report, std::regex(R"(^\[Recovery\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d .*kaboom\n)")))
      << report;
  // The trace starts where the exception was thrown.
  EXPECT_TRUE(std::regex_search(report, std::regex(R"(\n# 0 [^\n]*ThrowingHandler)"))) << report;

  // A failing guard stops the chain: the handler behind it never runs.
  TestResponse guard =
      Perform(router, TestRequest{.target = "/after"}.WithHeader("X-Throw-In-Guard", "1"));
  EXPECT_EQ(guard.status, 500);
  EXPECT_EQ(after, 0);
  EXPECT_NE(report.find("unknown exception"), std::string::npos);
  EXPECT_EQ(Get(router, "/after").status, 200);
  EXPECT_EQ(after, 1);
}

TEST(SecurityHeaders, OnEveryAnswerReplacingEarlierValues) {
  Router router;
  router.Use([](Context& c) { c.SetHeader("X-Frame-Options", "SAMEORIGIN"); });
  router.Use(SecurityHeaders({{"X-Frame-Options", "DENY"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"X-XSS-Protection", "1; mode=block"}}));
  router.GET("/ok", [](Context& c) { c.Text(200, "ok"); });
  for (const char* target : {"/ok", "/missing"}) {
    TestResponse r = Get(router, target);
    EXPECT_EQ(r.HeaderValues("X-Frame-Options"), std::vector<std::string>{"DENY"}) << target;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("X-XSS-Protection"), "1; mode=block");
  }
}

}  // namespace
}  // namespace ferrix::http
