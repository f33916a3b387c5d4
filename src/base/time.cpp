/*
 * Converts between Unix seconds, civil dates and the system clock, keeping nanoseconds apart from
 * whole seconds. The stored seconds count from the epoch in UTC; the offset changes only what
 * ToCivil shows, not the instant. C++ division truncates toward zero, so code that splits a
 * negative count borrows one from the larger unit to keep the remainder non-negative.
 */
#include "base/time.h"

#include <ctime>
#include <limits>

namespace ferrix::base {
namespace {

constexpr int64_t kNanos = 1'000'000'000;

void LocalZone(int64_t unix_sec, int32_t& offset, std::string& zone) {
  std::time_t t = static_cast<std::time_t>(unix_sec);
  std::tm tm{};
  // The C library returns null when the year does not fit in tm; the instant is then shown in UTC.
  if (localtime_r(&t, &tm) == nullptr) {
    offset = 0;
    zone = "UTC";
    return;
  }
  offset = static_cast<int32_t>(tm.tm_gmtoff);
  zone = tm.tm_zone ? tm.tm_zone : "";
}

}  // namespace

int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  // Years start in March here, so a leap day comes last. 1970-01-01 becomes year 1969, era 4, day
  // 135080 of the era: 4 * 146097 + 135080 - 719468 = 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing: the last day of an era, 146096, gives 145999 / 365 =
  // 399, where a plain division would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::LocalFromUnix(int64_t unix_sec, int32_t nsec) {
  Time t;
  t.unix_sec = unix_sec;
  t.nsec = nsec;
  LocalZone(unix_sec, t.offset, t.zone);
  return t;
}

Time Time::WithOffset(int64_t unix_sec, int32_t nsec, int32_t offset) {
  Time t = LocalFromUnix(unix_sec, nsec);
  if (t.offset != offset) {
    t.offset = offset;
    t.zone = offset == 0 ? "UTC" : "";
  }
  return t;
}

Time Time::Utc() const {
  Time t = *this;
  t.offset = 0;
  t.zone = "UTC";
  return t;
}

Time Time::AddNanos(int64_t ns) const {
  Time t = *this;
  // The remainder of ns keeps its sign, so total stays above -1 s and below 2 s, and one borrow or
  // carry is enough.
  int64_t total = static_cast<int64_t>(t.nsec) + ns % kNanos;
  t.unix_sec += ns / kNanos;
  if (total < 0) {
    total += kNanos;
    t.unix_sec -= 1;
  } else if (total >= kNanos) {
    total -= kNanos;
    t.unix_sec += 1;
  }
  t.nsec = static_cast<int32_t>(total);
  return t;
}

int64_t Time::Sub(const Time& o) const {
  const int64_t ds = unix_sec - o.unix_sec;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Saturates a second early so that adding the nanosecond difference below cannot overflow.
  if (ds > kMax / kNanos - 1) return kMax;
  if (ds < kMin / kNanos + 1) return kMin;
  return ds * kNanos + (nsec - o.nsec);
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(unix_sec)) +
                                  duration_cast<system_clock::duration>(nanoseconds(nsec)));
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  int64_t sec = ns / kNanos;
  int64_t rem = ns % kNanos;
  if (rem < 0) {
    rem += kNanos;
    sec -= 1;
  }
  return LocalFromUnix(sec, static_cast<int32_t>(rem));
}

Civil ToCivil(const Time& t) {
  const int64_t local = t.unix_sec + t.offset;
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nsec = t.nsec;
  // Adding 11 keeps the sum positive before 1970: day -1 gives (-1 + 11) % 7 = 3, a Wednesday.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

}  // namespace ferrix::base
