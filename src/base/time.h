#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ferrix::base {

// A point in time together with the zone it is shown in, like a Go time value.
// The zero value is 0001-01-01 00:00:00 UTC (it is what "no time" reads as).
struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t unix_sec = kZeroUnix;  // seconds since 1970-01-01 UTC
  int32_t nsec = 0;              // 0..999'999'999
  int32_t offset = 0;            // seconds east of UTC of the shown zone
  std::string zone = "UTC";      // abbreviation of the shown zone ("CET", "UTC")

  bool IsZero() const { return unix_sec == kZeroUnix && nsec == 0; }

  // The current time in the server's local zone.
  static Time Now();
  // The instant shown in the server's local zone.
  static Time LocalFromUnix(int64_t unix_sec, int32_t nsec = 0);
  // The instant shown with a fixed offset; the zone name is taken from the local
  // zone when the offsets agree, else left empty (formatted as a numeric offset).
  static Time WithOffset(int64_t unix_sec, int32_t nsec, int32_t offset);

  Time Local() const { return LocalFromUnix(unix_sec, nsec); }
  Time Utc() const;
  Time AddNanos(int64_t ns) const;

  // Nanoseconds from other to this (may be negative); saturates like Go.
  int64_t Sub(const Time& other) const;
  bool Before(const Time& o) const { return Sub(o) < 0; }
  bool After(const Time& o) const { return Sub(o) > 0; }
  bool Equal(const Time& o) const { return unix_sec == o.unix_sec && nsec == o.nsec; }

  std::chrono::system_clock::time_point ToSystem() const;
  static Time FromSystem(std::chrono::system_clock::time_point tp);
};

// Broken-down wall-clock fields of a Time in its own offset.
struct Civil {
  int64_t year;
  int month;   // 1..12
  int day;     // 1..31
  int hour;    // 0..23
  int minute;  // 0..59
  int second;  // 0..59
  int32_t nsec;
  int weekday;  // 0 = Sunday
  int yday;     // 1..366
};

Civil ToCivil(const Time& t);
// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int m, int d);
void CivilFromDays(int64_t days, int64_t& y, int& m, int& d);

}  // namespace ferrix::base
