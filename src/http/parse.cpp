#include "http/parse.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/time.h"
#include "http/util.h"

namespace ferrix::http {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Go's quoting of a short byte string in error texts.
std::string GoQuote(std::string_view s) { return base::Quote(s); }

// Unescapes like Go's QueryUnescape, with its error text.
base::Result<std::string> QueryUnescape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return base::Err("invalid URL escape {}", GoQuote(s.substr(i, 3)));
    }
  }
  auto decoded = PercentDecode(s, true);
  if (!decoded) return base::Err("invalid URL escape {}", GoQuote(s));
  return *decoded;
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsCookieName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); });
}

bool IsCookieValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

std::string_view TrimAscii(std::string_view s) { return base::Trim(s, " \t\n\r"); }

bool IsCookieDomainName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  if (s[0] == '.') s.remove_prefix(1);
  char last = '.';
  bool ok = false;
  int partlen = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      ok = true;
      ++partlen;
    } else if (c >= '0' && c <= '9') {
      ++partlen;
    } else if (c == '-') {
      if (last == '.') return false;
      ++partlen;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (partlen > 63 || partlen == 0) return false;
      partlen = 0;
    } else {
      return false;
    }
    last = c;
  }
  return last != '-' && partlen <= 63 && ok;
}

bool IsIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = i;
    int value = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9' && j - i < 3) {
      value = value * 10 + (s[j] - '0');
      ++j;
    }
    if (j == i || value > 255) return false;
    ++parts;
    if (j == s.size()) break;
    if (s[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4;
}

// ---- MIME tokens (Go's mime package)

bool IsTSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != 0; }
bool IsMimeTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !IsTSpecial(c); }
std::string_view TrimLeftSpace(std::string_view s) { return base::TrimLeft(s); }

std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && IsMimeTokenChar(v[i])) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// Returns the value and the rest; an empty value with an unchanged rest is a failure.
std::pair<std::string, std::string_view> ConsumeValue(std::string_view v) {
  if (v.empty()) return {"", v};
  if (v[0] != '"') {
    auto [tok, rest] = ConsumeToken(v);
    return {std::string(tok), rest};
  }
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char r = v[i];
    if (r == '"') return {out, v.substr(i + 1)};
    // An unneeded backslash escape is a literal backslash (Windows paths).
    if (r == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      out += v[++i];
      continue;
    }
    if (r == '\r' || r == '\n') return {"", v};
    out += r;
  }
  return {"", v};
}

base::Status CheckMediaType(std::string_view s) {
  auto [typ, rest] = ConsumeToken(s);
  if (typ.empty()) return base::Err("mime: no media type");
  if (rest.empty()) return {};
  if (rest[0] != '/') return base::Err("mime: expected slash after first token");
  auto [sub, rest2] = ConsumeToken(rest.substr(1));
  if (sub.empty()) return base::Err("mime: expected token after slash");
  if (!rest2.empty()) return base::Err("mime: unexpected content after media subtype");
  return {};
}

// ---- multipart

class Stream {
 public:
  explicit Stream(const ReadFunc& read) : read_(read) {}

  // Appends more input; false at the end.
  base::Result<bool> Fill() {
    if (eof_) return false;
    if (pos_ > 0 && pos_ >= buf_.size() / 2) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    const size_t old = buf_.size();
    buf_.resize(old + kChunk);
    auto n = read_(buf_.data() + old, kChunk);
    if (!n) {
      buf_.resize(old);
      return base::Err(n.error());
    }
    buf_.resize(old + *n);
    if (*n == 0) eof_ = true;
    return *n > 0;
  }

  std::string_view Avail() const { return std::string_view(buf_).substr(pos_); }
  void Consume(size_t n) { pos_ += n; }

  // One line including its "\n"; "" at the end of input (the rest, if any,
  // without newline, is returned as the last line).
  base::Result<std::string> ReadLine(size_t max) {
    for (;;) {
      std::string_view a = Avail();
      size_t nl = a.find('\n');
      if (nl != std::string_view::npos) {
        if (nl + 1 > max) return base::Err("bufio: buffer full");
        std::string line(a.substr(0, nl + 1));
        Consume(nl + 1);
        return line;
      }
      if (a.size() > max) return base::Err("bufio: buffer full");
      auto more = Fill();
      if (!more) return base::Err(more.error());
      if (!*more) {
        std::string line(Avail());
        Consume(line.size());
        return line;
      }
    }
  }

