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

// Applies the conditional request headers against the file's modification
// time; true when they settled the answer (412 or 304).
bool AnswerPreconditions(Context& c, int64_t mtime, bool get_or_head) {
  const bool has_mtime = mtime != 0;
  // If-Match / If-Unmodified-Since
  Cond cond = Cond::kNone;
  if (c.HasHeader("If-Match")) {
    std::string im = c.Header("If-Match");
    cond = im.find('*') != std::string::npos ? Cond::kTrue : Cond::kFalse;
  } else if (std::string ius = c.Header("If-Unmodified-Since"); !ius.empty() && has_mtime) {
    if (auto t = ParseHttpDate(ius)) cond = mtime <= *t ? Cond::kTrue : Cond::kFalse;
  }
  if (cond == Cond::kFalse) {
    FinishStatus(c, 412);
    return true;
  }
  // If-None-Match / If-Modified-Since
  if (c.HasHeader("If-None-Match")) {
    std::string inm = c.Header("If-None-Match");
    if (inm.find('*') != std::string::npos) {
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

// The Range header, or "" when an If-Range does not match the file.
std::string RangeIfCurrent(const Context& c, int64_t mtime, bool get_or_head) {
  std::string range = c.Header("Range");
  if (!range.empty() && get_or_head && c.HasHeader("If-Range")) {
    std::string ir = c.Header("If-Range");
    auto t = ParseHttpDate(ir);
    // No entity tags here: an entity tag never matches.
    if (mtime == 0 || !t || *t != mtime) range.clear();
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
  const bool get_or_head = Method() == "GET" || Method() == "HEAD";
  if (!download_name.empty())
    SetHeader("Content-Disposition", AttachmentDisposition(download_name));
  if (file->mtime != 0) SetHeader("Last-Modified", FormatHttpDate(file->mtime));
  if (AnswerPreconditions(*this, file->mtime, get_or_head)) return;
  const std::string range = RangeIfCurrent(*this, file->mtime, get_or_head);
  if (ResponseHeader("Content-Type").empty()) {
    std::string name = download_name.empty() ? path : std::string(download_name);
    SetHeader("Content-Type", std::string(ContentTypeByExtension(name)));
  }
  std::optional<Span> span = ChooseSpan(*this, range, file->size);
  if (!span) return;
  SetHeader("Accept-Ranges", "bytes");
  SetHeader("Content-Length", std::to_string(span->length));
  BeginAnswer(span->code, {});
  res_.status = span->code;
  res_.body.clear();
  res_.file = std::move(file->handle);
  res_.file_offset = span->offset;
  res_.file_length = span->length;
  res_.omit_body = Method() == "HEAD";
}

}  // namespace ferrix::http
