#pragma once

// Parsers and formatters for outside input, free of I/O so that they can be
// tested and fuzzed on their own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/context.h"

namespace ferrix::http {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Percent-decoding; with plus_as_space, "+" reads as a space (forms, queries).
// nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space);
// Go's QueryEscape: unreserved bytes kept, space as "+", the rest "%XX".
std::string QueryEscape(std::string_view text);

// "a=1&b=2" as Go's ParseQuery reads it: pairs with bad escapes or a ";" are
// skipped and the first such error is kept in *first_error.
Pairs ParseQuery(std::string_view query, std::string* first_error = nullptr);

// The Cookie header: "a=1; b=2", malformed pairs skipped (Go's rules).
Pairs ParseCookieHeader(std::string_view header);
// The Set-Cookie value as Go writes it, "" when the name is not a valid token.
std::string FormatSetCookie(const CookieOptions& cookie);

struct MediaType {
  std::string type;  // lower case, "multipart/form-data"
  Pairs params;      // names lower case
  std::string Param(std::string_view name) const;
};
base::Result<MediaType> ParseMediaType(std::string_view value);

// Reads up to n bytes into buf; 0 at the end.
using ReadFunc = std::function<base::Result<size_t>(char* buf, size_t n)>;

struct MultipartForm {
  Pairs values;
  std::vector<std::pair<std::string, UploadedFile>> files;
  // Removes the temporary files of the file parts.
  void RemoveFiles();
};

struct MultipartLimits {
  uint64_t max_memory = kMaxMemoryBytes;  // file parts in memory, in total
  uint64_t max_value_bytes = 10 << 20;    // non-file values, in total
  size_t max_parts = 1000;
  size_t max_header_bytes = 10 << 10;  // of one part's headers
};

// multipart/form-data with the given boundary. File parts beyond the memory
// budget go to temporary files (removed again on failure).
base::Result<MultipartForm> ParseMultipart(const ReadFunc& read, std::string_view boundary,
                                           const MultipartLimits& limits = {});

// "attachment; filename=\"...\"", or the filename*=UTF-8'' form for names
// that are not plain printable ASCII.
std::string AttachmentDisposition(std::string_view filename);
// Content type by file extension; "application/octet-stream" when unknown.
std::string_view ContentTypeByExtension(std::string_view path);

// "Mon, 02 Jan 2006 15:04:05 GMT"; parsing also takes RFC 850 and asctime forms.
std::string FormatHttpDate(int64_t unix_sec);
std::optional<int64_t> ParseHttpDate(std::string_view text);

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};
// A Range header against a size, as Go reads it; errors "invalid range" and
// kNoOverlap (with ErrorCode::kNoOverlap).
inline constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";
base::Result<std::vector<ByteRange>> ParseRange(std::string_view header, uint64_t size);

}  // namespace ferrix::http