 private:
  static constexpr size_t kChunk = 64 << 10;
  const ReadFunc& read_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

std::string_view SkipLwsp(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Where the bytes of one part go.
class PartSink {
 public:
  virtual ~PartSink() = default;
  virtual base::Status Write(std::string_view data) = 0;
};

class ValueSink : public PartSink {
 public:
  explicit ValueSink(uint64_t& budget) : budget_(budget) {}
  base::Status Write(std::string_view data) override {
    if (data.size() > budget_) return base::Err("multipart: message too large");
    budget_ -= data.size();
    value_.append(data);
    return {};
  }
  std::string value_;

 private:
  uint64_t& budget_;
};

class FileSink : public PartSink {
 public:
  FileSink(UploadedFile& file, uint64_t& budget) : file_(file), budget_(budget) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Status Write(std::string_view data) override {
    file_.size += data.size();
    if (fd_ < 0 && data.size() <= budget_) {
      budget_ -= data.size();
      file_.data.append(data);
      return {};
    }
    if (fd_ < 0) {
      // Over the memory budget: this part moves to a temporary file.
      auto tmp = CreateTempFile("ferrix-multipart-");
      if (!tmp) return base::Err(tmp.error());
      fd_ = tmp->first;
      file_.path = tmp->second;
      budget_ += file_.data.size();
      std::string held = std::move(file_.data);
      file_.data.clear();
      if (auto st = WriteAllFd(fd_, held); !st) return st;
    }
    return WriteAllFd(fd_, data);
  }
  base::Status Close() {
    if (fd_ < 0) return {};
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return base::Err("close {}: {}", file_.path, std::strerror(errno));
    return {};
  }

 private:
  UploadedFile& file_;
  uint64_t& budget_;
  int fd_ = -1;
};

class MultipartReader {
 public:
  MultipartReader(const ReadFunc& read, std::string_view boundary, const MultipartLimits& limits)
      : in_(read), limits_(limits), dash_boundary_("--" + std::string(boundary)) {}

  base::Result<MultipartForm> Run() {
    MultipartForm form;
    auto st = RunInto(form);
    if (!st) {
      form.RemoveFiles();
      return base::Err(st.error());
    }
    return form;
  }

 private:
  static constexpr size_t kMaxLine = 16 << 10;

  base::Status RunInto(MultipartForm& form) {
    uint64_t value_budget = limits_.max_value_bytes;
    uint64_t memory_budget = limits_.max_memory;
    size_t parts = 0;
    for (;;) {
      auto more = NextPart();
      if (!more) return base::Err(more.error());
      if (!*more) return {};
      if (++parts > limits_.max_parts) return base::Err("multipart: message too large");
      std::string disposition = HeaderValue("Content-Disposition");
      std::string name, filename;
      if (auto mt = ParseMediaType(disposition); mt && mt->type == "form-data") {
        name = mt->Param("name");
        filename = BaseName(mt->Param("filename"));
      }
      if (name.empty()) {
        NullSink skip;
        if (auto s = CopyBody(skip); !s) return s;
        continue;
      }
      if (filename.empty()) {
        ValueSink sink(value_budget);
        if (auto s = CopyBody(sink); !s) return s;
        form.values.emplace_back(std::move(name), std::move(sink.value_));
        continue;
      }
      form.files.emplace_back(std::move(name), UploadedFile{});
      UploadedFile& file = form.files.back().second;
      file.filename = std::move(filename);
      file.content_type = HeaderValue("Content-Type");
      FileSink sink(file, memory_budget);
      if (auto s = CopyBody(sink); !s) return s;
      if (auto s = sink.Close(); !s) return s;
    }
  }

  struct NullSink : PartSink {
    base::Status Write(std::string_view) override { return {}; }
  };

  static std::string BaseName(std::string_view name) {
    if (name.empty()) return "";
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if (name == "/") return "/";
    size_t slash = name.rfind('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
  }

  std::string HeaderValue(std::string_view key) const {
    for (const auto& [k, v] : headers_) {
      if (EqualsIgnoreCase(k, key)) return v;
    }
    return "";
  }

  bool IsBoundaryLine(std::string_view line) {
    if (line.substr(0, dash_boundary_.size()) != dash_boundary_) return false;
    std::string_view rest = SkipLwsp(line.substr(dash_boundary_.size()));
    // The first boundary may use a bare "\n"; the whole body then does.
    if (parts_read_ == 0 && rest == "\n") {
      nl_ = "\n";
      return true;
    }
    return rest == nl_;
  }

  bool IsFinalLine(std::string_view line) const {
    std::string dd = dash_boundary_ + "--";
    if (line.substr(0, dd.size()) != dd) return false;
    std::string_view rest = SkipLwsp(line.substr(dd.size()));
    return rest.empty() || rest == nl_;
  }

  // Moves to the next part and reads its headers; false after the final boundary.
  base::Result<bool> NextPart() {
    if (done_) return false;
    for (;;) {
      auto line = in_.ReadLine(kMaxLine);
      if (!line) return base::Err("multipart: NextPart: {}", line.error().message);
      if (line->empty()) return base::Err("multipart: NextPart: EOF");
      if (IsBoundaryLine(*line)) {
        ++parts_read_;
        auto st = ReadHeaders();
        if (!st) return base::Err("multipart: NextPart: {}", st.error().message);
        return true;
      }
      if (IsFinalLine(*line)) {
        done_ = true;
        return false;
      }
      if (parts_read_ == 0) continue;  // preamble
      return base::Err("multipart: unexpected line in Next(): {}", GoQuote(*line));
    }
  }

  base::Status ReadHeaders() {
    headers_.clear();
    size_t total = 0;
    for (;;) {
      auto line = in_.ReadLine(kMaxLine);
      if (!line) return base::Err(line.error());
      if (line->empty()) return base::Err("unexpected EOF");
      total += line->size();
      if (total > limits_.max_header_bytes) return base::Err("message too large");
      std::string_view l = *line;
      if (l.back() == '\n') l.remove_suffix(1);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (l.empty()) return {};
      if ((l[0] == ' ' || l[0] == '\t') && !headers_.empty()) {
        headers_.back().second += ' ';
        headers_.back().second += std::string(TrimAscii(l));
        continue;
      }
      size_t colon = l.find(':');
      std::string_view key = l.substr(0, colon);
      if (colon == std::string_view::npos || key.empty() ||
          !std::all_of(key.begin(), key.end(), [](char c) { return IsTokenChar(c); })) {
        return base::Err("malformed MIME header line: {}", l);
      }
      headers_.emplace_back(std::string(key), std::string(TrimAscii(l.substr(colon + 1))));
    }
  }

  // Copies the part's body to sink; leaves the input at its boundary line.
  base::Status CopyBody(PartSink& sink) {
    const std::string delim = nl_ + dash_boundary_;
    for (;;) {
      std::string_view a = in_.Avail();
      size_t at = a.find(delim);
      if (at != std::string_view::npos) {
        // A boundary only when followed by "--", blanks or a line end.
        if (at + delim.size() + 2 > a.size()) {
          auto more = in_.Fill();
          if (!more) return base::Err(more.error());
          if (*more) continue;
          a = in_.Avail();
        }
        std::string_view after = a.substr(at + delim.size());
        bool boundary = after.empty() || after.substr(0, 2) == "--" || after[0] == ' ' ||
                        after[0] == '\t' || after[0] == '\r' || after[0] == '\n';
        if (boundary) {
          if (auto s = sink.Write(a.substr(0, at)); !s) return s;
          in_.Consume(at + nl_.size());
          return {};
        }
        if (auto s = sink.Write(a.substr(0, at + 1)); !s) return s;
        in_.Consume(at + 1);
        continue;
      }
      // Keep a tail that might be the start of the delimiter.
      if (a.size() > delim.size()) {
        size_t n = a.size() - delim.size();
        if (auto s = sink.Write(a.substr(0, n)); !s) return s;
        in_.Consume(n);
      }
      auto more = in_.Fill();
      if (!more) return base::Err(more.error());
      if (!*more) return base::Err("unexpected EOF");
    }
  }

  Stream in_;
  const MultipartLimits& limits_;
  std::string dash_boundary_;
  std::string nl_ = "\r\n";
  int parts_read_ = 0;
  bool done_ = false;
  Pairs headers_;
};

// ---- dates

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int MonthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i) {
    if (m == kMonths[i]) return i + 1;
  }
  return 0;
}

bool ParseDigits(std::string_view s, int min_len, int max_len, int& out) {
  if (static_cast<int>(s.size()) < min_len || static_cast<int>(s.size()) > max_len) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

bool ParseClock(std::string_view s, int& h, int& m, int& sec) {
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && ParseDigits(s.substr(0, 2), 2, 2, h) &&
         ParseDigits(s.substr(3, 2), 2, 2, m) && ParseDigits(s.substr(6, 2), 2, 2, sec) && h < 24 &&
         m < 60 && sec < 60;
}

std::vector<std::string_view> SplitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool IsWeekday(std::string_view w, bool long_form) {
  static constexpr const char* kLong[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
  for (int i = 0; i < 7; ++i) {
    if (w == (long_form ? kLong[i] : kDays[i])) return true;
  }
  return false;
}

std::optional<int64_t> MakeTime(int y, int mon, int d, int h, int m, int s) {
  if (mon < 1 || d < 1 || d > 31) return std::nullopt;
  return base::DaysFromCivil(y, mon, d) * 86400 + h * 3600 + m * 60 + s;
}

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
    if (first_error && first_error->empty()) *first_error = std::move(text);
  };
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.find(';') != std::string_view::npos) {
      fail("invalid semicolon separator in query");
      continue;
    }
    if (item.empty()) continue;
    size_t eq = item.find('=');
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

Pairs ParseCookieHeader(std::string_view header) {
  Pairs out;
  std::string_view line = TrimAscii(header);
  while (!line.empty()) {
    size_t semi = line.find(';');
    std::string_view part = TrimAscii(line.substr(0, semi));
    line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view name = TrimAscii(part.substr(0, eq));
    if (!IsCookieName(name)) continue;
    std::string_view value = eq == std::string_view::npos ? "" : part.substr(eq + 1);
    if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (!std::all_of(value.begin(), value.end(),
                     [](char c) { return IsCookieValueByte(static_cast<unsigned char>(c)); })) {
      continue;
    }
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

std::string FormatSetCookie(const CookieOptions& c) {
  if (!IsCookieName(c.name)) return "";
  std::string out = c.name;
  out += '=';
  std::string value;
  for (unsigned char b : c.value) {
    if (IsCookieValueByte(b)) value += static_cast<char>(b);
  }
  if (value.find_first_of(" ,") != std::string::npos) value = "\"" + value + "\"";
  out += value;
  if (!c.path.empty()) {
    out += "; Path=";
    for (unsigned char b : c.path) {
      if (b >= 0x20 && b < 0x7f && b != ';') out += static_cast<char>(b);
    }
  }
  if (!c.domain.empty() && (IsCookieDomainName(c.domain) || IsIPv4(c.domain))) {
    out += "; Domain=";
    out += c.domain[0] == '.' ? c.domain.substr(1) : c.domain;
  }
  if (c.max_age > 0) {
    out += fmt::format("; Max-Age={}", c.max_age);
  } else if (c.max_age < 0) {
    out += "; Max-Age=0";
  }
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  if (c.same_site == "Lax" || c.same_site == "Strict" || c.same_site == "None") {
    out += "; SameSite=" + c.same_site;
  }
  return out;
}

std::string MediaType::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

base::Result<MediaType> ParseMediaType(std::string_view v) {
  MediaType mt;
  size_t semi = v.find(';');
  std::string_view base_part = v.substr(0, semi);
  mt.type = ToLower(TrimAscii(base_part));
  // Go trims Unicode spaces; ASCII ones are what matters here.
  if (auto st = CheckMediaType(mt.type); !st) return base::Err(st.error());
  v = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  while (!v.empty()) {
    v = TrimLeftSpace(v);
    if (v.empty()) break;
    // consume one "; key=value"
    std::string_view rest = v;
    std::string key;
    std::string value;
    bool ok = false;
    if (rest[0] == ';') {
      rest = TrimLeftSpace(rest.substr(1));
      auto [param, r2] = ConsumeToken(rest);
      key = ToLower(param);
      rest = TrimLeftSpace(r2);
      if (!key.empty() && !rest.empty() && rest[0] == '=') {
        rest = TrimLeftSpace(rest.substr(1));
        auto [val, r3] = ConsumeValue(rest);
        if (!(val.empty() && r3 == rest)) {
          value = std::move(val);
          rest = r3;
          ok = true;
        }
      }
    }
    if (!ok) {
      if (TrimAscii(v) == ";") break;  // a trailing semicolon
      return base::Err("mime: invalid media parameter");
    }
    for (const auto& [k, existing] : mt.params) {
      if (k == key) return base::Err("mime: duplicate parameter name");
    }
    mt.params.emplace_back(std::move(key), std::move(value));
    v = rest;
  }
  return mt;
}

void MultipartForm::RemoveFiles() {
  for (auto& [name, file] : files) {
    if (!file.path.empty()) {
      ::unlink(file.path.c_str());
      file.path.clear();
    }
  }
}

base::Result<MultipartForm> ParseMultipart(const ReadFunc& read, std::string_view boundary,
                                           const MultipartLimits& limits) {
  if (boundary.empty()) return base::Err("no multipart boundary param in Content-Type");
  MultipartReader reader(read, boundary, limits);
  return reader.Run();
}

std::string AttachmentDisposition(std::string_view filename) {
  bool plain = std::all_of(filename.begin(), filename.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
  if (plain) {
    std::string out = "attachment; filename=\"";
    for (char c : filename) {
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

std::string FormatHttpDate(int64_t unix_sec) {
  int64_t days = unix_sec / 86400;
  int64_t secs = unix_sec % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  int64_t y;
  int m, d;
  base::CivilFromDays(days, y, m, d);
  const int wd = static_cast<int>(((days % 7) + 11) % 7);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd], d, kMonths[m - 1], y,
                     secs / 3600, secs / 60 % 60, secs % 60);
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  auto f = SplitSpaces(text);
  int d = 0, y = 0, h = 0, mi = 0, s = 0;
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  if (f.size() == 6 && f[0].size() == 4 && f[0].back() == ',' &&
      IsWeekday(f[0].substr(0, 3), false) && ParseDigits(f[1], 2, 2, d) && MonthIndex(f[2]) &&
      ParseDigits(f[3], 4, 4, y) && ParseClock(f[4], h, mi, s) && f[5] == "GMT") {
    return MakeTime(y, MonthIndex(f[2]), d, h, mi, s);
  }
  // "Monday, 02-Jan-06 15:04:05 GMT"
  if (f.size() == 4 && f[0].size() > 1 && f[0].back() == ',' &&
      IsWeekday(f[0].substr(0, f[0].size() - 1), true) && f[1].size() == 9 && f[1][2] == '-' &&
      f[1][6] == '-' && ParseDigits(f[1].substr(0, 2), 2, 2, d) && MonthIndex(f[1].substr(3, 3)) &&
      ParseDigits(f[1].substr(7, 2), 2, 2, y) && ParseClock(f[2], h, mi, s) && !f[3].empty()) {
    y += y >= 69 ? 1900 : 2000;
    return MakeTime(y, MonthIndex(f[1].substr(3, 3)), d, h, mi, s);
  }
  // "Mon Jan  2 15:04:05 2006"
  if (f.size() == 5 && IsWeekday(f[0], false) && MonthIndex(f[1]) && ParseDigits(f[2], 1, 2, d) &&
      ParseClock(f[3], h, mi, s) && ParseDigits(f[4], 4, 4, y)) {
    return MakeTime(y, MonthIndex(f[1]), d, h, mi, s);
  }
  return std::nullopt;
}

base::Result<std::vector<ByteRange>> ParseRange(std::string_view s, uint64_t size) {
  std::vector<ByteRange> ranges;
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
        n = std::min(n, size);
        r.start = size - n;
        r.length = size - r.start;
      } else {
        uint64_t i = ParseUint(start, ok);
        if (!ok) return base::Err("invalid range");
        if (i >= size) {
          no_overlap = true;
          goto next;
        }
        r.start = i;
        if (end.empty()) {
          r.length = size - r.start;
        } else {
          uint64_t e = ParseUint(end, ok);
          if (!ok || r.start > e) return base::Err("invalid range");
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
  if (no_overlap && ranges.empty()) return base::Err(base::ErrorCode::kNoOverlap, "{}", kNoOverlap);
  return ranges;
}

}  // namespace ferrix::http
