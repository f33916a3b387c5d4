// File answers: Context::File with its conditional requests and ranges.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "http/context.h"
#include "http/parse.h"

namespace ferrix::http {
namespace {

// ".." as a path element, which file answers refuse like Go's ServeFile.
bool ContainsDotDot(std::string_view path) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

enum class Cond { kNone, kTrue, kFalse };

// A short plain-text answer in place of the file.
void FileError(Context& c, int code, std::string_view text) {
  c.DelHeader("Content-Disposition");
  c.DelHeader("Content-Encoding");
  c.SetHeader("Content-Type", "text/plain; charset=utf-8");
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.Status(code);
  c.Response().body = std::string(text) + "\n";
}

// A status without a body (304, 412).
void FinishStatus(Context& c, int code) {
  c.Status(code);
  c.Response().body.clear();
}

struct OpenFile {
  FileHandle handle;
  uint64_t size = 0;
  int64_t mtime = 0;  // 0: unknown
};

// Opens path for reading if it is a regular file; otherwise answers 404, 403
// or 500 and returns nullopt.
std::optional<OpenFile> OpenRegular(Context& c, const std::string& path) {
  // O_NONBLOCK so that a FIFO cannot hang the open.
  FileHandle fh(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fh) {
    if (errno == ENOENT || errno == ENOTDIR) {
      FileError(c, 404, "404 page not found");
    } else if (errno == EACCES || errno == EPERM) {
      FileError(c, 403, "403 Forbidden");
    } else {
      FileError(c, 500, "500 Internal Server Error");
    }
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fh.fd(), &st) != 0) {
    FileError(c, 500, "500 Internal Server Error");
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    FileError(c, 404, "404 page not found");
    return std::nullopt;
  }
  ::fcntl(fh.fd(), F_SETFL, 0);
  return OpenFile{std::move(fh), static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec};
}

// Whether an If-Match / If-None-Match list names etag: "*" always does;
// weak comparison ignores the W/ prefix, strong comparison refuses it.
bool EtagListMatches(std::string_view list, std::string_view etag, bool weak) {
  if (list.find('*') != std::string_view::npos) return true;
  if (etag.empty()) return false;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == ',')) ++i;
    bool is_weak = false;
    if (list.substr(i, 2) == "W/") {
      is_weak = true;
      i += 2;
    }
    if (i >= list.size() || list[i] != '"') return false;
    const size_t close = list.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    if ((weak || !is_weak) && list.substr(i, close + 1 - i) == etag) return true;
    i = close + 1;
  }
  return false;
}

// Applies the conditional request headers against the file's entity tag
// and modification time; true when they settled the answer (412 or 304).
bool AnswerPreconditions(Context& c, int64_t mtime, std::string_view etag, bool get_or_head) {
  const bool has_mtime = mtime != 0;
  // If-Match / If-Unmodified-Since
  Cond cond = Cond::kNone;
  if (c.HasHeader("If-Match")) {
    cond = EtagListMatches(c.Header("If-Match"), etag, false) ? Cond::kTrue : Cond::kFalse;
  } else if (std::string ius = c.Header("If-Unmodified-Since"); !ius.empty() && has_mtime) {
    if (auto t = ParseHttpDate(ius)) cond = mtime <= *t ? Cond::kTrue : Cond::kFalse;
  }
  if (cond == Cond::kFalse) {
    FinishStatus(c, 412);
    return true;
  }
  // If-None-Match / If-Modified-Since
  if (c.HasHeader("If-None-Match")) {
    if (EtagListMatches(c.Header("If-None-Match"), etag, true)) {
      FinishStatus(c, get_or_head ? 304 : 412);
      return true;
    }
  } else if (std::string ims = c.Header("If-Modified-Since");
             !ims.empty() && has_mtime && get_or_head) {
    if (auto t = ParseHttpDate(ims); t && mtime <= *t) {
      FinishStatus(c, 304);
      return true;
    }
  }
  return false;
}

