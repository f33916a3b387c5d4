// The Cookie request header, and Set-Cookie lines built from outside values.
#include <string>

#include "fuzz.h"
#include "http/parse.h"

using namespace ferrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  auto f = fuzz::Fields(data, size, 3);
  for (const auto& [name, value] : http::ParseCookieHeader(f[0])) {
    fuzz::Check(!name.empty(), "cookie without name", f[0]);
    fuzz::Check(name.find_first_of(" ;=\"") == std::string::npos, "cookie name not a token", name);
    fuzz::Check(value.find(';') == std::string::npos, "cookie value holds ';'", value);
  }
  // A value from outside (a theme name, say) must never split the header line.
  http::CookieOptions opt;
  opt.name = std::string(f[1]);
  opt.value = std::string(f[2]);
  opt.max_age = static_cast<int>(size) - 100;
  opt.http_only = size & 1;
  opt.same_site = (size & 2) ? "Lax" : "";
  std::string line = http::FormatSetCookie(opt);
  fuzz::Check(line.find_first_of("\r\n") == std::string::npos, "Set-Cookie holds a line break",
              line);
  if (!line.empty()) {
    // What we set reads back as exactly one cookie of that name.
    std::string pair = line.substr(0, line.find(';'));
    auto parsed = http::ParseCookieHeader(pair);
    fuzz::Check(parsed.size() == 1 && parsed[0].first == opt.name, "Set-Cookie does not read back",
                line);
  }
  return 0;
}
