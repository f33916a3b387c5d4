#include "base/duration.h"

namespace ferrix::base {
namespace {

// Writes the fraction v / 10^prec without trailing zeros (and without the
// point when it is zero) in front of pos; returns the integer part.
uint64_t PrependFraction(std::string& out, uint64_t v, int prec) {
  bool print = false;
  std::string frac;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatDuration(int64_t ns) {
  const bool neg = ns < 0;
  // Two's complement negation keeps INT64_MIN exact.
  uint64_t u = neg ? ~static_cast<uint64_t>(ns) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ull) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000ull) {
      prec = 0;
      out = "ns";
    } else if (u < 1'000'000ull) {
      prec = 3;
      out = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      out = "ms";
    }
    u = PrependFraction(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace ferrix::base
