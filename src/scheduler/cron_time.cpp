#include "scheduler/cron_time.h"

#include <date/tz.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <ctime>
#include <exception>
#include <optional>

namespace ferrix::scheduler {
namespace {

using base::Err;
using base::Result;

// ---- activation times ---------------------------------------------------

constexpr int64_t kDay = 86400;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The smallest set bit of bits at or above from, or -1.
int NextBit(uint64_t bits, int from, int max) {
  if (from > max) return -1;
  const uint64_t masked = (bits & ~SpecSchedule::kStarBit) >> from << from;
  if (masked == 0) return -1;
  const int b = std::countr_zero(masked);
  return b <= max ? b : -1;
}

bool DayMatches(const SpecSchedule& s, int day, int weekday) {
  const bool dom_match = (s.dom >> day) & 1;
  const bool dow_match = (s.dow >> weekday) & 1;
  if ((s.dom & SpecSchedule::kStarBit) || (s.dow & SpecSchedule::kStarBit)) {
    return dom_match && dow_match;
  }
  return dom_match || dow_match;
}

// The first wall-clock time (seconds of the local calendar since 1970) at or
// after w that matches every field, or nullopt past the end of year_limit.
std::optional<int64_t> NextWallMatch(const SpecSchedule& s, int64_t w, int64_t year_limit) {
  for (;;) {
    const int64_t days = FloorDiv(w, kDay);
    const int64_t sod = w - days * kDay;
    int64_t y;
    int m;
    int d;
    base::CivilFromDays(days, y, m, d);
    if (y > year_limit) return std::nullopt;
    if (!((s.month >> m) & 1)) {
      w = base::DaysFromCivil(m == 12 ? y + 1 : y, m == 12 ? 1 : m + 1, 1) * kDay;
      continue;
    }
    const int weekday = static_cast<int>(((days % 7) + 11) % 7);
    if (!DayMatches(s, d, weekday)) {
      w = (days + 1) * kDay;
      continue;
    }
    const int h = static_cast<int>(sod / 3600);
    const int mi = static_cast<int>(sod / 60 % 60);
    const int sec = static_cast<int>(sod % 60);
    const int nh = NextBit(s.hour, h, 23);
    if (nh < 0) {
      w = (days + 1) * kDay;
      continue;
    }
    if (nh > h) {
      w = days * kDay + nh * 3600;
      continue;
    }
    const int nm = NextBit(s.minute, mi, 59);
    if (nm < 0) {
      w = days * kDay + (h + 1) * 3600;
      continue;
    }
    if (nm > mi) {
      w = days * kDay + h * 3600 + nm * 60;
      continue;
    }
    const int ns = NextBit(s.second, sec, 59);
    if (ns < 0) {
      w = days * kDay + h * 3600 + (mi + 1) * 60;
      continue;
    }
    return days * kDay + h * 3600 + mi * 60 + ns;
  }
}

// The instants (ascending, at most two) whose wall clock in the zone reads w:
// none in a gap, two in an overlap. Offsets change at most once within a day
// on either side of w in every real zone.
int Instants(const Zone& zone, int64_t w, int64_t out[2]) {
  const int32_t before = zone.OffsetAt(w - kDay);
  const int32_t after = zone.OffsetAt(w + kDay);
  int n = 0;
  // The larger offset gives the earlier instant.
  const int32_t first = std::max(before, after);
  const int32_t second = std::min(before, after);
  if (zone.OffsetAt(w - first) == first) out[n++] = w - first;
  if (second != first && zone.OffsetAt(w - second) == second) out[n++] = w - second;
  return n;
}

}  // namespace

// ---- Zone ---------------------------------------------------------------

Zone Zone::Local() { return Zone(Kind::kLocal, nullptr, "Local"); }

Zone Zone::Utc() { return Zone(Kind::kUtc, nullptr, "UTC"); }

Result<Zone> Zone::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return Utc();
  if (name == "Local") return Local();
  if (name.find("..") != std::string_view::npos || name[0] == '/' || name[0] == '\\') {
    return Err("time: invalid location name");
  }
  try {
    const date::time_zone* tz = date::locate_zone(name);
    return Zone(Kind::kNamed, tz, std::string(name));
  } catch (const std::exception&) {
    return Err("unknown time zone {}", name);
  }
}

int32_t Zone::OffsetAt(int64_t unix_sec) const {
  switch (kind_) {
    case Kind::kUtc:
      return 0;
    case Kind::kNamed: {
      const auto info = tz_->get_info(date::sys_seconds{std::chrono::seconds{unix_sec}});
      return static_cast<int32_t>(info.offset.count());
    }
    case Kind::kLocal:
      break;
  }
  const std::time_t t = static_cast<std::time_t>(unix_sec);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

base::Time Zone::At(int64_t unix_sec) const {
  switch (kind_) {
    case Kind::kUtc:
      return base::Time::LocalFromUnix(unix_sec).Utc();
    case Kind::kNamed: {
      const auto info = tz_->get_info(date::sys_seconds{std::chrono::seconds{unix_sec}});
      base::Time t;
      t.unix_sec = unix_sec;
      t.offset = static_cast<int32_t>(info.offset.count());
      t.zone = info.abbrev;
      return t;
    }
    case Kind::kLocal:
      break;
  }
  return base::Time::LocalFromUnix(unix_sec);
}

// ---- SpecSchedule::Next -------------------------------------------------

base::Time SpecSchedule::Next(const base::Time& after) const {
  constexpr uint64_t kAllHours = (uint64_t{1} << 24) - 1;
  // Schedules that allow every hour follow elapsed time through a repeated hour.
  const bool elapsed = (hour & kAllHours) == kAllHours;
  const int64_t u0 = after.unix_sec + 1;
  const int64_t start_wall = u0 + zone.OffsetAt(u0);
  int64_t start_year;
  int start_month;
  int start_day;
  base::CivilFromDays(FloorDiv(start_wall, kDay), start_year, start_month, start_day);
  const int64_t year_limit = start_year + 5;

  // A wall time before u0's own can still belong to a later instant when the
  // offset drops (a repeated hour) soon after u0.
  const int32_t o0 = zone.OffsetAt(u0);
  int64_t w = u0 + o0;
  if (zone.OffsetAt(u0 + kDay) < o0) {
    int64_t lo = u0;  // the first instant with another offset lies in (lo, hi]
    int64_t hi = u0 + kDay;
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      (zone.OffsetAt(mid) == o0 ? lo : hi) = mid;
    }
    w = std::min(w, hi + zone.OffsetAt(hi));
  }

  std::optional<int64_t> best;
  int32_t max_offset = 0;  // the largest offset near best, once there is one
  for (;;) {
    const auto match = NextWallMatch(*this, w, year_limit);
    // Every instant of a later wall time is at least w - max_offset.
    if (!match || (best && *match - max_offset >= *best)) break;
    w = *match;
    int64_t instants[2];
    const int n = Instants(zone, w, instants);
    for (int k = 0; k < n; ++k) {
      if (k > 0 && !elapsed) break;  // the second occurrence of a wall time
      const int64_t u = instants[k];
      if (u < u0) continue;
      if (!best) max_offset = std::max(zone.OffsetAt(u - kDay), zone.OffsetAt(u + kDay));
      if (!best || u < *best) best = u;
      break;
    }
    ++w;
  }
  if (!best) return base::Time{};
  return base::Time::LocalFromUnix(*best);
}

}  // namespace ferrix::scheduler
