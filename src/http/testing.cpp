/*
 * Builds HTTP requests in memory, passes them through a Router and copies the answer into a plain
 * struct that tests can inspect. Perform and NewTestContext both start with ToRequestData, which
 * turns the test's request into the form a Context takes. Perform then applies the body limit,
 * dispatches and ends in ResponseOf; after NewTestContext the caller runs its own handler and
 * calls ResponseOf itself. The With and Add builders return their own object, so calls can be
 * chained.
 */
#include "http/testing.h"

#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "base/json.h"
#include "http/parse.h"
#include "http/proxies.h"
#include "http/util.h"

namespace ferrix::http {
namespace {

// Puts a backslash before quotes and backslashes, so that a name holding a quote does not end the
// quoted parameter early: a"b becomes a\"b.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool HasHeaderIn(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return true;
  }
  return false;
}

}  // namespace

MultipartBuilder::MultipartBuilder(std::string boundary) : boundary_(std::move(boundary)) {}

// A part starts with its delimiter line and ends with CRLF, so parts can simply be joined. The
// value is copied unescaped and must not contain the boundary.
MultipartBuilder& MultipartBuilder::AddField(std::string_view name, std::string_view value) {
  parts_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + EscapeQuotes(name) +
            "\"\r\n\r\n";
  parts_.append(value);
  parts_ += "\r\n";
  return *this;
}

MultipartBuilder& MultipartBuilder::AddFile(std::string_view name, std::string_view filename,
                                            std::string_view content,
                                            std::string_view content_type) {
  parts_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + EscapeQuotes(name) +
            "\"; filename=\"" + EscapeQuotes(filename) +
            "\"\r\nContent-Type: " + std::string(content_type) + "\r\n\r\n";
  parts_.append(content);
  parts_ += "\r\n";
  return *this;
}

std::string MultipartBuilder::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

// Leaves parts_ as it is, so more parts may be added later and the body taken again.
std::string MultipartBuilder::Body() const { return parts_ + "--" + boundary_ + "--\r\n"; }

TestRequest& TestRequest::WithHeader(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

TestRequest& TestRequest::WithCookie(std::string_view name, std::string_view value) {
  std::string pair = std::string(name) + "=" + std::string(value);
  // Later cookies join the first Cookie header whatever its case: a=1 and then b=2 give "a=1;
  // b=2".
  for (auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, "Cookie")) {
      v += "; " + pair;
      return *this;
    }
  }
  headers.emplace_back("Cookie", std::move(pair));
  return *this;
}

TestRequest& TestRequest::WithForm(const FormFields& fields) {
  body = EncodeForm(fields);
  // WithHeader appends and does not replace, so a Content-Type the test added earlier stays in
  // front of this one.
  return WithHeader("Content-Type", "application/x-www-form-urlencoded");
}

TestRequest& TestRequest::WithMultipart(const MultipartBuilder& mp) {
  body = mp.Body();
  return WithHeader("Content-Type", mp.ContentType());
}

TestRequest& TestRequest::WithJson(const nlohmann::json& value) {
  body = base::WriteJson(value);
  return WithHeader("Content-Type", "application/json");
}

std::string TestResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

std::vector<std::string> TestResponse::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) out.push_back(v);
  }
  return out;
}

bool TestResponse::HasHeader(std::string_view name) const { return HasHeaderIn(headers, name); }

std::optional<std::string> TestResponse::SetCookieLine(std::string_view name) const {
  // The "=" is part of the comparison, so looking for sid does not match sid2=x. Unlike header
  // names, cookie names are compared with case.
  const std::string prefix = std::string(name) + "=";
  for (const auto& line : HeaderValues("Set-Cookie")) {
    if (line.compare(0, prefix.size(), prefix) == 0) return line;
  }
  return std::nullopt;
}

