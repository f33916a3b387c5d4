/*
 * Decodes query strings and Range headers and produces escaped queries, Content-Disposition values
 * and content types, all from the arguments alone with no shared state. ParseQuery splits the text
 * and passes keys and values through QueryUnescape, which finds bad escapes itself to name them in
 * the error and leaves the decoding to PercentDecode. ParseRange turns a header into offsets and
 * lengths that stay within the given size. The character test and the trimming at the top also
 * serve the multipart reader.
 */
#include "http/parse.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/strings.h"
#include "http/tokens.h"
#include "http/util.h"

namespace ferrix::http {

// Go's quoting of a short byte string in error texts.
std::string GoQuote(std::string_view s) { return base::Quote(s); }

// Setting bit 0x20 folds upper case onto lower, so one range test covers both. Bytes from 0x80 up
// stay above "z" and are refused, and the NUL that strchr would match is excluded.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

std::string_view TrimAscii(std::string_view s) { return base::Trim(s, " \t\n\r"); }

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Unescapes like Go's QueryUnescape, with its error text.
base::Result<std::string> QueryUnescape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // An escape needs two more bytes, so "%4" at the end fails here. The substr below clamps at
    // the end of the text, and the error then quotes just "%4".
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return base::Err("invalid URL escape {}", GoQuote(s.substr(i, 3)));
    }
  }
  auto decoded = PercentDecode(s, true);
  if (!decoded) return base::Err("invalid URL escape {}", GoQuote(s));
  return *decoded;
}

// Nineteen digits stay below 2^64, so an accepted number cannot have wrapped. Leading zeros count
// towards the nineteen, and the result means nothing unless ok is true.
uint64_t ParseUint(std::string_view s, bool& ok) {
  ok = !s.empty() && s.size() <= 19;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') ok = false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space) {
  auto pct = boost::urls::make_pct_string_view(text);
  if (!pct) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = plus_as_space;
  return pct->decode(opts);
}

// Works byte by byte, so a two-byte UTF-8 character such as C3 A9 becomes "%C3%A9".
std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Pairs ParseQuery(std::string_view query, std::string* first_error) {
  Pairs out;
  auto fail = [&](std::string text) {
    // Later errors are dropped, as is any error when the caller passed no string or one that
    // already holds text.
    if (first_error && first_error->empty()) *first_error = std::move(text);
  };
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // The whole item is lost, not just the part after the semicolon: "a=1;b=2&c=3" gives c=3
    // alone.
    if (item.find(';') != std::string_view::npos) {
      fail("invalid semicolon separator in query");
      continue;
    }
    if (item.empty()) continue;
    size_t eq = item.find('=');
    // Without "=" the whole item is the key and the value is empty. The split is at the first "=",
    // so "a=b=c" gives the value "b=c".
    auto key = QueryUnescape(item.substr(0, eq));
    if (!key) {
      fail(key.error().message);
      continue;
    }
    auto value = QueryUnescape(eq == std::string_view::npos ? "" : item.substr(eq + 1));
    if (!value) {
      fail(value.error().message);
      continue;
    }
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string AttachmentDisposition(std::string_view filename) {
  bool plain = std::all_of(filename.begin(), filename.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
  if (plain) {
    std::string out = "attachment; filename=\"";
    for (char c : filename) {
      // Escaped so that a quote in the name cannot end the quoted string early.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  // RFC 5987 ext-value: attr-chars kept, everything else escaped.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "attachment; filename*=UTF-8''";
  for (unsigned char c : filename) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::strchr("!#$&+-.^_`|~", c) != nullptr) {
      // strchr matches NUL as well; this check sends it on to be written as "%00".
      if (c != 0) {
        out += static_cast<char>(c);
        continue;
      }
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string_view ContentTypeByExtension(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".db", "application/octet-stream"},
  };
  // Dots in directory names must not count, so "a.html/file" has no extension. The last dot
  // decides, and "page.min.JS" matches ".js".
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = ToLower(name.substr(dot));
    for (const auto& [e, type] : kTypes) {
      if (ext == e) return type;
    }
  }
  return "application/octet-stream";
}

base::Result<std::vector<ByteRange>> ParseRange(std::string_view s, uint64_t size) {
  std::vector<ByteRange> ranges;
  // An empty list without an error means that no range was asked for; "bytes=," ends the same way,
  // because blank items are skipped.
  if (s.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (s.substr(0, kPrefix.size()) != kPrefix) return base::Err("invalid range");
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = TrimAscii(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return base::Err("invalid range");
      std::string_view start = TrimAscii(ra.substr(0, dash));
      std::string_view end = TrimAscii(ra.substr(dash + 1));
      ByteRange r;
      bool ok = false;
      if (start.empty()) {
        // "-n": the last n bytes.
        uint64_t n = ParseUint(end, ok);
        if (!ok) return base::Err("invalid range");
        // Asking for the last 500 of 200 bytes gives all 200; without the cap the subtraction
        // below would wrap.
        n = std::min(n, size);
        r.start = size - n;
        r.length = size - r.start;
      } else {
        uint64_t i = ParseUint(start, ok);
        if (!ok) return base::Err("invalid range");
        // A start past the end drops this range but not the others. Beyond this check size is at
        // least 1, so size - 1 below cannot wrap.
        if (i >= size) {
          no_overlap = true;
          // Jumps to the step past the comma; a plain continue would read the same item again
          // forever.
          goto next;
        }
        r.start = i;
        if (end.empty()) {
          r.length = size - r.start;
        } else {
          uint64_t e = ParseUint(end, ok);
          if (!ok || r.start > e) return base::Err("invalid range");
          // Ends are inclusive and are cut to the last byte: with size 1000, "900-5000" becomes
          // 900 to 999, length 100.
          e = std::min(e, size - 1);
          r.length = e - r.start + 1;
        }
      }
      ranges.push_back(r);
    }
  next:
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // One usable range is enough for success; the ranges come back in header order, neither sorted
  // nor merged.
  if (no_overlap && ranges.empty()) return base::Err(base::ErrorCode::kNoOverlap, "{}", kNoOverlap);
  return ranges;
}

}  // namespace ferrix::http
