/*
 * Sends test requests through a Router and checks the status, headers and body of file answers,
 * then tests the parsers behind them directly. Two fixtures write a small directory tree with
 * fixed modification times, so that dates can be compared as literal text. One covers
 * Context::File and a static route given a directory path; the other loads a StaticFiles index,
 * hands it to the router and keeps a pointer to query it. SetUp rebuilds the tree and the router
 * for each test, so a test may change files freely, but within a test the order of file changes
 * and requests matters.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/parse.h"
#include "http/router.h"
#include "http/static_files.h"
#include "http/steps.h"
#include "http/testing.h"

namespace ferrix::http {
namespace {

// Stamped on most fixture files; other times are written as offsets from it, so that which file is
// newer does not depend on the clock.
constexpr int64_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
// Must name the same second as kMtime. It is sent as a condition and expected back in
// Last-Modified.
constexpr const char* kMtimeText = "Tue, 14 Nov 2023 22:13:20 GMT";

// The stream is a temporary that closes at the end of its statement, so the content is on the file
// before the time is set. A stream still open could write later and move the modification time
// again.
void WriteFile(const std::string& path, const std::string& content, int64_t mtime = kMtime) {
  std::ofstream(path, std::ios::binary) << content;
  // Access time, then modification time, both on a whole second because HTTP dates carry no
  // fractions.
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Serves one tree both through handlers that call Context::File and through a static route, with
// targets outside the static directory that must stay out of reach.
class FileAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's tree.
    root_ = ::testing::TempDir() + "/ferrix-files-" + std::to_string(::getpid());
    // A run that ended before TearDown may have left a tree under the same process id.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ + "/static/sub");
    // Each byte equals its own offset, so the body of a range answer shows directly which part was
    // sent.
    WriteFile(root_ + "/static/app.css", "0123456789");
    WriteFile(root_ + "/static/sub/inner.js", "js");
    WriteFile(root_ + "/static/empty.txt", "");
    // Lies beside the static directory, not in it: the target of the attempts to get out.
    WriteFile(root_ + "/secret.txt", "secret");
    // A relative link target is resolved from the link's own directory, so this one reaches
    // secret.txt in root_, while link-in stays inside the static directory.
    std::filesystem::create_symlink("../secret.txt", root_ + "/static/link-out");
    std::filesystem::create_symlink("app.css", root_ + "/static/link-in");
    // Leads from inside the tree back to root_. It offers a way out through a directory instead of
    // a file, and also makes the tree a loop for code that follows links.
    std::filesystem::create_directory_symlink(root_, root_ + "/static/sub/up");
    // Gives answers a header that no file code sets, so the tests can see that this step ran for
    // refusals too.
    router_.Use(SecurityHeaders({{"X-Frame-Options", "DENY"}}));
    router_.Static("/static", root_ + "/static");
    // One file under three methods: GET and HEAD must differ in the body alone, and POST must
    // ignore If-Modified-Since.
    router_.GET("/plain", [this](Context& c) { c.File(root_ + "/static/app.css"); });
    router_.POST("/plain", [this](Context& c) { c.File(root_ + "/static/app.css"); });
    router_.HEAD("/plain", [this](Context& c) { c.File(root_ + "/static/app.css"); });
    // The decoded name sets the download name and the content type, but has no part in the path
    // that is opened.
    router_.GET("/download/:name",
                [this](Context& c) { c.File(root_ + "/static/app.css", c.Param("name")); });
    router_.GET("/missing", [this](Context& c) { c.File(root_ + "/nope.bin"); });
  }
  // remove_all removes symbolic links themselves and does not follow them, so the link back to
  // root_ does no harm here.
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
    // With nullptr no value is compared; whether the header must be there then follows from the
    // status.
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
    // Names the method and the headers, so that a failure inside the loop can be traced to its
    // row.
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
    // Rows with status 412 and 416 do carry a length though the table gives none. That leaves 304
    // as the status that must come without it.
    EXPECT_EQ(r.HasHeader("Content-Length"),
              c.content_length != nullptr || c.status == 412 || c.status == 416);
    if (c.content_length) {
      EXPECT_EQ(r.Header("Content-Length"), c.content_length);
    }
    // Holds for 304, 412 and 416 as well, because AnswerFile sets the date before it looks at
    // conditions and ranges.
    EXPECT_EQ(r.Header("Last-Modified"), kMtimeText);
    // A 416 is left out because its content type is that of the error text, and AnswerFile returns
    // before it sets Accept-Ranges.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.Header("Content-Type"), "text/css; charset=utf-8");
      EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
    }
    // The conditions are settled before AnswerFile sets the type, so a 304 has none.
    if (c.status == 304) {
      EXPECT_FALSE(r.HasHeader("Content-Type"));
    }
  }
}

TEST_F(FileAnswers, DownloadsAndMissingFiles) {
  // The target decodes to report "q".db, with a space and two quotes; the quotes must come back
  // escaped by backslashes.
  TestResponse r = Get(router_, "/download/report%20%22q%22.db");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"report \\\"q\\\".db\"");
  // The type follows the .db of the download name, not the .css of the file that is opened.
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.body, "0123456789");
  // A name beyond ASCII moves to the filename* form, percent-encoded as UTF-8.
  EXPECT_EQ(Get(router_, "/download/r%C3%A9sum%C3%A9.txt").Header("Content-Disposition"),
            "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.txt");
  // The name decodes to one with a carriage return and a line feed. They must stay encoded, or the
  // rest of the name would become a header line of its own.
  EXPECT_EQ(Get(router_, "/download/a%0D%0AX-Bad:%201").Header("Content-Disposition"),
            "attachment; filename*=UTF-8''a%0D%0AX-Bad%3A%201");
  // The type is that of the error text, not one derived from the .bin extension.
  TestResponse missing = Get(router_, "/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.Header("Content-Type"), "text/plain; charset=utf-8");
  // a request path with ".." never reaches a file, whatever the handler passes
  EXPECT_EQ(Get(router_, "/download/..").status, 400);
}

// Covers plain, encoded and doubled slashes, dot segments, a backslash, a NUL byte and links. An
// encoded slash counts as a separator, so "sub%2Finner.js" is served, while ".%2Fapp.css" is
// refused though it would end up inside. The expected 404 body has no newline, unlike the one
// FileError writes, so a refusal coming from there would fail the row.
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
    // Refused requests must pass through the steps as well, so the header is expected on each row.
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
    EXPECT_FALSE(r.HasHeader("Content-Disposition"));
  }
  // No range can overlap an empty file, yet the answer is the whole empty file with 200 and not
  // 416. ChooseSpan has its own branches for size 0.
  for (const char* range : {"bytes=-5", "bytes=0-"}) {
    TestResponse empty = Get(router_, "/static/empty.txt", {{"Range", range}});
    EXPECT_EQ(empty.status, 200) << range;
    EXPECT_EQ(empty.Header("Content-Length"), "0");
  }
  // HEAD reports the length the GET answer would have, although its body is empty.
  TestResponse head = Perform(router_, TestRequest{.method = "HEAD", .target = "/static/app.css"});
  EXPECT_EQ(head.Header("Content-Length"), "10");
  EXPECT_EQ(Get(router_, "/static/sub/inner.js").Header("Content-Type"),
            "text/javascript; charset=utf-8");
}

// The static index: entity tags, precompressed variants, fingerprinted
// names, and files that appear or go after it was built.
class StaticIndex : public ::testing::Test {
 protected:
  // The tree must be complete before Load, which indexes what it finds; files written afterwards
  // take the path that FilesAddedOrRemovedLaterAreCheckedAgain tests.
  void SetUp() override {
    root_ = ::testing::TempDir() + "/ferrix-static-" + std::to_string(::getpid());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ + "/static/vendor/lib");
    WriteFile(root_ + "/static/app.css", "plain css");
    // One second newer than app.css, so both variants count as current. The contents are plain
    // text that names the variant, which lets a test see which file was sent.
    WriteFile(root_ + "/static/app.css.gz", "gzip bytes", kMtime + 1);
    WriteFile(root_ + "/static/app.css.br", "br bytes", kMtime + 1);
    // Ten seconds newer than its .gz, which makes that variant stale.
    WriteFile(root_ + "/static/old.js", "new js", kMtime + 10);
    WriteFile(root_ + "/static/old.js.gz", "stale gzip", kMtime);
    WriteFile(root_ + "/static/vendor/lib/lib.js", "lib");
    WriteFile(root_ + "/static/vendor/lib/lib.0123abcd.js", "lib");
    // Maps plain names to fingerprinted ones. The second entry points to a file that is not
    // created, so it must be missing from Fingerprints().
    WriteFile(root_ + "/static/vendor/fingerprints.json",
              R"({"vendor/lib/lib.js": "vendor/lib/lib.0123abcd.js",
                  "vendor/lib/gone.js": "vendor/lib/gone.99.js"})");
    WriteFile(root_ + "/secret.txt", "secret");
    files_ = StaticFiles::Load(root_ + "/static");
    router_.Use(SecurityHeaders({{"X-Frame-Options", "DENY"}}));
    router_.Static("/static", files_);
    // A route that serves no file, to compare with the static ones in the test of where routes
    // run.
    router_.GET("/page", [](Context& c) { c.Text(200, "page"); });
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  TestResponse Fetch(const std::string& target, HeaderList headers = {}) {
    return Get(router_, target, std::move(headers));
  }

  // vendor/lib swapped for a link to a directory outside the tree, holding a
  // lib.js of its own: the name is refused, not followed.
  void ExpectLibSwappedForOutsideLinkRefused() {
    std::filesystem::create_directories(root_ + "/outside");
    WriteFile(root_ + "/outside/lib.js", "outside");
    // Renamed and not deleted, so the original files still exist elsewhere; what changes is where
    // the name vendor/lib leads.
    std::filesystem::rename(root_ + "/static/vendor/lib", root_ + "/static/vendor/lib-moved");
    std::filesystem::create_directory_symlink(root_ + "/outside", root_ + "/static/vendor/lib");
    TestResponse swapped = Fetch("/static/vendor/lib/lib.js");
    // The new target does hold a lib.js that could be read, so a 404 here means refused and not
    // missing.
    EXPECT_EQ(swapped.status, 404);
    EXPECT_NE(swapped.body, "outside");
  }

  std::string root_;
  // Shared with the router, so a test can ask the same index about its fingerprints and its count
  // after requests have gone through it.
  std::shared_ptr<StaticFiles> files_;
  Router router_;
};

TEST_F(StaticIndex, EntityTagsAnswerConditionalRequests) {
  // The tag is taken from a real answer because its form is up to the index; the rows below build
  // their headers from it.
  TestResponse first = Fetch("/static/app.css");
  ASSERT_EQ(first.status, 200);
  const std::string etag = first.Header("ETag");
  // A weak tag would begin with W and fail here. The test stops at once, since the rows below
  // would mean nothing without a strong tag.
  ASSERT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
  struct Case {
    HeaderList headers;
    int status;
  } cases[] = {
      {{{"If-None-Match", etag}}, 304},
      {{{"If-None-Match", "\"other\", W/" + etag}}, 304},  // weak comparison
      {{{"If-None-Match", "\"other\""}}, 200},
      // an entity tag that does not match wins over a date that would
      {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", kMtimeText}}, 200},
      {{{"If-Match", etag}}, 200},
      {{{"If-Match", "W/" + etag}}, 412},  // strong comparison
      {{{"If-Match", "\"other\""}}, 412},
      {{{"Range", "bytes=0-4"}, {"If-Range", etag}}, 206},
      {{{"Range", "bytes=0-4"}, {"If-Range", "\"other\""}}, 200},
  };
  for (const auto& c : cases) {
    // Shows the first header alone, so rows that start with the same header and value look alike
    // in a failure message.
    SCOPED_TRACE(c.headers.front().first + ": " + c.headers.front().second);
    TestResponse r = Fetch("/static/app.css", c.headers);
    EXPECT_EQ(r.status, c.status);
    // A 304 must repeat the tag and Vary, although it has no body.
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.Header("ETag"), etag);
      EXPECT_EQ(r.Header("Vary"), "Accept-Encoding");
    }
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
  }
  // A changed file gets a new tag, and the old one no longer matches.
  WriteFile(root_ + "/static/app.css", "changed css", kMtime + 5);
  // Size and time both differ from the first version: 9 bytes became 11, and the file is five
  // seconds newer.
  TestResponse changed = Fetch("/static/app.css", {{"If-None-Match", etag}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "changed css");
  EXPECT_NE(changed.Header("ETag"), etag);
}

// br wins over gzip when both are accepted, even if it is listed last, and q=0 rules an encoding
// out. With no usable variant the plain file is sent.
TEST_F(StaticIndex, PrecompressedVariantsByAcceptEncoding) {
  struct Case {
    const char* target;
    const char* accept;  // nullptr: no header
    const char* body;
    const char* encoding;  // "" : none
  } cases[] = {
      {"/static/app.css", nullptr, "plain css", ""},
      {"/static/app.css", "gzip", "gzip bytes", "gzip"},
      {"/static/app.css", "gzip, deflate, br", "br bytes", "br"},
      {"/static/app.css", "br;q=0, gzip;q=0.5", "gzip bytes", "gzip"},
      {"/static/app.css", "gzip;q=0", "plain css", ""},
      {"/static/app.css", "*", "br bytes", "br"},
      {"/static/app.css", "identity", "plain css", ""},
      // a variant older than its file is left from an earlier build
      {"/static/old.js", "gzip", "new js", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + (c.accept ? c.accept : "-"));
    HeaderList headers;
    if (c.accept) headers.emplace_back("Accept-Encoding", c.accept);
    TestResponse r = Fetch(c.target, headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Encoding"), c.encoding);
    // Expected for the plain answers too, because another Accept-Encoding could have changed them.
    // The old.js row has it even though its variant is too old to be sent.
    EXPECT_EQ(r.Header("Vary"), "Accept-Encoding");
    // The length is that of the bytes sent: 10 for the gzip variant and 8 for br, not the 9 of the
    // plain file.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(std::string_view(c.body).size()));
  }
  // The type comes from the requested name, so the compressed variant is still text/css.
  EXPECT_EQ(Fetch("/static/app.css").Header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(Fetch("/static/app.css", {{"Accept-Encoding", "gzip"}}).Header("Content-Type"),
            "text/css; charset=utf-8");
  // Each representation has its own tag.
  EXPECT_NE(Fetch("/static/app.css").Header("ETag"),
            Fetch("/static/app.css", {{"Accept-Encoding", "gzip"}}).Header("ETag"));
  // A file without variants does not vary.
  EXPECT_FALSE(Fetch("/static/vendor/lib/lib.js").HasHeader("Vary"));
  // An error in place of the variant is not marked as compressed.
  TestResponse bad =
      Fetch("/static/app.css", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=99-"}});
  // Offset 99 lies past the variant's 10 bytes. FileError removes Content-Encoding, since its
  // plain text is not gzip data.
  EXPECT_EQ(bad.status, 416);
  EXPECT_FALSE(bad.HasHeader("Content-Encoding"));
}

// The max-age is 365 days of 86400 seconds. It suits names that carry a fingerprint; a plain name
// can get new content and must come without the header.
TEST_F(StaticIndex, FingerprintedNamesAreImmutable) {
  EXPECT_EQ(Fetch("/static/vendor/lib/lib.0123abcd.js").Header("Cache-Control"),
            "public, max-age=31536000, immutable");
  EXPECT_FALSE(Fetch("/static/vendor/lib/lib.js").HasHeader("Cache-Control"));
  EXPECT_FALSE(Fetch("/static/app.css").HasHeader("Cache-Control"));
  // Only names that exist are offered to the page shell.
  const auto& names = files_->Fingerprints();
  // ASSERT stops the test if the count is off, before at() could throw for a missing key.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names.at("vendor/lib/lib.js"), "vendor/lib/lib.0123abcd.js");
}

TEST_F(StaticIndex, FilesAddedOrRemovedLaterAreCheckedAgain) {
  // Taken before the first request, so the check below needs no fixed number and keeps working
  // when the fixture gains files.
  const size_t indexed = files_->IndexedCount();
  WriteFile(root_ + "/static/vendor/lib/added.js", "added");
  TestResponse added = Fetch("/static/vendor/lib/added.js");
  EXPECT_EQ(added.status, 200);
  EXPECT_EQ(added.body, "added");
  // The request found the new file on disk and put it in the index.
  EXPECT_EQ(files_->IndexedCount(), indexed + 1);
  // Added later, outside the tree through a link: refused like at start-up.
  std::filesystem::create_symlink(root_ + "/secret.txt", root_ + "/static/late-link");
  // The link's target exists and can be read, so the 404 comes from where it leads.
  EXPECT_EQ(Fetch("/static/late-link").status, 404);
  // An indexed file that goes is no longer served.
  std::filesystem::remove(root_ + "/static/vendor/lib/added.js");
  // This file was in the index a moment ago; the index alone must not be enough to answer for it.
  EXPECT_EQ(Fetch("/static/vendor/lib/added.js").status, 404);
  // A directory swapped for a link to the outside after indexing.
  ExpectLibSwappedForOutsideLinkRefused();
}

// Small files are held in memory once they have settled; what is answered
// follows every change, and a name that leads outside later is still refused.
TEST_F(StaticIndex, HeldFilesFollowChangesAndStayConfined) {
  // WriteFile sets old modification times, but the system's own change time of the files is still
  // that of SetUp.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // let the fixture settle
  TestResponse first = Fetch("/static/app.css");                 // read, and held from now on
  ASSERT_EQ(first.status, 200);
  TestResponse held = Fetch("/static/app.css");
  EXPECT_EQ(held.body, "plain css");
  EXPECT_EQ(held.Header("ETag"), first.Header("ETag"));
  EXPECT_EQ(held.Header("Content-Length"), "9");
  // Offsets 1 to 3 of "plain css" are "lai". The range is cut from the held bytes, for which
  // offset and length work as they do for a file.
  TestResponse part = Fetch("/static/app.css", {{"Range", "bytes=1-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "lai");
  EXPECT_EQ(part.Header("Content-Range"), "bytes 1-3/9");
  TestResponse head = Perform(router_, TestRequest{.method = "HEAD", .target = "/static/app.css"});
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Content-Length"), "9");
  // Asked twice, so that the second answer can come from memory; both must be the variant and not
  // the held plain file.
  EXPECT_EQ(Fetch("/static/app.css", {{"Accept-Encoding", "gzip"}}).body, "gzip bytes");
  EXPECT_EQ(Fetch("/static/app.css", {{"Accept-Encoding", "gzip"}}).body, "gzip bytes");
  // Rewritten in place with the same size and its old time given back.
  WriteFile(root_ + "/static/app.css", "PLAIN CSS", kMtime);
  // Both texts have 9 bytes and the modification time is the same again, so a check of size and
  // modification time alone would still answer with the old content.
  EXPECT_EQ(Fetch("/static/app.css").body, "PLAIN CSS");
  // Held, then its directory swapped for a link to the outside.
  EXPECT_EQ(Fetch("/static/vendor/lib/lib.js").body, "lib");
  // The second request comes after the file could be held, so the swap below is tried against a
  // name already in memory.
  EXPECT_EQ(Fetch("/static/vendor/lib/lib.js").body, "lib");
  ExpectLibSwappedForOutsideLinkRefused();
  // Held, then removed.
  EXPECT_EQ(Fetch("/static/old.js").body, "new js");
  // Again a second request before the change, so that removal is tested on a file that could be
  // held.
  EXPECT_EQ(Fetch("/static/old.js").body, "new js");
  std::filesystem::remove(root_ + "/static/old.js");
  EXPECT_EQ(Fetch("/static/old.js").status, 404);
}

// Static routes are inline for both GET and HEAD without being asked to. Other routes, and targets
// that match none, go to the pool unless the registration passes Runs::kInline.
TEST_F(StaticIndex, StaticRoutesRunInlineOthersOnThePool) {
  EXPECT_EQ(router_.Traits("GET", "/static/app.css").runs, Runs::kInline);
  EXPECT_EQ(router_.Traits("HEAD", "/static/app.css").runs, Runs::kInline);
  EXPECT_EQ(router_.Traits("GET", "/page").runs, Runs::kOnPool);
  EXPECT_EQ(router_.Traits("GET", "/nowhere").runs, Runs::kOnPool);
  router_.GET(
      "/cheap", [](Context& c) { c.Text(200, "cheap"); }, Runs::kInline);
  EXPECT_EQ(router_.Traits("GET", "/cheap").runs, Runs::kInline);
}

// Names match without regard to case, x-gzip counts as gzip, and unknown codings are ignored.
// "q=0.0" refuses while "q=0.001" accepts. An explicit entry beats "*" even when it comes later,
// so "*, br;q=0" leaves gzip alone.
TEST(AcceptEncoding, Parse) {
  struct Case {
    const char* header;
    bool br;
    bool gzip;
  } cases[] = {
      {"", false, false},         {"gzip", false, true},
      {"GZIP", false, true},      {"x-gzip", false, true},
      {"br", true, false},        {"gzip, deflate, br, zstd", true, true},
      {"br;q=0", false, false},   {"br;q=0.0, gzip;q=0.001", false, true},
      {"br; q=1.0", true, false}, {"*", true, true},
      {"*, br;q=0", false, true}, {"*;q=0", false, false},
      {"identity", false, false}, {" gzip ,br ", true, true},
  };
  for (const auto& c : cases) {
    AcceptedEncodings a = ParseAcceptEncoding(c.header);
    // The two flags are checked apart, and the header is printed because the rows have no trace of
    // their own.
    EXPECT_EQ(a.br, c.br) << c.header;
    EXPECT_EQ(a.gzip, c.gzip) << c.header;
  }
}

// Covers both directions, with the same second written and read back.
TEST(HttpDate, FormatAndParse) {
  EXPECT_EQ(FormatHttpDate(kMtime), kMtimeText);
  // Zero formats as a normal date here; that it means "unknown" is a rule of the file answers, not
  // of this function.
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(ParseHttpDate(kMtimeText), kMtime);
  // The zone must be the literal GMT, even where another name would mean the same time.
  EXPECT_EQ(ParseHttpDate("Tue, 14 Nov 2023 22:13:20 UTC"), std::nullopt);
  EXPECT_EQ(ParseHttpDate("Tue, 14 Nov 2023 25:13:20 GMT"), std::nullopt);
  // The form with a padded one-digit day. 4 November is ten days before the 14th, at the same time
  // of day.
  EXPECT_EQ(ParseHttpDate("Tue Nov  4 22:13:20 2023"), kMtime - 10 * 86400);
}

// The extension is matched without regard to case and taken from the last path element, so the dot
// in "dir.d/noext" does not count. Unknown and absent extensions both give
// application/octet-stream.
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
