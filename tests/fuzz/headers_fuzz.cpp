// Request header values the server interprets: Content-Type, Range, the
// If-Modified-Since family of dates, and the Authorization header.
#include <string>

#include "auth/token.h"
#include "fuzz.h"
#include "http/parse.h"

using namespace ferrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto mt = http::ParseMediaType(in)) {
    for (char c : mt->type) fuzz::Check(!(c >= 'A' && c <= 'Z'), "media type not lower case", in);
    (void)mt->Param("boundary");
  }

  for (uint64_t file_size : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, UINT64_MAX}) {
    auto ranges = http::ParseRange(in, file_size);
    if (!ranges) continue;
    for (const auto& r : *ranges) {
      // "-0" gives the empty range at the very end, as Go's reader does.
      fuzz::Check(r.start < file_size || (r.start == file_size && r.length == 0),
                  "range starts past end", in);
      fuzz::Check(r.length <= file_size - r.start, "range runs past end", in);
    }
  }

  if (auto t = http::ParseHttpDate(in)) {
    // Whatever parsed prints as the canonical form, which parses to the same instant.
    auto again = http::ParseHttpDate(http::FormatHttpDate(*t));
    fuzz::Check(again && *again == *t, "HTTP date does not round-trip", in);
  }

  (void)auth::ExtractBearer(in);
  (void)http::AttachmentDisposition(in);
  (void)http::ContentTypeByExtension(in);
  return 0;
}
