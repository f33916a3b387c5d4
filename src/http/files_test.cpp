#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "http/parse.h"
#include "http/router.h"
#include "http/steps.h"
#include "http/testing.h"

namespace ferrix::http {
namespace {

constexpr int64_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
constexpr const char* kMtimeText = "Tue, 14 Nov 2023 22:13:20 GMT";

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  struct timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

class FileAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = ::testing::TempDir() + "/ferrix-files-" + std::to_string(::getpid());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ + "/static/sub");
    WriteFile(root_ + "/static/app.css", "0123456789");
    WriteFile(root_ + "/static/sub/inner.js", "js");
    WriteFile(root_ + "/static/empty.txt", "");
    WriteFile(root_ + "/secret.txt", "secret");
    std::filesystem::create_symlink("../secret.txt", root_ + "/static/link-out");
    std::filesystem::create_symlink("app.css", root_ + "/static/link-in");
    std::filesystem::create_directory_symlink(root_, root_ + "/static/sub/up");
    router_.Use(SecurityHeaders({{"X-Frame-Options", "DENY"}}));
    router_.Static("/static", root_ + "/static");
    router_.GET("/plain", [this](Context& c) { c.File(root_ + "/static/app.css"); });
    router_.POST("/plain", [this](Context& c) { c.File(root_ + "/static/app.css"); });
    router_.HEAD("/plain", [this](Context& c) { c.File(root_ + "/static/app.css"); });
    router_.GET("/download/:name",
                [this](Context& c) { c.File(root_ + "/static/app.css", c.Param("name")); });
    router_.GET("/missing", [this](Context& c) { c.File(root_ + "/nope.bin"); });
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string root_;
  Router router_;
};

