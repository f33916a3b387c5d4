#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace ferrix::http {

class Context;
using HandlerFunc = std::function<void(Context&)>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// In-memory bodies and file parts up to this many bytes; beyond, temporary files.
inline constexpr uint64_t kMaxMemoryBytes = 32ull << 20;
// Body limit of a route that takes any size (the body is spooled beyond kMaxMemoryBytes).
inline constexpr uint64_t kUnlimitedBody = UINT64_MAX;

struct UploadedFile {
  std::string filename = {};      // base name as sent by the client
  std::string content_type = {};  // the part's Content-Type, "" when absent
  uint64_t size = 0;
  // The content is in memory (data) or in a temporary file (path), which is
  // removed when the request ends.
  std::string data = {};
  std::string path = {};

  base::Result<std::string> ReadAll() const;
  // Writes the content to dest through a temporary file beside it and a
  // rename, so a failure leaves no half-written dest.
  base::Status SaveTo(const std::string& dest) const;
};

struct CookieOptions {
  std::string name = {};
  std::string value = {};
  std::string path = "/";
  std::string domain = {};
  int max_age = 0;  // 0: no Max-Age; > 0: Max-Age=n; < 0: delete ("Max-Age=0")
  bool secure = false;
  bool http_only = false;
  std::string same_site = {};  // "", "Lax", "Strict", "None"
};

// An open file that an answer streams from (owned; closed on destruction).
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The request as the server (or the test helper) hands it to the router.
struct RequestData {
  std::string method;  // "GET"
  std::string target;  // request target as received ("/a/b?x=1")
  int version = 11;    // 10 or 11
  HeaderList headers;
  std::string body;       // the body when it is held in memory
  std::string body_file;  // the body spooled to this temporary file (owned, removed)
  uint64_t body_size = 0;
  bool body_too_large = false;  // longer than the route's limit; the body was not read
  std::string peer_ip;          // address of the connection's peer
  std::string peer_port;
  std::string client_ip;  // the client behind a trusted proxy; empty: the peer
  bool secure = false;    // came over TLS, here or at a trusted TLS-terminating proxy
};

// The answer as handlers leave it; the server writes it.
struct ResponseData {
  int status = 200;
  HeaderList headers;
  std::string body;
  // A file answer: length bytes of file from offset (body is then empty).
  FileHandle file;
  // Or, for a small file held in memory (the static index's), its bytes:
  // offset and length then index into them.
  std::shared_ptr<const std::string> file_bytes;
  uint64_t file_offset = 0;
  uint64_t file_length = 0;
  // Write no body (HEAD) but keep Content-Length as the full answer has it.
  bool omit_body = false;
};

// Parses a request target: origin form ("/p?q") or absolute form
// ("http://host/p?q"). Fails on anything else, and on bad percent-encoding in
// the path (the query is checked only when it is read).
struct ParsedTarget {
  std::string path;       // as received, percent-encoded
  std::string raw_query;  // after "?", "" when none
};
base::Result<ParsedTarget> ParseTarget(std::string_view target);

class Context {
 public:
  // Fails like ParseTarget when the request target is unusable.
  static base::Result<std::unique_ptr<Context>> Create(RequestData request);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- request
  const std::string& Method() const { return req_.method; }
  const std::string& Path() const { return target_.path; }  // percent-encoded, no query
  const std::string& RawQuery() const { return target_.raw_query; }
  const std::string& Target() const { return req_.target; }
  int Version() const { return req_.version; }      // 10 or 11
  std::string Header(std::string_view name) const;  // "" when absent; case-insensitive
  bool HasHeader(std::string_view name) const;
  const HeaderList& Headers() const { return req_.headers; }
  const std::string& Body() const { return req_.body; }           // "" when spooled (see BodyFile)
  const std::string& BodyFile() const { return req_.body_file; }  // spooled body or ""
  uint64_t BodySize() const { return req_.body_size; }
  // The peer, or the client a trusted proxy names (see TrustedProxies).
  const std::string& ClientIP() const;
  // The request came over TLS (or through a proxy that terminates it):
  // cookies get Secure, answers Strict-Transport-Security.
  bool IsSecure() const { return req_.secure; }
  const std::string& PeerIP() const { return req_.peer_ip; }
  // The chain runs on the I/O thread (a Runs::kInline route): steps must not
  // wait here for anything that may block.
  bool RunsInline() const { return inline_; }
  // A Runs::kInlineFirst attempt: Defer hands the request to the pool.
  bool MayDefer() const { return may_defer_; }
  // Ends this attempt (as Abort does) and has the request run again from
  // the first step on the pool; the answer and values so far are dropped.
  // Steps before the deferring one must keep their effects to the context.
  void Defer();
  bool Deferred() const { return deferred_; }
  std::string Param(std::string_view name) const;  // percent-decoded path parameter, "" when absent
  std::optional<std::string> Query(std::string_view key) const;  // first value
  std::vector<std::string> QueryArray(std::string_view key) const;
  std::optional<std::string> PostForm(std::string_view key) const;  // body fields only
  std::vector<std::string> PostFormArray(std::string_view key) const;
  base::Result<const UploadedFile*> FormFile(std::string_view key);
  // Parses the body of POST, PUT and PATCH requests (URL-encoded or multipart)
  // once; later calls return the first result. Accessors parse on demand and
  // ignore the error.
  base::Status ParseForm();
  std::optional<std::string> Cookie(std::string_view name) const;

