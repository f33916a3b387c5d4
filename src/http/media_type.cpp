// Media types with parameters, as Go's mime package reads them.

#include <cstring>

#include "base/strings.h"
#include "http/parse.h"
#include "http/tokens.h"
#include "http/util.h"

namespace ferrix::http {
namespace {

// strchr also matches the terminating NUL of the list, so the test on c keeps a NUL byte from
// counting as special.
bool IsTSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != 0; }
bool IsMimeTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && !IsTSpecial(static_cast<char>(c));
}
std::string_view TrimLeftSpace(std::string_view s) { return base::TrimLeft(s); }

// Splits v after its longest run of token characters. Both halves are views into v, and the first
// may be empty, which callers check themselves.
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
    // The rest starts after the closing quote, so a quoted empty value comes back with a changed
    // rest and is not taken for a failure.
    if (r == '"') return {out, v.substr(i + 1)};
    // An unneeded backslash escape is a literal backslash (Windows paths).
    if (r == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      // The pre-increment skips the backslash: \" adds a bare quote, while in C:\dir the d is not
      // special and the backslash stays.
      out += v[++i];
      continue;
    }
    if (r == '\r' || r == '\n') return {"", v};
    out += r;
  }
  return {"", v};
}

// A type without a slash passes, as "text" does, but "text/" and "text/plain x" fail.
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

}  // namespace

// The comparison is exact and stored names are lower case, so ask in lower case. A missing
// parameter and an empty one both give "".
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
  // The remainder keeps its leading ";", which the loop expects in front of each parameter.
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
      // v has not moved, since the attempt worked on the copy in rest. So "; " ends the list
      // quietly, while ";;" or "; a" is an error.
      if (TrimAscii(v) == ";") break;  // a trailing semicolon
      return base::Err("mime: invalid media parameter");
    }
    for (const auto& [k, existing] : mt.params) {
      // Keys are already lower case here, so "a=1; A=2" counts as a duplicate.
      if (k == key) return base::Err("mime: duplicate parameter name");
    }
    mt.params.emplace_back(std::move(key), std::move(value));
    v = rest;
  }
  return mt;
}

}  // namespace ferrix::http
