#pragma once

// In-process requests against a Router, without sockets, for tests of
// handlers, guards and route tables.
//
//   TestResponse r = Perform(router, TestRequest{.method = "POST", .target = "/login"}
//                                        .WithForm({{"email", "a@b.c"}}));
//   EXPECT_EQ(r.status, 302);
//   EXPECT_EQ(r.Header("Location"), "/dashboard");

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/context.h"
#include "http/router.h"

namespace ferrix::http {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// A multipart/form-data body.
class MultipartBuilder {
 public:
  explicit MultipartBuilder(std::string boundary = "ferrixTestBoundary7MA4YWxk");
  MultipartBuilder& AddField(std::string_view name, std::string_view value);
  MultipartBuilder& AddFile(std::string_view name, std::string_view filename,
                            std::string_view content,
                            std::string_view content_type = "application/octet-stream");
  std::string ContentType() const;  // "multipart/form-data; boundary=..."
  std::string Body() const;         // with the closing delimiter

 private:
  std::string boundary_;
  std::string parts_;
};

struct TestRequest {
  std::string method = "GET";
  std::string target = "/";
  HeaderList headers = {};
  std::string body = {};
  std::string peer_ip = "192.0.2.10";
  int version = 11;
  // Peers whose forwarding headers are believed, as in the server's options.
  std::vector<std::string> trusted_proxies = {};
  bool secure = false;  // as if it came over TLS

  TestRequest& WithHeader(std::string name, std::string value);
  // Adds name=value to the Cookie header.
  TestRequest& WithCookie(std::string_view name, std::string_view value);
  // URL-encoded body with its Content-Type.
  TestRequest& WithForm(const FormFields& fields);
  TestRequest& WithMultipart(const MultipartBuilder& body);
  TestRequest& WithJson(const nlohmann::json& body);
};

struct TestResponse {
  int status = 0;
  HeaderList headers = {};
  std::string body = {};                 // file answers are read into it
  std::vector<std::string> errors = {};  // recorded with Context::RecordError

  std::string Header(std::string_view name) const;  // first value, "" when absent
  std::vector<std::string> HeaderValues(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The whole Set-Cookie line for that cookie name, if one was set.
  std::optional<std::string> SetCookieLine(std::string_view name) const;
  // Just its value.
  std::optional<std::string> SetCookieValue(std::string_view name) const;
  nlohmann::json Json() const;  // parses the body; throws on bad JSON
};

// Runs the request through router.Dispatch as the server would: the body limit
// of the route (else default_body_limit) gives 413, bodies beyond 32 MiB are
// spooled, a bad target gives 400; finish hooks run, temporary files go.
TestResponse Perform(const Router& router, TestRequest request,
                     uint64_t default_body_limit = 1 << 20);
TestResponse Get(const Router& router, std::string target, HeaderList headers = {});
TestResponse PostForm(const Router& router, std::string target, const FormFields& fields,
                      HeaderList headers = {});

// "a=1&b=x+y" with Go's query escaping.
std::string EncodeForm(const FormFields& fields);

// A bare Context for calling one handler or guard directly (Next() runs nothing).
std::unique_ptr<Context> NewTestContext(TestRequest request);
// Reads the answer left in ctx (runs its finish hooks once).
TestResponse ResponseOf(Context& ctx);

}  // namespace ferrix::http
