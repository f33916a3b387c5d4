#include "scheduler/cron.h"

#include <date/tz.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <ctime>
#include <exception>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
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
  if ((!neg && u >= kCutoff) || (neg && u > kCutoff)) return fail("value out of range");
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
constexpr Bounds kDow{0, 6, kDayNames, 7};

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
  if (*n < 0) return Err("negative number ({}) not allowed: {}", *n, expr);
  return static_cast<uint64_t>(*n);
}

Result<uint64_t> ParseIntOrName(std::string_view expr, const Bounds& r) {
  if (r.names != nullptr && expr.size() == 3) {
    const std::string lower = base::ToLower(expr);
    for (size_t k = 0; k < r.names_size; ++k) {
      if (r.names[k] == lower) return r.min + k;
    }
  }
  return ParseNumber(expr);
}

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

std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < s.size()) {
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

// ---- SpecSchedule -------------------------------------------------------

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
    spec = TrimSpace(spec.substr(space));
  }
  if (spec.starts_with("@")) return Err("parser does not accept descriptors: {}", spec);
  const auto fields = SplitFields(spec);
  if (fields.size() != 6) {
    return Err("expected exactly {} fields, found {}: {}", 6, fields.size(), JoinFields(fields));
  }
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

// ---- Cron ---------------------------------------------------------------

Cron::~Cron() { Stop(); }

Result<EntryID> Cron::AddFunc(std::string_view spec, Func fn) {
  auto schedule = ParseCron(spec);
  if (!schedule) return Err(schedule.error());
  return Schedule(std::move(*schedule), std::move(fn));
}

EntryID Cron::Schedule(SpecSchedule schedule, Func fn) {
  std::lock_guard lock(mu_);
  const EntryID id = ++last_id_;
  Rec& rec = entries_[id];
  rec.schedule = std::move(schedule);
  rec.fn = std::make_shared<const Func>(std::move(fn));
  if (running_) {
    SetNextLocked(id, rec, base::Time::Now());
    cv_.notify_all();
  }
  return id;
}

void Cron::Remove(EntryID id) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  queue_.erase({it->second.next.unix_sec, id});
  entries_.erase(it);
  cv_.notify_all();
}

std::optional<EntryInfo> Cron::Entry(EntryID id) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return EntryInfo{id, it->second.next, it->second.prev};
}

std::vector<EntryInfo> Cron::Entries() const {
  std::lock_guard lock(mu_);
  std::vector<EntryInfo> out;
  out.reserve(entries_.size());
  for (const auto& [id, rec] : entries_) out.push_back(EntryInfo{id, rec.next, rec.prev});
  return out;
}

bool Cron::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Cron::Start() {
  std::lock_guard lock(mu_);
  if (running_) return;
  running_ = true;
  const uint64_t generation = ++generation_;
  queue_.clear();
  const base::Time now = base::Time::Now();
  for (auto& [id, rec] : entries_) SetNextLocked(id, rec, now);
  // A runner from an earlier Start is joined by the Stop that ended it.
  runner_ = std::thread([this, generation] { Run(generation); });
}

void Cron::Stop() {
  std::thread runner;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    ++generation_;
    queue_.clear();
    runner = std::move(runner_);
  }
  cv_.notify_all();
  if (runner.joinable()) runner.join();
}

void Cron::SetNextLocked(EntryID id, Rec& rec, const base::Time& now) {
  queue_.erase({rec.next.unix_sec, id});
  rec.next = rec.schedule.Next(now);
  if (!rec.next.IsZero()) queue_.insert({rec.next.unix_sec, id});
}

void Cron::FireLocked(EntryID id, const Rec& rec) {
  try {
    std::thread([id, fn = rec.fn] {
      try {
        (*fn)();
      } catch (const std::exception& e) {
        FERRIX_LOG("cron entry {} ended with an exception: {}", id, e.what());
      } catch (...) {
        FERRIX_LOG("cron entry {} ended with an exception", id);
      }
    }).detach();
  } catch (const std::system_error& e) {
    FERRIX_LOG("cron entry {} could not start: {}", id, e.what());
  }
}

void Cron::Run(uint64_t generation) {
  std::unique_lock lock(mu_);
  while (generation_ == generation) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto deadline = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(queue_.begin()->first)));
    if (std::chrono::system_clock::now() < deadline) {
      // Woken early by a change of entries, or by the deadline: look again.
      cv_.wait_until(lock, deadline);
      continue;
    }
    const base::Time now = base::Time::Now();
    while (!queue_.empty() && queue_.begin()->first <= now.unix_sec) {
      const EntryID id = queue_.begin()->second;
      Rec& rec = entries_.at(id);
      FireLocked(id, rec);
      rec.prev = rec.next;
      SetNextLocked(id, rec, now);
    }
  }
}

}  // namespace ferrix::scheduler