std::optional<std::string> TestResponse::SetCookieValue(std::string_view name) const {
  auto line = SetCookieLine(name);
  if (!line) return std::nullopt;
  // For sid in "sid=abc; Path=/" this takes 7 - 3 - 1 = 3 characters from position 4, "abc".
  // Without a semicolon find gives npos, the length stays huge and substr stops at the end of the
  // line.
  std::string value = line->substr(name.size() + 1, line->find(';') - name.size() - 1);
  // A value that is one single quote character is not a quoted pair and stays.
  if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

nlohmann::json TestResponse::Json() const { return nlohmann::json::parse(body); }

std::string EncodeForm(const FormFields& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // An entry adds at least "=", so out is empty only before the first one, even when its key and
    // value are both empty.
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

namespace {

RequestData ToRequestData(TestRequest request) {
  RequestData d;
  d.method = std::move(request.method);
  d.target = std::move(request.target);
  d.version = request.version;
  d.headers = std::move(request.headers);
  d.peer_ip = std::move(request.peer_ip);
  d.peer_port = "40000";
  auto proxies = TrustedProxies::Parse(request.trusted_proxies);
  // A malformed proxy list is a mistake in the test itself, so it throws and does not become a 400
  // answer.
  if (!proxies) throw std::invalid_argument(proxies.error().message);
  // Reads the address and headers from d, because those of request have been moved away by now.
  d.client_ip = proxies->ClientAddress(d.peer_ip, d.headers);
  d.secure = request.secure;
  d.body_size = request.body.size();
  // A Content-Length given by the test is kept, even one that differs from the body.
  if (!request.body.empty() && !HasHeaderIn(d.headers, "Content-Length")) {
    d.headers.emplace_back("Content-Length", std::to_string(request.body.size()));
  }
  d.body = std::move(request.body);
  return d;
}

TestResponse BadRequest() {
  TestResponse r;
  r.status = 400;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}};
  r.body = "400 Bad Request";
  return r;
}

}  // namespace

TestResponse ResponseOf(Context& ctx) {
  // Must come before the copies below, so that they see the final headers and omit_body.
  PrepareAnswer(ctx.Response(), ctx.Method());
  ResponseData& res = ctx.Response();
  TestResponse out;
  out.status = res.status;
  out.headers = res.headers;
  if (!res.omit_body) {
    if (res.file) {
      std::string data(res.file_length, '\0');
      size_t done = 0;
      // pread may return fewer bytes than asked, so it goes on from done. End of file or an error
      // stops it, and the body is cut to what was read: 4 bytes of an expected 10 give a 4-byte
      // body.
      while (done < data.size()) {
        ssize_t n = ::pread(res.file.fd(), data.data() + done, data.size() - done,
                            static_cast<off_t>(res.file_offset + done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      data.resize(done);
      out.body = std::move(data);
    } else if (res.file_bytes) {
      out.body = res.file_bytes->substr(res.file_offset, res.file_length);
    } else {
      out.body = res.body;
    }
  }
  ctx.RunFinishHooks();
  // Copied after the finish hooks, so errors recorded by a hook are included.
  out.errors = ctx.Errors();
  return out;
}

// Applies no body limit and spools nothing. A bad target throws here, while Perform answers it
// with 400.
std::unique_ptr<Context> NewTestContext(TestRequest request) {
  auto ctx = Context::Create(ToRequestData(std::move(request)));
  if (!ctx) throw std::invalid_argument("bad test request target: " + ctx.error().message);
  return std::move(*ctx);
}

TestResponse Perform(const Router& router, TestRequest request, uint64_t default_body_limit) {
  RequestData d = ToRequestData(std::move(request));
  // Parsed here because the limit lookup needs the path before a Context exists.
  auto target = ParseTarget(d.target);
  if (!target) return BadRequest();
  const uint64_t limit =
      router.BodyLimit(d.method, target->path, d.headers).value_or(default_body_limit);
  // A body of exactly the limit passes. A larger one is dropped but the request is still
  // dispatched with the flag set; body_size keeps the original length.
  if (d.body.size() > limit) {
    d.body_too_large = true;
    d.body.clear();
  } else if (d.body.size() > kMaxMemoryBytes) {
    auto tmp = CreateTempFile("ferrix-body-");
    if (!tmp) throw std::runtime_error(tmp.error().message);
    // The result is checked only after the descriptor is closed, so a failed write does not leak
    // it.
    auto st = WriteAllFd(tmp->first, d.body);
    ::close(tmp->first);
    d.body_file = tmp->second;
    d.body.clear();
    if (!st) throw std::runtime_error(st.error().message);
  }
  auto created = Context::Create(std::move(d));
  if (!created) return BadRequest();
  Context& ctx = **created;
  try {
    router.Dispatch(ctx);
  } catch (const std::exception& e) {
    // Discards whatever the handler had begun to answer; the exception's text ends up in the
    // errors of the TestResponse.
    ctx.ResetAnswer(500);
    ctx.RecordError(e.what());
  }
  ctx.ReleaseTemporaryFiles();
  return ResponseOf(ctx);
}

TestResponse Get(const Router& router, std::string target, HeaderList headers) {
  TestRequest r;
  r.target = std::move(target);
  r.headers = std::move(headers);
  return Perform(router, std::move(r));
}

TestResponse PostForm(const Router& router, std::string target, const FormFields& fields,
                      HeaderList headers) {
  TestRequest r;
  r.method = "POST";
  r.target = std::move(target);
  r.headers = std::move(headers);
  // Has to follow the assignment of headers, which would otherwise wipe out the Content-Type set
  // here.
  r.WithForm(fields);
  return Perform(router, std::move(r));
}

}  // namespace ferrix::http