TEST_F(FileAnswers, RangesAndConditions) {
  struct Case {
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* body;
    const char* content_range;  // nullptr: header absent
    const char* content_length;
  } cases[] = {
      {"GET", {}, 200, "0123456789", nullptr, "10"},
      {"HEAD", {}, 200, "", nullptr, "10"},
      {"GET", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10", "3"},
      {"HEAD", {{"Range", "bytes=2-4"}}, 206, "", "bytes 2-4/10", "3"},
      {"GET", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10", "3"},
      {"GET", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10", "3"},
      {"GET", {{"Range", "bytes=5-100"}}, 206, "56789", "bytes 5-9/10", "5"},
      {"GET", {{"Range", "bytes=0-1,3-4"}}, 200, "0123456789", nullptr, "10"},
      {"GET",
       {{"Range", "bytes=10-"}},
       416,
       "invalid range: failed to overlap\n",
       "bytes */10",
       nullptr},
      {"GET",
       {{"Range", "bytes=-0"}},
       416,
       "invalid range: failed to overlap\n",
       "bytes */10",
       nullptr},
      {"GET", {{"Range", "bytes=abc"}}, 416, "invalid range\n", nullptr, nullptr},
      {"GET", {{"Range", "bytes=4-2"}}, 416, "invalid range\n", nullptr, nullptr},
      {"GET", {{"Range", "items=0-1"}}, 416, "invalid range\n", nullptr, nullptr},
      // If-Range: the date must be the file's own; entity tags never match here
      {"GET", {{"Range", "bytes=2-4"}, {"If-Range", kMtimeText}}, 206, "234", "bytes 2-4/10", "3"},
      {"GET",
       {{"Range", "bytes=2-4"}, {"If-Range", "Tue, 14 Nov 2023 22:13:19 GMT"}},
       200,
       "0123456789",
       nullptr,
       "10"},
      {"GET", {{"Range", "bytes=2-4"}, {"If-Range", "\"etag\""}}, 200, "0123456789", nullptr, "10"},
      // conditional requests
      {"GET", {{"If-Modified-Since", kMtimeText}}, 304, "", nullptr, nullptr},
      {"GET", {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304, "", nullptr, nullptr},
      {"GET", {{"If-Modified-Since", "Sunday, 14-Nov-23 22:13:20 GMT"}}, 304, "", nullptr, nullptr},
      {"GET", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304, "", nullptr, nullptr},
      {"GET",
       {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}},
       200,
       "0123456789",
       nullptr,
       "10"},
      {"GET", {{"If-Modified-Since", "garbage"}}, 200, "0123456789", nullptr, "10"},
      {"POST", {{"If-Modified-Since", kMtimeText}}, 200, "0123456789", nullptr, "10"},
      {"GET",
       {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}},
       412,
       "",
       nullptr,
       nullptr},
      {"GET", {{"If-Unmodified-Since", kMtimeText}}, 200, "0123456789", nullptr, "10"},
      {"GET", {{"If-None-Match", "*"}}, 304, "", nullptr, nullptr},
      {"GET", {{"If-Match", "\"x\""}}, 412, "", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    TestRequest req{.method = c.method, .target = "/plain"};
    std::string trace = c.method;
    for (const auto& [k, v] : c.headers) {
      req.WithHeader(k, v);
      trace += " " + k + ": " + v;
    }
    SCOPED_TRACE(trace);
    TestResponse r = Perform(router_, req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.HasHeader("Content-Range"), c.content_range != nullptr);
    if (c.content_range) {
      EXPECT_EQ(r.Header("Content-Range"), c.content_range);
    }
    EXPECT_EQ(r.HasHeader("Content-Length"),
              c.content_length != nullptr || c.status == 412 || c.status == 416);
    if (c.content_length) {
      EXPECT_EQ(r.Header("Content-Length"), c.content_length);
    }
    EXPECT_EQ(r.Header("Last-Modified"), kMtimeText);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.Header("Content-Type"), "text/css; charset=utf-8");
      EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
    }
    if (c.status == 304) {
      EXPECT_FALSE(r.HasHeader("Content-Type"));
    }
  }
}

TEST_F(FileAnswers, DownloadsAndMissingFiles) {
  TestResponse r = Get(router_, "/download/report%20%22q%22.db");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"report \\\"q\\\".db\"");
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_EQ(Get(router_, "/download/r%C3%A9sum%C3%A9.txt").Header("Content-Disposition"),
            "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.txt");
  EXPECT_EQ(Get(router_, "/download/a%0D%0AX-Bad:%201").Header("Content-Disposition"),
            "attachment; filename*=UTF-8''a%0D%0AX-Bad%3A%201");
  TestResponse missing = Get(router_, "/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.Header("Content-Type"), "text/plain; charset=utf-8");
  // a request path with ".." never reaches a file, whatever the handler passes
  EXPECT_EQ(Get(router_, "/download/..").status, 400);
}

TEST_F(FileAnswers, StaticStaysInsideItsDirectory) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/static/app.css", 200, "0123456789"},
      {"HEAD", "/static/app.css", 200, ""},
      {"GET", "/static/sub/inner.js", 200, "js"},
      {"GET", "/static/sub%2Finner.js", 200, "js"},
      {"GET", "/static/link-in", 200, "0123456789"},
      {"GET", "/static/empty.txt", 200, ""},
      {"GET", "/static/missing.js", 404, "404 page not found"},
      {"GET", "/static/", 404, "404 page not found"},
      {"GET", "/static/sub", 404, "404 page not found"},
      {"GET", "/static/sub/", 404, "404 page not found"},
      {"GET", "/static", 404, "404 page not found"},
      {"GET", "/static/../secret.txt", 404, "404 page not found"},
      {"GET", "/static/sub/../../secret.txt", 404, "404 page not found"},
      {"GET", "/static/%2e%2e/secret.txt", 404, "404 page not found"},
      {"GET", "/static/sub%2F..%2F..%2Fsecret.txt", 404, "404 page not found"},
      {"GET", "/static/..%5Csecret.txt", 404, "404 page not found"},
      {"GET", "/static/.%2Fapp.css", 404, "404 page not found"},
      {"GET", "/static//etc/passwd", 404, "404 page not found"},
      {"GET", "/static/%2Fetc%2Fpasswd", 404, "404 page not found"},
      {"GET", "/static/app.css%00.png", 404, "404 page not found"},
      {"GET", "/static/link-out", 404, "404 page not found"},
      {"GET", "/static/sub/up/secret.txt", 404, "404 page not found"},
      {"POST", "/static/app.css", 404, "404 page not found"},
      {"DELETE", "/static/app.css", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    TestResponse r = Perform(router_, TestRequest{.method = c.method, .target = c.target});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
    EXPECT_FALSE(r.HasHeader("Content-Disposition"));
  }
  for (const char* range : {"bytes=-5", "bytes=0-"}) {
    TestResponse empty = Get(router_, "/static/empty.txt", {{"Range", range}});
    EXPECT_EQ(empty.status, 200) << range;
    EXPECT_EQ(empty.Header("Content-Length"), "0");
  }
  TestResponse head = Perform(router_, TestRequest{.method = "HEAD", .target = "/static/app.css"});
  EXPECT_EQ(head.Header("Content-Length"), "10");
  EXPECT_EQ(Get(router_, "/static/sub/inner.js").Header("Content-Type"),
            "text/javascript; charset=utf-8");
}

TEST(HttpDate, FormatAndParse) {
  EXPECT_EQ(FormatHttpDate(kMtime), kMtimeText);
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(ParseHttpDate(kMtimeText), kMtime);
  EXPECT_EQ(ParseHttpDate("Tue, 14 Nov 2023 22:13:20 UTC"), std::nullopt);
  EXPECT_EQ(ParseHttpDate("Tue, 14 Nov 2023 25:13:20 GMT"), std::nullopt);
  EXPECT_EQ(ParseHttpDate("Tue Nov  4 22:13:20 2023"), kMtime - 10 * 86400);
}

TEST(ContentTypes, ByExtension) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.CSS", "text/css; charset=utf-8"},
      {"x/y.js", "text/javascript; charset=utf-8"},
      {"a.json", "application/json"},
      {"i.png", "image/png"},
      {"i.svg", "image/svg+xml"},
      {"favicon.ico", "image/x-icon"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"f.ttf", "font/ttf"},
      {"m.webmanifest", "application/manifest+json"},
      {"r.txt", "text/plain; charset=utf-8"},
      {"b.db", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"dir.d/noext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentTypeByExtension(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace ferrix::http
