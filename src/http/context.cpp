/*
 * Carries one HTTP request through a chain of handlers and collects the answer they build.
 * Context::Create splits the request target, SetChain and Next run the handlers, and the answer
 * helpers fill res_; PrepareAnswer fits a ResponseData to its status and method. Query, form and
 * cookies are parsed on first use and cached, so even const getters may write members. The first
 * helper to set a status wins until ResetAnswer replaces it. Request bodies and uploads kept on
 * disk belong to the Context, which unlinks them on destruction at the latest.
 */
#include "http/context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "http/parse.h"
#include "http/util.h"

namespace ferrix::http {
namespace {

// Far above a real chain length, yet half the integer range, so the increments Next still makes
// after an abort can neither bring index_ back into the chain nor overflow it.
constexpr int64_t kAbortIndex = INT64_MAX / 2;
// 10 MiB, that is 10485760 bytes.
constexpr uint64_t kMaxUrlEncodedBody = 10 << 20;

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Accepts printable ASCII without separators. The range test comes first for a reason too: strchr
// would match a NUL against the end of its own string.
bool IsHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

// Header values never carry line breaks or NULs into the answer.
std::string CleanHeaderValue(std::string value) {
  for (char& c : value) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return value;
}

bool IsFormMethod(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// True when a colon follows a valid scheme before any other character. "mailto:x" has one; "a/b:c"
// has none because the slash ends the scan, and "1a:b" has none because a scheme can't start with
// a digit.
bool HasScheme(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return false;
      continue;
    }
    return c == ':' && i > 0;
  }
  return false;
}

}  // namespace

// ---- FileHandle

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- UploadedFile

base::Result<std::string> UploadedFile::ReadAll() const {
  // An empty path means the content is held in memory in data; otherwise it lies in the file at
  // path.
  if (path.empty()) return data;
  return ReadWholeFile(path);
}

// Writes to a temporary file beside dest and renames it over dest at the end, so readers of dest
// see the old or the complete new content, never a partial one. For "a/b.txt" the pattern is
// "a/.b.txt.tmp-XXXXXX"; sharing the directory keeps the rename within one filesystem.
base::Status UploadedFile::SaveTo(const std::string& dest) const {
  std::filesystem::path target(dest);
  std::string tmp_pattern =
      (target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path()) /
      ("." + target.filename().string() + ".tmp-XXXXXX");
  int out = ::mkostemp(tmp_pattern.data(), O_CLOEXEC);
  if (out < 0) return base::Err("open {}: {}", dest, std::strerror(errno));
  // For failures while out is still open: closes it and removes the temporary file, leaving dest
  // untouched.
  auto fail = [&](std::string text) -> base::Status {
    ::close(out);
    ::unlink(tmp_pattern.c_str());
    return base::Err("{}", text);
  };
  if (path.empty()) {
    if (auto st = WriteAllFd(out, data, dest); !st) return fail(st.error().message);
  } else {
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(fmt::format("open {}: {}", path, std::strerror(errno)));
    char buf[64 << 10];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first because close may overwrite errno.
        int err = errno;
        ::close(in);
        return fail(fmt::format("read {}: {}", path, std::strerror(err)));
      }
      if (n == 0) break;
      if (auto st = WriteAllFd(out, std::string_view(buf, static_cast<size_t>(n)), dest); !st) {
        ::close(in);
        return fail(st.error().message);
      }
    }
    ::close(in);
  }
  if (::fchmod(out, 0600) != 0 || ::close(out) != 0) {
    int err = errno;
    ::unlink(tmp_pattern.c_str());
    return base::Err("write {}: {}", dest, std::strerror(err));
  }
  if (::rename(tmp_pattern.c_str(), dest.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp_pattern.c_str());
    return base::Err("rename {}: {}", dest, std::strerror(err));
  }
  return {};
}

// ---- targets

