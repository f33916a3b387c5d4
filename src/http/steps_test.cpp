/*
 * Checks the request log, recovery, security headers and the choice of client address. Formatting
 * is tested by calling FormatLogLine with fixed values, while the handlers are installed in a
 * Router and driven with in-process test requests. Sinks that write into local variables let the
 * tests inspect what was logged or reported. Patterns stand in for the parts that vary between
 * runs, such as times, latencies and stack frames.
 */
#include "http/steps.h"

#include <regex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "http/proxies.h"
#include "http/router.h"
#include "http/testing.h"

namespace ferrix::http {
namespace {

// Pins the exact columns. 12'345'678 ns prints as "12.345678ms", 11 characters, so two spaces fill
// the width of 13.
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
  // Values wider than their column are kept whole and push the rest to the right: the address has
  // 26 characters for 15 columns, the method 8 for 7.
  EXPECT_EQ(FormatLogLine("FERRIX", "t", 500, 2'000'000'000, "a-very-long-client-address",
                          "OPTIONSX", "/", {}),
            "[FERRIX] t | 500 |            2s | a-very-long-client-address | OPTIONSX /\n");
}

// Each case sends one request through the whole chain and matches the complete line. Most targets
// have no route, which shows that unanswered paths are logged as well, with status 404.
TEST(RequestLog, OneLinePerRequestWithClientAddressAndErrors) {
  std::vector<std::string> lines;
  Router router;
  router.Use(RequestLogger([&](std::string_view line) { lines.emplace_back(line); }));
  // The error is recorded next to a 200, so the log must list errors whatever the status is.
  router.GET("/fail", [](Context& c) {
    c.RecordError("write tcp: broken pipe");
    c.Status(200);
  });
  struct Case {
    TestRequest req;
    std::string pattern;
  } cases[] = {
      // forwarding headers count only from a trusted proxy
      {TestRequest{.target = "/nope?x=1&y=%20", .trusted_proxies = {"192.0.2.0/24"}}.WithHeader(
           "X-Forwarded-For", " 203.0.113.9 , 10.0.0.1"),
       R"(\| 404 \| +[0-9.]+(ns|µs|ms|s) \|        10\.0\.0\.1 \| GET     /nope\?x=1&y=%20\n)"},
      {TestRequest{.target = "/nope", .trusted_proxies = {"192.0.2.10"}}.WithHeader("X-Real-IP",
                                                                                    "198.51.100.4"),
       R"(\| 404 \| +\S+ \|    198\.51\.100\.4 \| GET     /nope\n)"},
      {TestRequest{.target = "/nope"}.WithHeader("X-Forwarded-For", "203.0.113.9"),
       R"(\| 404 \| +\S+ \|      192\.0\.2\.10 \| GET     /nope\n)"},
      // secrets in the query are not logged; control characters are escaped
      {TestRequest{.target = "/nope?token=abc&x=1&Password=p%0A&api_key=k&keys=v&token"},
       R"(\| 404 \| +\S+ \|      192\.0\.2\.10 \| GET     )"
       R"(/nope\?token=REDACTED&x=1&Password=REDACTED&api_key=REDACTED&keys=v&token\n)"},
      {TestRequest{.target = "/a%0d%0a2025/01/01%20fake"},  // the path stays encoded
       R"(\| 404 \| +\S+ \|      192\.0\.2\.10 \| GET     /a%0d%0a2025/01/01%20fake\n)"},
      {TestRequest{.method = "POST", .target = "/nope", .peer_ip = "192.0.2.77"},
       R"(\| 404 \| +\S+ \|      192\.0\.2\.77 \| POST    /nope\n)"},
      {TestRequest{.target = "/fail"},
       R"(\| 200 \| +\S+ \|      192\.0\.2\.10 \| GET     /fail\nError #01: write tcp: broken pipe\n)"},
  };
  for (auto& c : cases) {
    lines.clear();
    Perform(router, c.req);
    // One sink call per request, even when error lines follow. This is an ASSERT because lines[0]
    // is read next.
    ASSERT_EQ(lines.size(), 1u);
    // regex_match has to cover the entire text, so an extra line or a leftover secret would fail
    // the case.
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(\[FERRIX\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d )" + c.pattern)))
        << lines[0];
  }
}

// Leaves a cookie and part of a page behind before throwing, so the test can see that the body and
// its Content-Type are dropped. noinline keeps the function as a frame of its own, which the check
// of the trace looks for by name.
[[gnu::noinline]] void ThrowingHandler(Context& c) {
  c.SetCookie({.name = "half", .value = "done"});
  c.Html(200, "<p>half a page");
  throw std::runtime_error("kaboom");
}

TEST(Recovery, AnswersEmpty500AndReportsWhereItFailed) {
  std::string report;
  int after = 0;
  Router router;
  // Recovery is installed first so that its try block surrounds the steps, guard and handlers
  // added after it.
  router.Use(Recovery([&](std::string_view text) { report = text; }));
  router.Use(SecurityHeaders({{"X-Frame-Options", "DENY"}, {"X-Content-Type-Options", "nosniff"}}));
  // The guard runs before both routes. It throws an int, which is not a std::exception, to reach
  // the catch-all branch.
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
  // Headers set before the failure survive the reset, so error answers carry them too.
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
  // The sink assigns rather than appends, so report now holds only the guard's failure.
  EXPECT_NE(report.find("unknown exception"), std::string::npos);
  // The same router still answers normally afterwards; without the header the guard lets the
  // request through.
  EXPECT_EQ(Get(router, "/after").status, 200);
  EXPECT_EQ(after, 1);
}

// Line breaks and escape sequences must come out as visible text, so the "[FERRIX]" inside the
// path cannot begin a line of its own. The method becomes "GE\nT" with a written-out backslash, 5
// characters, and gets two spaces of padding.
TEST(RequestLog, EscapesEveryValue) {
  EXPECT_EQ(FormatLogLine("FERRIX", "t", 200, 1000, "1.2.3.4", "GE\nT", "/p\r\n[FERRIX] x\x1b[2J",
                          {"bad\nline"}),
            "[FERRIX] t | 200 |           1\xC2\xB5s |         1.2.3.4 | GE\\nT   "
            "/p\\r\\n[FERRIX] x\\x1b[2J\nError #01: bad\\nline\n");
}

TEST(TrustedProxies, WhoTheClientIs) {
  auto proxies = TrustedProxies::Parse({"10.0.0.0/8", "192.0.2.1", "2001:db8::/32"});
  // An ASSERT, since the loop below dereferences proxies.
  ASSERT_TRUE(proxies) << proxies.error().message;
  struct Case {
    std::string peer;
    HeaderList headers;
    std::string client;
  } cases[] = {
      {"198.51.100.7", {{"X-Forwarded-For", "1.2.3.4"}}, "198.51.100.7"},  // untrusted peer
      {"192.0.2.1", {{"X-Forwarded-For", "1.2.3.4"}}, "1.2.3.4"},
      {"10.1.2.3", {{"X-Forwarded-For", "6.6.6.6, 1.2.3.4, 10.9.9.9"}}, "1.2.3.4"},  // forged left
      {"10.1.2.3", {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "1.2.3.4"}}, "1.2.3.4"},
      {"10.1.2.3", {{"X-Forwarded-For", "10.0.0.5"}}, "10.0.0.5"},  // all hops trusted
      {"10.1.2.3", {{"X-Forwarded-For", "not-an-ip"}}, "10.1.2.3"},
      {"10.1.2.3", {{"X-Forwarded-For", "1.2.3.4\n2025"}}, "10.1.2.3"},
      {"10.1.2.3", {{"X-Real-IP", " 5.6.7.8 "}}, "5.6.7.8"},
      {"2001:db8::9", {{"X-Real-IP", "::ffff:5.6.7.8"}}, "5.6.7.8"},
      {"2001:db9::9", {{"X-Real-IP", "5.6.7.8"}}, "2001:db9::9"},
      {"192.0.2.2", {{"X-Real-IP", "5.6.7.8"}}, "192.0.2.2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxies->ClientAddress(c.peer, c.headers), c.client) << c.peer;
  }
  // Rejected entries: prefixes beyond 32 or 128 bits, an incomplete address, an empty or
  // non-numeric prefix, and a host name.
  for (std::string bad :
       {"10.0.0.0/33", "1.2.3", "::/129", "10.0.0.0/", "host.example", "1.2.3.4/x"}) {
    EXPECT_FALSE(TrustedProxies::Parse({bad})) << bad;
  }
  // A prefix of 0 compares no bits and so holds every IPv4 address; with 8 bits the first octet
  // must be equal, and 11 is not 10.
  EXPECT_TRUE(TrustedProxies::Parse({"0.0.0.0/0"})->Contains("8.8.8.8"));
  EXPECT_FALSE(TrustedProxies::Parse({"10.0.0.0/8"})->Contains("11.0.0.1"));
}

// The same route is requested twice, differing only in the secure flag, so the flag alone decides
// whether the second list is applied.
TEST(SecurityHeaders, SecureOnesOnlyOverTls) {
  Router router;
  router.Use(SecurityHeaders({{"X-Frame-Options", "DENY"}},
                             {{"Strict-Transport-Security", "max-age=31536000"}}));
  router.GET("/ok", [](Context& c) { c.Text(200, "ok"); });
  EXPECT_FALSE(
      Perform(router, TestRequest{.target = "/ok"}).HasHeader("Strict-Transport-Security"));
  EXPECT_EQ(Perform(router, TestRequest{.target = "/ok", .secure = true})
                .Header("Strict-Transport-Security"),
            "max-age=31536000");
}

TEST(SecurityHeaders, OnEveryAnswerReplacingEarlierValues) {
  Router router;
  // Registered ahead of SecurityHeaders so that there is an earlier value to replace.
  router.Use([](Context& c) { c.SetHeader("X-Frame-Options", "SAMEORIGIN"); });
  router.Use(SecurityHeaders({{"X-Frame-Options", "DENY"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"X-XSS-Protection", "1; mode=block"}}));
  router.GET("/ok", [](Context& c) { c.Text(200, "ok"); });
  // "/missing" has no route, which checks that the headers reach 404 answers too.
  for (const char* target : {"/ok", "/missing"}) {
    TestResponse r = Get(router, target);
    // Comparing the full list of values also catches a second header added beside the first, which
    // reading a single value could miss.
    EXPECT_EQ(r.HeaderValues("X-Frame-Options"), std::vector<std::string>{"DENY"}) << target;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("X-XSS-Protection"), "1; mode=block");
  }
}

}  // namespace
}  // namespace ferrix::http
