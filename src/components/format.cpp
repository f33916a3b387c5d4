/*
 * Turns byte counts, durations and times into short display texts. The functions keep no state and
 * don't call each other; the two page date formats share one table of month names. Sizes pick
 * their unit from the exact count before rounding, while the durations round first and split into
 * units afterwards, so a carry reaches the larger unit.
 */
#include "components/format.h"

#include <algorithm>

#include <fmt/format.h>

namespace ferrix::components {
namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string formatBytes(std::int64_t bytes) {
  constexpr std::int64_t kUnit = 1024;
  if (bytes < kUnit) return fmt::format("{} B", bytes);
  std::int64_t div = kUnit;
  int exp = 0;
  // Each pass moves one unit up, keeping div and exp in step. For 1536 it doesn't run, giving 1.5
  // and 'K'. INT64_MAX ends with exp at 5, the 'E', so the index stays inside the string.
  for (std::int64_t n = bytes / kUnit; n >= kUnit; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(bytes) / static_cast<double>(div),
                     "KMGTPE"[exp]);
}

std::string formatDuration(std::chrono::nanoseconds duration) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // Round to the nearest second, halves away from zero, saturating like a
  // 64-bit nanosecond count does.
  const std::int64_t ns = duration.count();
  constexpr std::int64_t kSec = 1'000'000'000;
  // The remainder takes the sign of ns: for -1.5 s rem is -0.5 s and rounded is -1 s, then the
  // half moves it on to -2 s.
  std::int64_t rem = ns % kSec;
  std::int64_t rounded = ns - rem;
  if (rem < 0) rem = -rem;
  if (rem + rem >= kSec) {
    if (ns < 0) {
      // The limit is tested before stepping a second, because signed overflow would be undefined.
      rounded = rounded < INT64_MIN + kSec ? INT64_MIN : rounded - kSec;
    } else {
      rounded = rounded > INT64_MAX - kSec ? INT64_MAX : rounded + kSec;
    }
  }
  const nanoseconds d(rounded);
  const auto h = std::chrono::duration_cast<hours>(d).count();
  const auto m = std::chrono::duration_cast<minutes>(d % hours(1)).count();
  const auto s = std::chrono::duration_cast<seconds>(d % minutes(1)).count();
  if (h <= 0) {
    if (m <= 0) return fmt::format("{}s", s);
    return fmt::format("{}m {}s", m, s);
  }
  return fmt::format("{}h {}m {}s", h, m, s);
}

std::string HumanDuration(std::chrono::nanoseconds duration) {
  const std::int64_t ms = std::max<std::int64_t>(0, duration.count() / 1'000'000);
  if (ms < 1000) return fmt::format("{} ms", ms);
  if (ms < 60'000) {
    // 11540 ms gives 115 tenths, so "11.5 s". 59950 ms gives 600 tenths and falls through to the
    // minutes, where it reads "1 min" instead of "60.0 s".
    const std::int64_t tenths = (ms + 50) / 100;
    if (tenths < 600) {
      if (tenths % 10 == 0) return fmt::format("{} s", tenths / 10);
      return fmt::format("{}.{} s", tenths / 10, tenths % 10);
    }
  }
  const std::int64_t secs = (ms + 500) / 1000;
  if (secs < 3600) {
    if (secs % 60 == 0) return fmt::format("{} min", secs / 60);
    return fmt::format("{} min {} s", secs / 60, secs % 60);
  }
  // Minutes come from the already rounded seconds: 3730 s becomes 62 minutes, "1 h 2 min".
  const std::int64_t mins = (secs + 30) / 60;
  if (mins % 60 == 0) return fmt::format("{} h", mins / 60);
  return fmt::format("{} h {} min", mins / 60, mins % 60);
}

std::string FormatSizeText(std::int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1048576) return fmt::format("{:.2f} KB", static_cast<double>(bytes) / 1024);
  if (bytes >= 1073741824) {
    return fmt::format("{:.2f} GB", static_cast<double>(bytes) / 1073741824);
  }
  return fmt::format("{:.2f} MB", static_cast<double>(bytes) / 1048576);
}

std::string FormatPageDateTime(const base::Time& t) {
  const base::Civil c = base::ToCivil(t);
  // Civil months count from 1, the table from 0.
  return fmt::format("{} {:02d}, {:04d} {:02d}:{:02d}:{:02d}", kMonths[c.month - 1], c.day, c.year,
                     c.hour, c.minute, c.second);
}

std::string FormatPageDate(const base::Time& t) {
  const base::Civil c = base::ToCivil(t);
  return fmt::format("{} {:02d}, {:04d}", kMonths[c.month - 1], c.day, c.year);
}

std::string FormatListDateTime(const base::Time& t) {
  const base::Civil c = base::ToCivil(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

}  // namespace ferrix::components
