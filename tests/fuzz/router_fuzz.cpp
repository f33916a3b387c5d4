// Request method, target, headers and body through a route table shaped like
// the server's (groups with guards, parameters, tails, a static directory with
// a symlink that leads outside it), with Context's lazy parsers on top.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz.h"
#include "http/router.h"
#include "http/testing.h"

using namespace ferrix;

namespace {

constexpr std::string_view kOutsideMarker = "OUTSIDE-STATIC-DIR-MARKER";

struct Fixture {
  std::string root;
  std::string static_dir;
  http::Router router;

  Fixture() {
    root = fuzz::TempDir("router");
    static_dir = root + "/static";
    std::filesystem::create_directories(static_dir + "/css");
    std::ofstream(static_dir + "/css/app.css") << "body{}";
    std::ofstream(root + "/secret.txt") << kOutsideMarker;
    std::filesystem::create_symlink(root + "/secret.txt", static_dir + "/leak.txt");
    std::filesystem::create_directory_symlink(root, static_dir + "/up");

    // Reads every lazily parsed part, answering with lengths only: the body
    // then holds file bytes only when a file was served.
    auto echo = [](http::Context& c) {
      size_t n = c.Param("id").size() + c.Param("filename").size() + c.Param("rest").size();
      n += c.Query("q").value_or("").size() + c.PostForm("name").value_or("").size();
      n += c.Cookie("jwt_token").value_or("").size();
      if (auto f = c.FormFile("file"); f) n += (*f)->filename.size() + (*f)->size;
      c.Text(200, std::to_string(n));
    };
    auto guard = [](http::Context& c) {
      if (c.HasHeader("X-Deny")) c.AbortWithStatus(401);
    };
    router.Use([](http::Context& c) { c.SetHeader("X-Frame-Options", "DENY"); });
    router.Static("/static", static_dir);
    router.GET("/", echo);
    router.GET("/login", echo);
    router.POST("/login", echo);
    auto authorized = router.Group("/", {guard});
    authorized.GET("/configs/:id", echo);
    authorized.POST("/configs/:id", echo);
    authorized.DELETE("/configs/:id", echo);
    authorized.GET("/configs/new", echo);
    authorized.POST("/jobs/:id/run", echo);
    authorized.GET("/job-runs/:id", echo);
    auto admin = router.Group("/admin", {guard, guard});
    admin.GET("/download-backup/:filename", echo);
    admin.HandleWithLimit("POST", "/restore-database", http::kUnlimitedBody, echo);
    auto api = router.Group("/api");
    api.POST("/login", echo);
    api.Group("/", {guard}).GET("/configs/:id", echo);
    router.GET("/files/*rest", echo);
  }
};

Fixture* fixture = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The fixture's folder first, so that the spool folder is not inside it.
  fixture = new Fixture();
  ::setenv("TMPDIR", fuzz::TempDir("router-tmp").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (fixture == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
  if (size > 16384) return 0;
  auto f = fuzz::Fields(data, size, 4);

  http::TestRequest req;
  req.method = std::string(f[0]);
  req.target = std::string(f[1]);
  std::string_view headers = f[2];
  while (!headers.empty()) {
    size_t eol = headers.find('\n');
    std::string_view line = headers.substr(0, eol);
    headers.remove_prefix(eol == std::string_view::npos ? headers.size() : eol + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  req.body = std::string(f[3]);

  http::TestResponse res = http::Perform(fixture->router, req, 4096);
  fuzz::Check(res.status >= 200 && res.status <= 599, "status out of range", req.target);
  fuzz::Check(res.body.find(kOutsideMarker) == std::string::npos, "static file outside its dir",
              req.target);

  // The resolver alone, on the decoded form a static route hands it.
  if (auto p = http::ResolveStaticPath(fixture->static_dir, f[1])) {
    std::error_code ec;
    auto real = std::filesystem::canonical(*p, ec).string();
    fuzz::Check(!ec && real.starts_with(fixture->static_dir + "/"), "static path escapes dir", *p);
  }
  return 0;
}
