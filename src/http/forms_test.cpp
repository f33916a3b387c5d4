/*
 * Tests request parsing and reply formatting for HTTP: form bodies, query strings, multipart
 * uploads, body limits, cookies and media types. A case either calls a parser directly, wraps a
 * TestRequest in a lone Context, or sends one through a Router and inspects the TestResponse.
 * Router handlers copy what they see into locals captured by reference, and the assertions read
 * those locals once Perform has returned. That order matters most for spooled uploads, whose files
 * exist only while the request is running.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "http/parse.h"
#include "http/router.h"
#include "http/testing.h"

namespace ferrix::http {
namespace {

// An empty path counts as absent. A test that expects a file to be gone must therefore also check
// that its path was set, or it would pass without any file ever having been written.
bool Exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST(Forms, UrlEncodedBodyAndQuery) {
  Router router;
  std::string seen;
  router.Handle("POST", "/f", [&](Context& c) {
    // ParseForm reports the bad escape but keeps the pairs that decoded, so a, b and c remain
    // readable after the error.
    auto st = c.ParseForm();
    // The "-" fallback separates a missing key from an empty one: c= prints nothing after the
    // equals sign, while the dropped bad key prints "-".
    seen = "a=" + c.PostForm("a").value_or("-") + " b=" + Join(c.PostFormArray("b")) +
           " c=" + c.PostForm("c").value_or("-") + " bad=" + c.PostForm("bad").value_or("-") +
           " q=" + c.PostForm("q").value_or("-") + " query=" + c.Query("q").value_or("-") +
           " err=" + (st ? "none" : st.error().message);
  });
  // The key q appears only in the query, so PostForm must miss it, and Query must return the first
  // of its two values.
  TestRequest req{.method = "POST", .target = "/f?q=from+query&q=2&e=%zz"};
  // Splitting on & has to come before decoding: %2B%26 becomes the single value "+&" instead of
  // starting a new pair. The trailing && adds only empty pairs.
  req.body = "a=1&b=x+y&b=%2B%26&c=&bad=%zz&semi;x=1&&";
  req.WithHeader("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  Perform(router, req);
  EXPECT_EQ(seen, "a=1 b=x y,+& c= bad=- q=- query=from query err=invalid URL escape \"%zz\"");

  // The path is registered for POST alone, and another method on it gets 404, not 405.
  TestResponse get = Perform(router, TestRequest{.method = "GET", .target = "/f"});
  EXPECT_EQ(get.status, 404);
}

TEST(Forms, QueryValues) {
  auto ctx = NewTestContext(TestRequest{.target = "/s?q=a+b&q=%C3%A9&e=%zz&empty=&novalue"});
  EXPECT_EQ(ctx->Query("q"), "a b");
  EXPECT_EQ(ctx->QueryArray("q"), (std::vector<std::string>{"a b", "é"}));
  // A value that fails to decode makes the key absent, whereas "empty=" and a bare "novalue" are
  // both present with an empty string.
  EXPECT_EQ(ctx->Query("e"), std::nullopt);
  EXPECT_EQ(ctx->Query("empty"), "");
  EXPECT_EQ(ctx->Query("novalue"), "");
  EXPECT_EQ(ctx->Query("missing"), std::nullopt);
  EXPECT_EQ(ctx->RawQuery(), "q=a+b&q=%C3%A9&e=%zz&empty=&novalue");
  EXPECT_EQ(ctx->Path(), "/s");
}

TEST(Forms, BodyOnlyForPostPutPatch) {
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "GET"}) {
    // The query repeats the key with another value, so falling back from the body to the query
    // would show up as "query".
    TestRequest req{.method = method, .target = "/x?a=query"};
    req.WithForm({{"a", "body"}});
    auto ctx = NewTestContext(req);
    bool parses = std::string(method) == "POST" || std::string(method) == "PUT" ||
                  std::string(method) == "PATCH";
    EXPECT_EQ(ctx->PostForm("a"), parses ? std::optional<std::string>("body") : std::nullopt)
        << method;
  }
}

TEST(Forms, MultipartInMemory) {
  MultipartBuilder mp;
  // The file content holds a line break followed by two dashes, which is how a delimiter line
  // begins. The parser must hand it back as data because the boundary itself doesn't follow.
  mp.AddField("name", "Ann \"A\"")
      .AddField("tag", "one")
      .AddField("tag", "two")
      .AddFile("upload", "../../etc/passwd", "file\r\n--not-a-boundary\r\ncontent", "text/plain");
  TestRequest req{.method = "POST", .target = "/up"};
  req.WithMultipart(mp);
  auto ctx = NewTestContext(req);
  ASSERT_TRUE(ctx->ParseForm());
  EXPECT_EQ(ctx->PostForm("name"), "Ann \"A\"");
  EXPECT_EQ(ctx->PostFormArray("tag"), (std::vector<std::string>{"one", "two"}));
  auto file = ctx->FormFile("upload");
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->filename, "passwd");  // only the base name
  EXPECT_EQ((*file)->content_type, "text/plain");
  // 4 for "file", 2 for the line break, 16 for the dashed line, 2 for the next break and 7 for
  // "content" make 31.
  EXPECT_EQ((*file)->size, 31u);
  // An empty path means the part is held in memory; a spooled part has its file's path here.
  EXPECT_TRUE((*file)->path.empty());
  EXPECT_EQ((*file)->ReadAll().value(), "file\r\n--not-a-boundary\r\ncontent");
  EXPECT_EQ(ctx->FormFile("missing").error().message, "http: no such file");

  // A form that isn't multipart gives a different error from a multipart form lacking that file.
  auto plain =
      NewTestContext(TestRequest{.method = "POST", .target = "/up"}.WithForm({{"a", "1"}}));
  EXPECT_EQ(plain->FormFile("upload").error().message,
            "request Content-Type isn't multipart/form-data");
}

TEST(Forms, MultipartBeyondMemoryIsSpooledAndRemovedWhenTheRequestEnds) {
  Router router;
  std::string body_file, part_file;
  uint64_t part_size = 0;
  bool content_ok = false;
  router.HandleWithLimit("POST", "/restore", kUnlimitedBody, [&](Context& c) {
    body_file = c.BodyFile();
    auto f = c.FormFile("database");
    if (!f) {
      c.Text(400, f.error().message);
      return;
    }
    part_file = (*f)->path;
    part_size = (*f)->size;
    // The content has to be read inside the handler, since the spool file is removed when the
    // request ends.
    auto all = (*f)->ReadAll();
    // The test for 'S' comes before back(), so an empty result stops there and back() is not
    // called on an empty string.
    content_ok = all && all->size() == part_size && (*all)[0] == 'S' && all->back() == 'E';
    c.Text(200, c.PostForm("note").value_or("-"));
  });
  // The distinct first and last bytes reveal content that was cut short or shifted even when the
  // size matches.
  std::string big(kMaxMemoryBytes + 1000, 'x');
  big.front() = 'S';
  big.back() = 'E';
  MultipartBuilder mp;
  mp.AddField("note", "hello").AddFile("database", "backup.db", big);
  TestRequest req{.method = "POST", .target = "/restore"};
  req.WithMultipart(mp);
  TestResponse r = Perform(router, std::move(req));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(part_size, big.size());
  EXPECT_TRUE(content_ok);
  EXPECT_FALSE(body_file.empty());  // the body itself was beyond 32 MiB
  EXPECT_FALSE(part_file.empty());
  EXPECT_FALSE(Exists(body_file));
  EXPECT_FALSE(Exists(part_file));
}

TEST(Forms, BodyLimits) {
  Router router;
  int ran = 0;
  router.POST("/small", [&](Context& c) {
    ++ran;
    c.Text(200, std::to_string(c.Body().size()));
  });
  router.HandleWithLimit("POST", "/tiny", 10, [&](Context& c) {
    ++ran;
    c.Status(200);
  });
  // Sends n bytes, which lets each limit be probed at its exact value and one byte above.
  auto post = [&](const char* target, size_t n) {
    TestRequest req{.method = "POST", .target = target};
    req.body.assign(n, 'a');
    return Perform(router, std::move(req));
  };
  EXPECT_EQ(post("/small", 1 << 20).body, std::to_string(1 << 20));
  TestResponse over = post("/small", (1 << 20) + 1);
  EXPECT_EQ(over.status, 413);
  // Body bytes left unread on a kept connection would be taken for the start of the next request,
  // so the refusal closes it.
  EXPECT_EQ(over.Header("Connection"), "close");
  EXPECT_EQ(post("/tiny", 10).status, 200);
  EXPECT_EQ(post("/tiny", 11).status, 413);
  // Four requests but two runs: an oversized body is refused before the handler starts, even for
  // /tiny, whose handler never looks at the body.
  EXPECT_EQ(ran, 2);
}

TEST(Multipart, ParserCases) {
  auto parse = [](std::string body, std::string boundary = "B", MultipartLimits limits = {}) {
    size_t pos = 0;
    // Once pos reaches the end of body, k is 0, and a zero-length read is how the parser learns
    // that the input is over.
    ReadFunc read = [&](char* buf, size_t n) -> base::Result<size_t> {
      // one byte at a time: every split of the input must give the same result
      size_t k = std::min<size_t>({n, body.size() - pos, 1});
      std::memcpy(buf, body.data() + pos, k);
      pos += k;
      return k;
    };
    return ParseMultipart(read, boundary, limits);
  };
  {
    // Text before the first delimiter and after the last is skipped, blanks after a delimiter are
    // allowed, and a part without a name is dropped. "--Bx" only begins like a delimiter, so it
    // stays in the value of b, while the line break just before a real delimiter does not.
    auto f = parse(
        "preamble\r\n--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--B  \r\n"
        "Content-Disposition: form-data\r\n\r\nno name\r\n--B\r\n"
        "Content-Disposition: form-data; name=\"b\"\r\n\r\n\r\n--Bx\r\n--B--\r\nepilogue");
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(f->values, (Pairs{{"a", "1"}, {"b", "\r\n--Bx"}}));
  }
  {
    // Bare line feeds and an unquoted name are accepted too.
    auto f = parse("--B\nContent-Disposition: form-data; name=a\n\nlf only\n--B--\n");
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(f->values, (Pairs{{"a", "lf only"}}));
  }
  // Input that ends inside a part is an unexpected EOF; input that ends before any part has begun
  // is reported by NextPart instead.
  EXPECT_EQ(parse("--B\r\nContent-Disposition: form-data; name=a\r\n\r\ncut").error().message,
            "unexpected EOF");
  EXPECT_EQ(parse("").error().message, "multipart: NextPart: EOF");
  EXPECT_EQ(parse("x", "").error().message, "no multipart boundary param in Content-Type");
  EXPECT_EQ(parse("--B\r\nbad header line\r\n\r\n--B--").error().message,
            "multipart: NextPart: malformed MIME header line: bad header line");
  // Five parts share one name, so the limit of four must count parts and not distinct names.
  std::string many;
  for (int i = 0; i < 5; ++i) many += "--B\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n";
  EXPECT_EQ(parse(many + "--B--", "B", MultipartLimits{.max_parts = 4}).error().message,
            "multipart: message too large");
  EXPECT_EQ(parse("--B\r\nContent-Disposition: form-data; name=a\r\n\r\n0123456789\r\n--B--", "B",
                  MultipartLimits{.max_value_bytes = 5})
                .error()
                .message,
            "multipart: message too large");
  // a file part over the memory budget goes to disk
  auto f = parse(
      "--B\r\nContent-Disposition: form-data; name=f; filename=\"a.bin\"\r\n\r\n"
      "0123456789\r\n--B--",
      "B", MultipartLimits{.max_memory = 4});
  ASSERT_TRUE(f);
  ASSERT_EQ(f->files.size(), 1u);
  EXPECT_FALSE(f->files[0].second.path.empty());
  EXPECT_EQ(f->files[0].second.ReadAll().value(), "0123456789");
  // The path is copied first so that the check below doesn't depend on what RemoveFiles leaves in
  // the entry.
  std::string path = f->files[0].second.path;
  f->RemoveFiles();
  EXPECT_FALSE(Exists(path));
}

TEST(Forms, SaveToWritesWholeFileOrNothing) {
  std::string dir = ::testing::TempDir() + "/saveto";
  std::filesystem::create_directories(dir);
  UploadedFile mem{.filename = "a", .size = 3, .data = "abc"};
  ASSERT_TRUE(mem.SaveTo(dir + "/out.db"));
  // With only a path set, ReadAll takes the content from disk, which makes it a check on what
  // SaveTo wrote.
  EXPECT_EQ(UploadedFile{.path = dir + "/out.db"}.ReadAll().value(), "abc");
  EXPECT_FALSE(mem.SaveTo(dir + "/missing/out.db"));
  // The rename onto a directory fails: the temporary file must not stay behind.
  std::filesystem::create_directories(dir + "/adir");
  auto bad = mem.SaveTo(dir + "/adir");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("adir"), std::string::npos);
  // The two entries are out.db and adir; a leftover temporary file would make three.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2);
  std::filesystem::remove_all(dir);
}

TEST(Cookies, ParseLikeGo) {
  // An invalid pair is dropped alone and its neighbours survive. That covers a space in the name,
  // an empty name, and a stray quote, backslash or control byte in the value. Enclosing quotes are
  // removed, inner spaces and commas are kept, and a name without an equals sign gets an empty
  // value.
  struct Case {
    const char* header;
    Pairs want;
  } cases[] = {
      {"a=1; b=2", {{"a", "1"}, {"b", "2"}}},
      {"  a=1;;  b=\"quoted\" ;", {{"a", "1"}, {"b", "quoted"}}},
      {"bad name=1; ok=2", {{"ok", "2"}}},
      {"q=va\"l; r=back\\slash; s=ok", {{"s", "ok"}}},
      {"empty=; flag", {{"empty", ""}, {"flag", ""}}},
      {"sp=a b; co=x,y", {{"sp", "a b"}, {"co", "x,y"}}},
      {"=novalue; del=\x7f", {}},
      {"jwt_token=eyJ.a-b_c.d", {{"jwt_token", "eyJ.a-b_c.d"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCookieHeader(c.header), c.want) << c.header;

  TestRequest req;
  // The two header lines differ in case and each holds one of the cookies looked up, so lookup
  // must ignore case and search both lines.
  req.WithHeader("Cookie", "a=1; theme=dark").WithHeader("cookie", "jwt_token=t");
  auto ctx = NewTestContext(req);
  EXPECT_EQ(ctx->Cookie("theme"), "dark");
  EXPECT_EQ(ctx->Cookie("jwt_token"), "t");
  EXPECT_EQ(ctx->Cookie("none"), std::nullopt);
}

TEST(Cookies, SetCookieAttributes) {
  // A negative max_age is written as Max-Age=0, which expires the cookie at once, and leaving it
  // out writes no attribute. Path defaults to "/" and disappears when set empty. A leading dot is
  // cut from the domain, and an invalid domain is omitted. Semicolons and line breaks are stripped
  // from values because they would start a new attribute or header. A bad name yields an empty
  // string.
  struct Case {
    CookieOptions cookie;
    const char* want;
  } cases[] = {
      {{.name = "jwt_token", .value = "a.b.c", .max_age = 86400, .http_only = true},
       "jwt_token=a.b.c; Path=/; Max-Age=86400; HttpOnly"},
      {{.name = "jwt_token", .value = "", .max_age = -1, .http_only = true},
       "jwt_token=; Path=/; Max-Age=0; HttpOnly"},
      {{.name = "theme", .value = "dark", .max_age = 31536000},
       "theme=dark; Path=/; Max-Age=31536000"},
      {{.name = "s",
        .value = "v",
        .path = "",
        .domain = ".example.com",
        .secure = true,
        .http_only = true,
        .same_site = "Lax"},
       "s=v; Domain=example.com; HttpOnly; Secure; SameSite=Lax"},
      {{.name = "q", .value = "a b", .same_site = "Strict"}, "q=\"a b\"; Path=/; SameSite=Strict"},
      {{.name = "x", .value = "a;b\"c\\d\r\n", .domain = "bad domain"}, "x=abcd; Path=/"},
      {{.name = "bad name", .value = "v"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSetCookie(c.cookie), c.want);

  Router router;
  router.GET("/c", [](Context& c) {
    c.SetCookie({.name = "theme", .value = "light", .max_age = 60});
    // This call adds no header at all, so three calls leave two Set-Cookie lines, in call order.
    c.SetCookie({.name = "bad name", .value = "v"});
    c.SetCookie({.name = "jwt_token", .value = "", .max_age = -1, .http_only = true});
    c.Status(200);
  });
  TestResponse r = Get(router, "/c");
  EXPECT_EQ(r.HeaderValues("Set-Cookie"),
            (std::vector<std::string>{"theme=light; Path=/; Max-Age=60",
                                      "jwt_token=; Path=/; Max-Age=0; HttpOnly"}));
  EXPECT_EQ(r.SetCookieValue("theme"), "light");
  // over TLS (or behind a proxy that terminates it) every cookie is Secure
  TestResponse secure = Perform(router, TestRequest{.target = "/c", .secure = true});
  EXPECT_EQ(secure.HeaderValues("Set-Cookie"),
            (std::vector<std::string>{"theme=light; Path=/; Max-Age=60; Secure",
                                      "jwt_token=; Path=/; Max-Age=0; HttpOnly; Secure"}));
}

TEST(MediaType, ParseLikeGo) {
  // The type is lowercased, an escaped quote inside a quoted parameter is unescaped, and a
  // trailing semicolon is tolerated.
  auto mt = ParseMediaType("Multipart/Form-Data; boundary=\"a b\\\"c\"; charset=utf-8;");
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->type, "multipart/form-data");
  EXPECT_EQ(mt->Param("boundary"), "a b\"c");
  EXPECT_EQ(mt->Param("charset"), "utf-8");
  EXPECT_EQ(ParseMediaType("").error().message, "mime: no media type");
  EXPECT_EQ(ParseMediaType("text/").error().message, "mime: expected token after slash");
  EXPECT_EQ(ParseMediaType("text/plain; x").error().message, "mime: invalid media parameter");
  // Parameter names are compared without regard to case, so x and X clash.
  EXPECT_EQ(ParseMediaType("a/b; x=1; X=2").error().message, "mime: duplicate parameter name");
}

}  // namespace
}  // namespace ferrix::http