  // ---- request-context values set by guards
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;  // nullptr when absent
  template <class T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // ---- chain control: after a step returns, the next one runs unless aborted
  void Next();
  void Abort();
  bool IsAborted() const;

  // ---- answers
  // Header changes apply until the answer is written by the server. The first
  // answer call fixes status and content type; later calls append to the body.
  void SetHeader(std::string_view name, std::string value);  // replaces
  void AddHeader(std::string_view name, std::string value);
  void DelHeader(std::string_view name);
  std::string ResponseHeader(std::string_view name) const;
  // On a secure request (IsSecure) every cookie gets Secure.
  void SetCookie(const CookieOptions& cookie);
  void Status(int code);                                 // no body
  void Html(int code, std::string body);                 // text/html; charset=utf-8
  void Text(int code, std::string body);                 // text/plain; charset=utf-8
  void Json(int code, const nlohmann::json& obj);        // application/json; charset=utf-8
  void JsonText(int code, std::string already_encoded);  // same content type
  void Data(int code, const std::string& content_type, std::string body);
  // Location as given (relative paths made absolute against the request path);
  // GET gets a short HTML body, HEAD the content type only, others neither.
  void Redirect(int code, std::string location);
  // Streams a file with Content-Type by extension, Last-Modified, ranges and
  // conditional requests; with download_name as an attachment.
  void File(const std::string& path, std::string_view download_name = {});
  // Streams a file already open (the static index's answers): Content-Type and
  // a strong, quoted ETag as given, which conditional requests and If-Range
  // then compare too.
  struct FileFacts {
    uint64_t size = 0;
    int64_t mtime = 0;  // seconds; 0: unknown
    std::string etag = {};
    std::string content_type = {};
    // The file's whole content when it is held in memory (file is then
    // not used).
    std::shared_ptr<const std::string> bytes = {};
  };
  void OpenedFile(FileHandle file, const FileFacts& facts);
  void AbortWithStatus(int code);
  bool Written() const { return written_; }
  int StatusCode() const { return res_.status; }
  void RecordError(std::string text);  // listed in the request log line
  const std::vector<std::string>& Errors() const { return errors_; }
  std::chrono::steady_clock::time_point StartTime() const { return start_; }
  // Runs after the answer was written (or the write failed), last added first.
  void OnFinish(std::function<void(Context&)> fn);
  // Drops the answer (body, file and content headers) keeping other headers,
  // for a step that replaces a failed answer.
  void ResetAnswer(int code);

  // ---- for the router, the server and the test helper
  ResponseData& Response() { return res_; }
  const ResponseData& Response() const { return res_; }
  const RequestData& Request() const { return req_; }
  void SetParams(std::vector<std::pair<std::string, std::string>> params);
  void SetChain(std::vector<const HandlerFunc*> chain);
  void MarkInline() { inline_ = true; }
  void MarkDeferrable() { inline_ = may_defer_ = true; }
  // The request as it came, for a second run after Defer (this context is
  // then done with).
  RequestData ReleaseRequest() { return std::move(req_); }
  void RunFinishHooks();
  // Removes the temporary files of the body and the uploads.
  void ReleaseTemporaryFiles();

 private:
  Context(RequestData request, ParsedTarget target);
  void EnsureQuery() const;
  void EnsureCookies() const;
  const base::Status& EnsureForm() const;
  void BeginAnswer(int code, std::string_view content_type);
  void AppendBody(std::string text);
  void AnswerFile(FileHandle file, const FileFacts& facts, std::string_view download_name);

  RequestData req_;
  ParsedTarget target_;
  std::chrono::steady_clock::time_point start_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<const HandlerFunc*> chain_;
  int64_t index_ = -1;
  std::map<std::string, std::any, std::less<>> values_;
  ResponseData res_;
  bool written_ = false;
  bool inline_ = false;
  bool may_defer_ = false;
  bool deferred_ = false;
  std::vector<std::string> errors_;
  std::vector<std::function<void(Context&)>> finish_;

  // lazily parsed request parts
  mutable bool query_parsed_ = false;
  mutable std::vector<std::pair<std::string, std::string>> query_;
  mutable bool cookies_parsed_ = false;
  mutable std::vector<std::pair<std::string, std::string>> cookies_;
  mutable bool form_parsed_ = false;
  mutable base::Status form_status_;
  mutable std::vector<std::pair<std::string, std::string>> post_form_;
  mutable std::vector<std::pair<std::string, UploadedFile>> files_;
};

}  // namespace ferrix::http