base::Result<ParsedTarget> ParseTarget(std::string_view target) {
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return base::Err("net/url: invalid control character in URL");
  }
  std::string_view rest = target;
  if (rest.empty()) return base::Err("invalid request target");
  if (rest[0] != '/') {
    // absolute form: scheme://authority/path
    size_t colon = rest.find("://");
    // Without "://" the scheme becomes empty and is refused on the next line, so colon + 3 is
    // computed only from a real position.
    std::string scheme = ToLower(rest.substr(0, colon == std::string_view::npos ? 0 : colon));
    if (scheme != "http" && scheme != "https") return base::Err("invalid request target");
    rest.remove_prefix(colon + 3);
    size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  ParsedTarget t;
  size_t q = rest.find('?');
  t.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) t.raw_query = std::string(rest.substr(q + 1));
  if (t.path.empty()) t.path = "/";
  if (t.path[0] != '/') return base::Err("invalid request target");
  // Each "%" in the path needs two hex digits after it, so "/a%4" is refused. The query isn't
  // checked here.
  for (size_t i = 0; i < t.path.size(); ++i) {
    if (t.path[i] != '%') continue;
    if (i + 2 >= t.path.size() || !IsHex(t.path[i + 1]) || !IsHex(t.path[i + 2])) {
      return base::Err("invalid URL escape \"{}\"", t.path.substr(i, 3));
    }
  }
  return t;
}

// ---- Context

base::Result<std::unique_ptr<Context>> Context::Create(RequestData request) {
  auto target = ParseTarget(request.target);
  if (!target) {
    // No Context will exist to own the body file, so it has to be unlinked here.
    if (!request.body_file.empty()) ::unlink(request.body_file.c_str());
    return base::Err(target.error());
  }
  return std::unique_ptr<Context>(new Context(std::move(request), std::move(*target)));
}

Context::Context(RequestData request, ParsedTarget target)
    : req_(std::move(request)),
      target_(std::move(target)),
      start_(std::chrono::steady_clock::now()) {}

Context::~Context() { ReleaseTemporaryFiles(); }

