// Whole requests through the server's own parser settings (wire.h), in
// pieces as they come off a socket, then the header values the server
// interprets: Content-Type, Range, the If-Modified-Since family of dates,
// Cookie and Authorization. Inputs that are not requests still reach the
// value parsers directly.
#include <string>

#include "auth/token.h"
#include "fuzz.h"
#include "http/parse.h"
#include "http/wire.h"

using namespace ferrix;

namespace {

void Values(std::string_view in) {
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
}

// What the server does with the bytes of one request, short of a socket.
void Request(std::string_view in) {
  namespace bhttp = boost::beast::http;
  const http::ServerOptions options;
  http::RequestParser parser;
  http::ConfigureParser(parser, options);
  // Pieces of a length fixed by the input, so that splits vary between inputs.
  const size_t piece = 1 + in.size() % 977;
  std::string buffer;
  size_t fed = 0;
  boost::system::error_code ec;
  while (!parser.is_header_done()) {
    if (fed == in.size()) return;  // cut short: the server waits, then times out
    buffer.append(in.substr(fed, piece));
    fed = std::min(in.size(), fed + piece);
    size_t used = parser.put(boost::asio::buffer(buffer), ec);
    buffer.erase(0, used);
    if (ec == bhttp::error::need_more) continue;
    if (ec) {
      fuzz::Check(ec != bhttp::error::header_limit || fed >= options.max_header_bytes,
                  "header limit hit below the limit", in.substr(0, 200));
      return;
    }
  }
  http::RequestData data;
  bool has_host = false;
  http::CopyHeader(parser.get(), data, &has_host);
  size_t stored = data.target.size() + data.method.size();
  for (const auto& [name, value] : data.headers) stored += name.size() + value.size();
  fuzz::Check(stored <= options.max_header_bytes, "header block beyond the limit",
              in.substr(0, 200));
  for (const auto& [name, value] : data.headers) {
    fuzz::Check(value.size() < (64 << 10), "field longer than Beast can store", name);
    Values(value);
    if (name == "Cookie") (void)http::ParseCookieHeader(value);
  }
  // The body, through a small window as the server reads it through its own.
  char window[64];
  size_t body = 0;
  bool more = buffer.empty();  // the parser needs input beyond the buffer
  while (!parser.is_done()) {
    parser.get().body().data = window;
    parser.get().body().size = sizeof window;
    if (more) {
      if (fed == in.size()) break;  // cut short
      buffer.append(in.substr(fed, piece));
      fed = std::min(in.size(), fed + piece);
    }
    size_t used = parser.put(boost::asio::buffer(buffer), ec);
    buffer.erase(0, used);
    body += sizeof window - parser.get().body().size;
    more = ec == bhttp::error::need_more || buffer.empty() || used == 0;
    if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) continue;
    if (ec) return;
  }
  if (auto cl = parser.content_length(); cl && parser.is_done()) {
    fuzz::Check(body == *cl, "body length differs from Content-Length", in.substr(0, 200));
  }
  if (http::ParseTarget(data.target)) (void)http::Context::Create(std::move(data));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Beyond the server's header limit plus a body; longer inputs add nothing.
  if (size > (128 << 10)) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (size <= 8192) Values(in);
  Request(in);
  return 0;
}
