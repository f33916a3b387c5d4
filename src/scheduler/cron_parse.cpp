/*
 * Turns a six-field cron expression into a SpecSchedule, one 64-bit mask per field. ParseCron
 * takes off an optional zone prefix, splits the rest on white space and hands each word, with the
 * bounds for its position, to ParseField, which ORs together what ParseRange yields for each
 * comma-separated element. Failures travel up as Result errors and the first one ends the parse,
 * so the order of the checks decides which message a caller sees. The pieces are views into the
 * caller's text, which has to outlive them.
 */
#include "scheduler/cron_parse.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"

namespace ferrix::scheduler {
namespace {

using base::Err;
using base::Result;

// ---- text helpers -------------------------------------------------------

using base::Quote;
using base::TrimSpace;

std::string JoinFields(const std::vector<std::string_view>& fields) {
  std::string out = "[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ' ';
    out.append(fields[i]);
  }
  out += ']';
  return out;
}

// Decimal conversion with an optional sign; the error reads like the
// conversion's own ("...: invalid syntax", "...: value out of range").
Result<int64_t> Atoi(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Err("strconv.Atoi: parsing {}: {}", Quote(s), why);
  };
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  // Catches the empty string and a lone sign, which the digit loop would otherwise let through as
  // 0.
  if (i == s.size()) return fail("invalid syntax");
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t u = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return fail("invalid syntax");
    const auto d = static_cast<uint64_t>(c - '0');
    // Overflow is reported at once, whatever follows.
    if (u > kMax / 10 || (u == kMax / 10 && d > kMax % 10)) return fail("value out of range");
    u = u * 10 + d;
  }
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  // The negative side has room for one more magnitude: "-9223372036854775808" passes, the same
  // digits without the sign do not.
  if ((!neg && u >= kCutoff) || (neg && u > kCutoff)) return fail("value out of range");
  // Negating in unsigned arithmetic avoids the signed overflow that -(2^63) would cause.
  return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

// ---- parser -------------------------------------------------------------

struct Bounds {
  uint64_t min;
  uint64_t max;
  const std::string_view* names;  // names[k] is the value min + k; nullptr when none
  size_t names_size;
};

constexpr std::string_view kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::string_view kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr Bounds kSeconds{0, 59, nullptr, 0};
constexpr Bounds kMinutes{0, 59, nullptr, 0};
constexpr Bounds kHours{0, 23, nullptr, 0};
constexpr Bounds kDom{1, 31, nullptr, 0};
constexpr Bounds kMonths{1, 12, kMonthNames, 12};
// Sunday is 0 only; 7 lies above the maximum, and "sat-sun" is refused because 6 is beyond 0.
constexpr Bounds kDow{0, 6, kDayNames, 7};

// The result has at least one part, even for an empty s, so callers may index [0] unchecked.
// Adjacent separators give empty parts: "1,,2" has three.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t hit = s.find(sep, start);
    if (hit == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, hit - start));
    start = hit + 1;
  }
}

Result<uint64_t> ParseNumber(std::string_view expr) {
  auto n = Atoi(expr);
  if (!n) return Err("failed to parse int from {}: {}", expr, n.error().message);
  // Range ends have already been split at '-', so a minus sign gets this far only in a step.
  if (*n < 0) return Err("negative number ({}) not allowed: {}", *n, expr);
  return static_cast<uint64_t>(*n);
}

// A name counts from the field's minimum: "MAR" is found at k = 2 and gives 1 + 2 = 3. Any other
// word falls through to ParseNumber, so a misspelt name is reported as a bad integer.
Result<uint64_t> ParseIntOrName(std::string_view expr, const Bounds& r) {
  if (r.names != nullptr && expr.size() == 3) {
    const std::string lower = base::ToLower(expr);
    for (size_t k = 0; k < r.names_size; ++k) {
      if (r.names[k] == lower) return r.min + k;
    }
  }
  return ParseNumber(expr);
}

// Needs max below 64, or the shift is undefined, and a step above 0, or the loop never ends;
// ParseRange checks both first. For 8, 10 and 2 it sets bits 8 and 10.
uint64_t Bits(uint64_t min, uint64_t max, uint64_t step) {
  uint64_t bits = 0;
  for (uint64_t i = min; i <= max; i += step) bits |= uint64_t{1} << i;
  return bits;
}