// First match wins, ignoring case. A missing header and an empty one both give ""; HasHeader tells
// them apart.
std::string Context::Header(std::string_view name) const {
  for (const auto& [k, v] : req_.headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

bool Context::HasHeader(std::string_view name) const {
  return std::any_of(req_.headers.begin(), req_.headers.end(),
                     [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

const std::string& Context::ClientIP() const {
  return req_.client_ip.empty() ? req_.peer_ip : req_.client_ip;
}

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return "";
}

void Context::EnsureQuery() const {
  if (query_parsed_) return;
  // Set before parsing, so the target's query is parsed once.
  query_parsed_ = true;
  query_ = ParseQuery(target_.raw_query);
}

std::optional<std::string> Context::Query(std::string_view key) const {
  EnsureQuery();
  for (const auto& [k, v] : query_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Context::QueryArray(std::string_view key) const {
  EnsureQuery();
  std::vector<std::string> out;
  for (const auto& [k, v] : query_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

// Parses the body at most once and remembers the outcome, so a failure is reported again on later
// calls without another attempt. Methods other than POST, PUT and PATCH, and other content types,
// leave the form empty without an error. It needs the body file, so it must first run before
// ReleaseTemporaryFiles.
const base::Status& Context::EnsureForm() const {
  if (form_parsed_) return form_status_;
  form_parsed_ = true;
  if (!IsFormMethod(req_.method)) return form_status_;
  std::string ct = Header("Content-Type");
  if (ct.empty()) ct = "application/octet-stream";
  auto mt = ParseMediaType(ct);
  if (!mt) {
    form_status_ = base::Err(mt.error());
    return form_status_;
  }
  if (mt->type == "application/x-www-form-urlencoded") {
    // A body spooled to disk is refused whatever its size; the limit applies to one in memory.
    if (!req_.body_file.empty() || req_.body.size() > kMaxUrlEncodedBody) {
      form_status_ = base::Err("http: POST too large");
      return form_status_;
    }
    std::string err;
    post_form_ = ParseQuery(req_.body, &err);
    // The pairs in post_form_ stay available even when an error is recorded.
    if (!err.empty()) form_status_ = base::Err("{}", err);
  } else if (mt->type == "multipart/form-data") {
    ReadFunc read;
    size_t pos = 0;
    int fd = -1;
    if (req_.body_file.empty()) {
      // Hands out the in-memory body piece by piece; at the end k is 0, just as read reports end
      // of file. It refers to the local pos, so it must not outlive this call.
      read = [&](char* buf, size_t n) -> base::Result<size_t> {
        size_t k = std::min(n, req_.body.size() - pos);
        std::memcpy(buf, req_.body.data() + pos, k);
        pos += k;
        return k;
      };
    } else {
      fd = ::open(req_.body_file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        form_status_ = base::Err("open {}: {}", req_.body_file, std::strerror(errno));
        return form_status_;
      }
      read = [fd](char* buf, size_t n) -> base::Result<size_t> {
        for (;;) {
          ssize_t k = ::read(fd, buf, n);
          if (k >= 0) return static_cast<size_t>(k);
          if (errno != EINTR) return base::Err("read: {}", std::strerror(errno));
        }
      };
    }
    auto form = ParseMultipart(read, mt->Param("boundary"));
    if (fd >= 0) ::close(fd);
    if (!form) {
      form_status_ = base::Err(form.error());
    } else {
      post_form_ = std::move(form->values);
      files_ = std::move(form->files);
    }
  }
  return form_status_;
}

base::Status Context::ParseForm() { return EnsureForm(); }

// Ignores the parse status, so nullopt can mean a missing key or a failed parse; ParseForm tells
// which.
std::optional<std::string> Context::PostForm(std::string_view key) const {
  EnsureForm();
  for (const auto& [k, v] : post_form_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Context::PostFormArray(std::string_view key) const {
  EnsureForm();
  std::vector<std::string> out;
  for (const auto& [k, v] : post_form_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

// The content type is tested before the parse status, so a body of another type gets its own
// message. The pointer refers into files_ and is valid only while this Context lives.
base::Result<const UploadedFile*> Context::FormFile(std::string_view key) {
  const base::Status& st = EnsureForm();
  auto mt = ParseMediaType(Header("Content-Type"));
  if (!mt || mt->type != "multipart/form-data") {
    return base::Err("request Content-Type isn't multipart/form-data");
  }
  if (!st) return base::Err(st.error());
  for (const auto& [k, f] : files_) {
    if (k == key) return &f;
  }
  return base::Err("http: no such file");
}

void Context::EnsureCookies() const {
  if (cookies_parsed_) return;
  cookies_parsed_ = true;
  for (const auto& [k, v] : req_.headers) {
    if (!EqualsIgnoreCase(k, "Cookie")) continue;
    // Several Cookie headers are joined in order, and Cookie returns the first match among them.
    for (auto& c : ParseCookieHeader(v)) cookies_.push_back(std::move(c));
  }
}

std::optional<std::string> Context::Cookie(std::string_view name) const {
  EnsureCookies();
  for (const auto& [k, v] : cookies_) {
    if (k == name) return v;
  }
  return std::nullopt;
}

void Context::Set(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }

const std::any* Context::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

// Stores pointers only: the handlers must outlive the run. Starting at -1 lets the first Next
// reach handler 0.
void Context::SetChain(std::vector<const HandlerFunc*> chain) {
  chain_ = std::move(chain);
  index_ = -1;
}

// A handler may call Next to run the rest of the chain and then continue its own work; if it
// doesn't, the loop moves on by itself. With two handlers where the first calls Next, the inner
// call runs handler 1 and leaves index_ at 2, the outer loop raises it to 3 and stops, so neither
// runs twice.
void Context::Next() {
  ++index_;
  while (index_ < static_cast<int64_t>(chain_.size())) {
    (*chain_[static_cast<size_t>(index_)])(*this);
    ++index_;
  }
}

// Stops handlers that haven't started; the current one runs on until it returns.
void Context::Abort() { index_ = kAbortIndex; }

void Context::Defer() {
  if (!may_defer_) throw std::logic_error("Defer outside a deferrable attempt");
  deferred_ = true;
  Abort();
}
// Compares with >= because Next increments index_ past kAbortIndex once the aborting handler
// returns.
bool Context::IsAborted() const { return index_ >= kAbortIndex; }

void Context::SetParams(std::vector<std::pair<std::string, std::string>> params) {
  params_ = std::move(params);
}

// ---- answers

void Context::SetHeader(std::string_view name, std::string value) {
  // An invalid name is dropped silently, and headers already set stay as they are.
  if (!IsHeaderName(name)) return;
  DelHeader(name);
  res_.headers.emplace_back(std::string(name), CleanHeaderValue(std::move(value)));
}

// Keeps existing headers of the same name, which Set-Cookie needs to send several cookies.
void Context::AddHeader(std::string_view name, std::string value) {
  if (!IsHeaderName(name)) return;
  res_.headers.emplace_back(std::string(name), CleanHeaderValue(std::move(value)));
}

void Context::DelHeader(std::string_view name) {
  std::erase_if(res_.headers, [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

std::string Context::ResponseHeader(std::string_view name) const {
  for (const auto& [k, v] : res_.headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

// On a secure request the cookie is marked secure even if the caller didn't ask for it; the change
// is made on a copy.
void Context::SetCookie(const CookieOptions& cookie) {
  std::string line;
  if (IsSecure() && !cookie.secure) {
    CookieOptions secured = cookie;
    secured.secure = true;
    line = FormatSetCookie(secured);
  } else {
    line = FormatSetCookie(cookie);
  }
  if (!line.empty()) AddHeader("Set-Cookie", std::move(line));
}

// Later calls change neither the status nor an existing Content-Type, while bodies are appended.
// Text(200, "a") followed by Json(500, obj) thus stays a 200 in text/plain, with the JSON after
// "a".
void Context::BeginAnswer(int code, std::string_view content_type) {
  if (!written_) {
    res_.status = code;
    written_ = true;
  }
  if (!content_type.empty() && ResponseHeader("Content-Type").empty()) {
    SetHeader("Content-Type", std::string(content_type));
  }
}

void Context::Status(int code) { BeginAnswer(code, {}); }

void Context::Html(int code, std::string body) {
  BeginAnswer(code, "text/html; charset=utf-8");
  AppendBody(std::move(body));
}

void Context::Text(int code, std::string body) {
  BeginAnswer(code, "text/plain; charset=utf-8");
  AppendBody(std::move(body));
}

void Context::Json(int code, const nlohmann::json& obj) { JsonText(code, base::WriteJson(obj)); }

void Context::JsonText(int code, std::string already_encoded) {
  BeginAnswer(code, "application/json; charset=utf-8");
  AppendBody(std::move(already_encoded));
}

void Context::Data(int code, const std::string& content_type, std::string body) {
  BeginAnswer(code, content_type);
  AppendBody(std::move(body));
}

void Context::AppendBody(std::string text) {
  if (res_.body.empty()) {
    res_.body = std::move(text);
  } else {
    res_.body += text;
  }
}

void Context::AbortWithStatus(int code) {
  Status(code);
  Abort();
}

void Context::Redirect(int code, std::string url) {
  if ((code < 300 || code > 308) && code != 201) {
    throw std::invalid_argument(fmt::format("Cannot redirect with status code {}", code));
  }
  bool parses =
      std::none_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  // Absolute and "//host" URLs, and those with control characters, skip path resolution. Otherwise
  // the URL is resolved against the current path: "c?x=1" on "/a/b" becomes "/a/c?x=1".
  if (parses && !HasScheme(url) && url.substr(0, 2) != "//") {
    std::string old_path = Path().empty() ? "/" : Path();
    if (url.empty() || url[0] != '/') {
      url = old_path.substr(0, old_path.rfind('/') + 1) + url;
    }
    // The query is set aside so that CleanPath can't alter slashes or dots inside it.
    std::string query;
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    const bool trailing = !url.empty() && url.back() == '/';
    url = CleanPath(url);
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }
  // Read before the headers change below. A Content-Type already set means the caller provides the
  // body, so no link page is added.
  const bool had_type = !ResponseHeader("Content-Type").empty();
  std::string location;
  for (unsigned char c : url) {
    if (c >= 0x80) {
      // Encodes byte by byte; from 0x80 up there are always two hex digits, so the UTF-8 bytes c3
      // a9 become "%c3%a9".
      location += fmt::format("%{:x}", c);
    } else {
      location += static_cast<char>(c);
    }
  }
  SetHeader("Location", std::move(location));
  if (!had_type && (Method() == "GET" || Method() == "HEAD")) {
    SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  BeginAnswer(code, {});
  if (!had_type && Method() == "GET") {
    res_.body +=
        "<a href=\"" + base::EscapeHtml(url) + "\">" + std::string(StatusText(code)) + "</a>.\n\n";
  }
}

// Discards the answer so far and fixes a new status. Headers describing the old content go, others
// such as Set-Cookie stay. Since written_ is then true, a later Json or Text adds type and body
// but can't change this code.
void Context::ResetAnswer(int code) {
  static constexpr std::string_view kAnswerHeaders[] = {
      "Content-Type", "Content-Length", "Content-Range", "Content-Disposition",
      "Location",     "Last-Modified",  "Accept-Ranges"};
  for (auto h : kAnswerHeaders) DelHeader(h);
  res_.status = code;
  res_.body.clear();
  res_.file = FileHandle();
  res_.file_bytes.reset();
  res_.file_offset = res_.file_length = 0;
  res_.omit_body = false;
  written_ = true;
}

void Context::RecordError(std::string text) { errors_.push_back(std::move(text)); }

void Context::OnFinish(std::function<void(Context&)> fn) { finish_.push_back(std::move(fn)); }

void Context::RunFinishHooks() {
  // Moved out first, so a hook that calls OnFinish doesn't disturb this loop; its new hook waits
  // for another call. Hooks run last registered first.
  auto hooks = std::move(finish_);
  finish_.clear();
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)(*this);
}

// Clearing each path makes a second call, such as the destructor's, harmless to files created
// later under the same name. Uploads on disk must be read or saved before this.
void Context::ReleaseTemporaryFiles() {
  if (!req_.body_file.empty()) {
    ::unlink(req_.body_file.c_str());
    req_.body_file.clear();
  }
  for (auto& [name, file] : files_) {
    if (!file.path.empty()) {
      ::unlink(file.path.c_str());
      file.path.clear();
    }
  }
}

}  // namespace ferrix::http

namespace ferrix::http {

// Adjusts the answer to its final status and method. The status is corrected first because the
// later steps depend on it.
void PrepareAnswer(ResponseData& res, std::string_view method) {
  if (res.status < 100 || res.status > 999) {
    // Not a status code at all: a fault of the handler.
    res.status = 500;
    res.body.clear();
    res.file = FileHandle();
    res.file_bytes.reset();
  }
  const bool bodiless =
      (res.status >= 100 && res.status < 200) || res.status == 204 || res.status == 304;
  auto erase = [&](std::string_view name) {
    std::erase_if(res.headers, [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
  };
  if (bodiless) {
    res.body.clear();
    res.file = FileHandle();
    res.file_bytes.reset();
    res.file_offset = res.file_length = 0;
    erase("Content-Length");
    return;
  }
  // The length is computed from the body, replacing one set by a handler. Answers from a file or
  // file_bytes keep their headers as they are.
  if (!res.file && !res.file_bytes) {
    erase("Content-Length");
    res.headers.emplace_back("Content-Length", std::to_string(res.body.size()));
  }
  // Comes after the length is set, so HEAD still announces what GET would send: a 5-byte body
  // gives Content-Length 5.
  if (method == "HEAD") res.omit_body = true;
}

}  // namespace ferrix::http
