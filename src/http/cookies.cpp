// The Cookie and Set-Cookie headers, with Go's rules for names, values and domains.

#include <algorithm>

#include <fmt/format.h>

#include "http/parse.h"
#include "http/tokens.h"

namespace ferrix::http {
namespace {

// The empty check is needed because all_of is true on an empty range; without it a cookie part
// such as "=x" would pass with no name.
bool IsCookieName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); });
}

// Printable ASCII without the quote, semicolon and backslash. Space and comma pass;
// FormatSetCookie wraps a value holding them in quotes.
bool IsCookieValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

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

// Four decimal parts of one to three digits, up to 255. The loop runs while i <= size so that a
// trailing dot, as in "1.2.3.4.", still reaches the empty-part check and fails.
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

}  // namespace

// A pair with a bad name or value is skipped and the rest are kept, in header order with
// duplicates. A part without '=' gives its name with an empty value.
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
    // The size test keeps a lone quote from counting as an opening and closing pair; it then fails
    // the byte check.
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

// A bad name gives "", while bad bytes in the value are dropped: "a;b" is written as "ab".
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
  // An unusable domain is left out and the cookie is still written. A leading dot is cut off.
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

}  // namespace ferrix::http