// The Range header, or "" when an If-Range does not match the file (a date
// must be its own; an entity tag must equal its strong one).
std::string RangeIfCurrent(const Context& c, int64_t mtime, std::string_view etag,
                           bool get_or_head) {
  std::string range = c.Header("Range");
  if (!range.empty() && get_or_head && c.HasHeader("If-Range")) {
    std::string ir = c.Header("If-Range");
    if (!ir.empty() && (ir[0] == '"' || ir.starts_with("W/"))) {
      if (etag.empty() || ir != etag) range.clear();
    } else {
      auto t = ParseHttpDate(ir);
      if (mtime == 0 || !t || *t != mtime) range.clear();
    }
  }
  return range;
}

struct Span {
  int code = 200;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The part of the file to send: the whole (200) or one range (206, with
// Content-Range). A range that cannot be served is answered with 416 and
// gives nullopt.
std::optional<Span> ChooseSpan(Context& c, std::string_view range, uint64_t size) {
  Span span{.length = size};
  auto ranges = ParseRange(range, size);
  if (!ranges) {
    if (ranges.error().Is(base::ErrorCode::kNoOverlap) && size == 0) {
      ranges = std::vector<ByteRange>{};
    } else {
      if (ranges.error().Is(base::ErrorCode::kNoOverlap)) {
        c.SetHeader("Content-Range", fmt::format("bytes */{}", size));
      }
      FileError(c, 416, ranges.error().message);
      return std::nullopt;
    }
  }
  // A zero-length range ("bytes=-0") cannot be served; on an empty file the
  // whole (empty) file is the answer.
  if (ranges->size() == 1 && (*ranges)[0].length == 0) {
    if (size > 0) {
      c.SetHeader("Content-Range", fmt::format("bytes */{}", size));
      FileError(c, 416, std::string(kNoOverlap));
      return std::nullopt;
    }
    ranges->clear();
  }
  // Several ranges are answered with the whole file.
  if (ranges->size() == 1) {
    span.offset = (*ranges)[0].start;
    span.length = (*ranges)[0].length;
    span.code = 206;
    c.SetHeader("Content-Range",
                fmt::format("bytes {}-{}/{}", span.offset, span.offset + span.length - 1, size));
  }
  return span;
}

}  // namespace

void Context::File(const std::string& path, std::string_view download_name) {
  if (std::optional<std::string> decoded = PercentDecode(Path(), false);
      !decoded || ContainsDotDot(*decoded)) {
    FileError(*this, 400, "invalid URL path");
    return;
  }
  std::optional<OpenFile> file = OpenRegular(*this, path);
  if (!file) return;
  std::string type;
  if (ResponseHeader("Content-Type").empty()) {
    type = ContentTypeByExtension(download_name.empty() ? std::string_view(path) : download_name);
  }
  AnswerFile(std::move(file->handle), FileFacts{file->size, file->mtime, {}, std::move(type)},
             download_name);
}

void Context::OpenedFile(FileHandle file, const FileFacts& facts) {
  AnswerFile(std::move(file), facts, {});
}

void Context::AnswerFile(FileHandle file, const FileFacts& facts, std::string_view download_name) {
  const bool get_or_head = Method() == "GET" || Method() == "HEAD";
  if (!download_name.empty())
    SetHeader("Content-Disposition", AttachmentDisposition(download_name));
  if (facts.mtime != 0) SetHeader("Last-Modified", FormatHttpDate(facts.mtime));
  if (!facts.etag.empty()) SetHeader("ETag", facts.etag);
  if (AnswerPreconditions(*this, facts.mtime, facts.etag, get_or_head)) return;
  const std::string range = RangeIfCurrent(*this, facts.mtime, facts.etag, get_or_head);
  if (!facts.content_type.empty()) SetHeader("Content-Type", facts.content_type);
  std::optional<Span> span = ChooseSpan(*this, range, facts.size);
  if (!span) return;
  SetHeader("Accept-Ranges", "bytes");
  SetHeader("Content-Length", std::to_string(span->length));
  BeginAnswer(span->code, {});
  res_.status = span->code;
  res_.body.clear();
  if (facts.bytes) {
    res_.file_bytes = facts.bytes;
  } else {
    res_.file = std::move(file);
  }
  res_.file_offset = span->offset;
  res_.file_length = span->length;
  res_.omit_body = Method() == "HEAD";
}

}  // namespace ferrix::http