// One list element: "*", "?", a value, a range a-b, each with an optional /step.
Result<uint64_t> ParseRange(std::string_view expr, const Bounds& r) {
  const auto range_and_step = Split(expr, '/');
  const auto low_and_high = Split(range_and_step[0], '-');
  const bool single = low_and_high.size() == 1;
  uint64_t start;
  uint64_t end;
  uint64_t step = 1;
  uint64_t extra = 0;
  if (low_and_high[0] == "*" || low_and_high[0] == "?") {
    start = r.min;
    end = r.max;
    extra = SpecSchedule::kStarBit;
  } else {
    auto lo = ParseIntOrName(low_and_high[0], r);
    if (!lo) return Err(lo.error());
    start = *lo;
    if (low_and_high.size() == 1) {
      end = start;
    } else if (low_and_high.size() == 2) {
      auto hi = ParseIntOrName(low_and_high[1], r);
      if (!hi) return Err(hi.error());
      end = *hi;
    } else {
      return Err("too many hyphens: {}", expr);
    }
  }
  if (range_and_step.size() == 2) {
    auto s = ParseNumber(range_and_step[1]);
    if (!s) return Err(s.error());
    step = *s;
    // "N/step" runs from N to the field's maximum.
    if (single) end = r.max;
    if (step > 1) extra = 0;
  } else if (range_and_step.size() > 2) {
    return Err("too many slashes: {}", expr);
  }
  if (start < r.min) {
    return Err("beginning of range ({}) below minimum ({}): {}", start, r.min, expr);
  }
  if (end > r.max) return Err("end of range ({}) above maximum ({}): {}", end, r.max, expr);
  // Also catches a stepped start above the maximum: "60/5" in the seconds field has its end set to
  // 59, and 60 is beyond that.
  if (start > end) {
    return Err("beginning of range ({}) beyond end of range ({}): {}", start, end, expr);
  }
  if (step == 0) return Err("step of range should be a positive number: {}", expr);
  return Bits(start, end, step) | extra;
}

Result<uint64_t> ParseField(std::string_view field, const Bounds& r) {
  uint64_t bits = 0;
  for (std::string_view expr : Split(field, ',')) {
    if (expr.empty()) continue;  // empty list elements are ignored
    auto b = ParseRange(expr, r);
    if (!b) return b;
    bits |= *b;
  }
  return bits;
}

}  // namespace

std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < s.size()) {
    // i stands at the start of a character here, because the inner loop advances by whole runes; a
    // space is therefore not looked for inside a multi-byte character.
    const size_t sp = base::SpaceLengthAt(s, i);
    if (sp > 0) {
      i += sp;
      continue;
    }
    const size_t start = i;
    while (i < s.size() && base::SpaceLengthAt(s, i) == 0) i += base::DecodeRune(s, i).length;
    fields.push_back(s.substr(start, i - start));
  }
  return fields;
}

Result<SpecSchedule> ParseCron(std::string_view spec) {
  if (spec.empty()) return Err("empty spec string");
  SpecSchedule s;
  if (spec.starts_with("TZ=") || spec.starts_with("CRON_TZ=")) {
    const size_t eq = spec.find('=');
    // Without a space the whole rest is the zone name and no fields remain.
    const size_t space = std::min(spec.find(' '), spec.size());
    const std::string_view name = spec.substr(eq + 1, space - (eq + 1));
    auto zone = Zone::Load(name);
    if (!zone) return Err("provided bad location {}: {}", name, zone.error().message);
    s.zone = std::move(*zone);
    // The min above keeps space within the string, since substr throws for a start past the end.
    // Trimming brings a descriptor's '@' to the front for the next check.
    spec = TrimSpace(spec.substr(space));
  }
  // Tested after the prefix is gone, so that "TZ=UTC @every 5m" is refused as a descriptor and not
  // as two fields.
  if (spec.starts_with("@")) return Err("parser does not accept descriptors: {}", spec);
  const auto fields = SplitFields(spec);
  if (fields.size() != 6) {
    return Err("expected exactly {} fields, found {}: {}", 6, fields.size(), JoinFields(fields));
  }
  // The rows follow the order of the fields in the text; fields[i] is read with the bounds and
  // stored in the mask of row i.
  struct {
    uint64_t* bits;
    const Bounds* bounds;
  } const targets[] = {{&s.second, &kSeconds}, {&s.minute, &kMinutes}, {&s.hour, &kHours},
                       {&s.dom, &kDom},        {&s.month, &kMonths},   {&s.dow, &kDow}};
  for (size_t i = 0; i < 6; ++i) {
    auto bits = ParseField(fields[i], *targets[i].bounds);
    if (!bits) return Err(bits.error());
    *targets[i].bits = *bits;
  }
  return s;
}

}  // namespace ferrix::scheduler
