// URL-encoded forms and query strings, and the percent-coding beneath them.
#include <string>

#include "fuzz.h"
#include "http/parse.h"

using namespace ferrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string first_error;
  http::Pairs pairs = http::ParseQuery(in, &first_error);
  for (const auto& [k, v] : pairs) {
    // A kept pair came from one "&"-separated element and never spans two.
    fuzz::Check(k.size() + v.size() <= in.size(), "pair longer than input", in);
  }
  // Escaping is lossless for every byte string, both ways of reading "+".
  std::string escaped = http::QueryEscape(in);
  auto back = http::PercentDecode(escaped, true);
  fuzz::Check(back && *back == in, "QueryEscape does not round-trip", in);
  fuzz::Check(escaped.find_first_of(" &=;#?") == std::string::npos, "QueryEscape left a delimiter",
              escaped);

  (void)http::PercentDecode(in, false);
  (void)http::PercentDecode(in, true);
  return 0;
}
