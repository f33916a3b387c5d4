// Random and mutated input for every parser that takes outside input: none
// may crash, hang or read out of bounds (run under the sanitizers).
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "http/parse.h"
#include "http/router.h"
#include "http/testing.h"

namespace ferrix::http {
namespace {

// Applies one to six random edits. Since pos may equal the length, an insertion can also append,
// while erase and overwrite need a byte at pos, so an empty string can only grow.
std::string Mutate(std::mt19937& rng, std::string s) {
  static constexpr char kAlphabet[] = "%=&;:/\\\"'\r\n -+*.?#,0aZ\x00\xff";
  const int edits = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < edits; ++i) {
    const size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 4) {
      case 0:
        // The subtraction drops just the closing terminator, so the NUL inside the alphabet is
        // drawn as well.
        s.insert(pos, 1, kAlphabet[rng() % (sizeof kAlphabet - 1)]);
        break;
      case 1:
        if (pos < s.size()) s.erase(pos, 1 + rng() % 4);
        break;
      case 2:
        if (pos < s.size()) s[pos] = static_cast<char>(rng());
        break;
      default:
        // Repeats up to seven bytes in place: "abc" with pos 1 and length 2 becomes "abcbc".
        s.insert(pos, s.substr(pos, rng() % 8));
    }
  }
  return s;
}

TEST(Robustness, MutatedInputToParsers) {
  // The fixed seed makes a failing round come back when the same build is run again.
  std::mt19937 rng(20250308);
  const std::string multipart =
      "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--B\r\n"
      "Content-Disposition: form-data; name=\"f\"; filename=\"x.db\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nSQLite\r\n--B--\r\n";
  Router router;
  router.GET("/jobs/:id", [](Context& c) { c.Text(200, c.Param("id")); });
  router.GET("/jobs/new", [](Context& c) { c.Status(200); });
  router.POST("/jobs/:id/run", [](Context& c) {
    (void)c.ParseForm();
    (void)c.FormFile("f");
    (void)c.Cookie("jwt_token");
    c.Status(200);
  });
  router.GET("/files/*rest", [](Context& c) { c.Text(200, c.Param("rest")); });
  for (int i = 0; i < 3000; ++i) {
    std::string body = Mutate(rng, multipart);
    size_t pos = 0;
    ReadFunc read = [&](char* buf, size_t n) -> base::Result<size_t> {
      // Hands out at most 64 bytes a call, so a boundary line can be split between reads at any
      // point. Once body is used up, k is 0.
      size_t k = std::min<size_t>({n, body.size() - pos, 1 + rng() % 64});
      std::memcpy(buf, body.data() + pos, k);
      pos += k;
      return k;
    };
    if (auto form = ParseMultipart(read, "B", MultipartLimits{.max_memory = 3}))
      form->RemoveFiles();
    ParseCookieHeader(Mutate(rng, "jwt_token=a.b.c; theme=\"dark\"; x=1"));
    ParseQuery(Mutate(rng, "a=1&b=x+y&c=%2F%zz"));
    (void)ParseMediaType(Mutate(rng, "multipart/form-data; boundary=\"a b\"; x=y"));
    (void)ParseRange(Mutate(rng, "bytes=0-5,-3,7-"), rng() % 20);
    (void)ParseHttpDate(Mutate(rng, "Tue, 14 Nov 2023 22:13:20 GMT"));
    (void)PercentDecode(Mutate(rng, "%41%2f+b"), true);
    // Before mutation the odd rounds spell "/jobs/new/run", where the static "new" leads nowhere
    // and the search must go back to ":id".
    std::string target = Mutate(rng, i % 2 ? "/jobs/%6Eew/run?x=1" : "/files/a/%2e%2e/b");
    TestRequest req{.method = i % 3 ? "POST" : "GET", .target = target};
    req.body = Mutate(rng, multipart);
    req.WithHeader("Content-Type", Mutate(rng, "multipart/form-data; boundary=B"));
    req.WithHeader("Cookie", Mutate(rng, "jwt_token=a; theme=dark"));
    TestResponse r = Perform(router, std::move(req));
    // The POST handler ignores parse failures and still answers 200, so a mangled body or cookie
    // must not change the status.
    ASSERT_TRUE(r.status == 200 || r.status == 400 || r.status == 404) << target;
  }
}

}  // namespace
}  // namespace ferrix::http
