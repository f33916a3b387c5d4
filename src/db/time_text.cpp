/*
 * Turns points in time into the store's text and back. Formatting converts to local time first and
 * writes that zone's offset. Reading walks a Scanner over the text once, left to right, and
 * answers with one shared error when a field is missing, out of range or followed by extra text.
 * The checked fields then become a Unix second, with the written offset taken off again.
 */
#include "db/time_text.h"

#include <cstdlib>

#include <fmt/format.h>

namespace ferrix::db {
namespace {

constexpr std::string_view kZeroText = "0001-01-01 00:00:00+00:00";

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12 because it indexes the table; ParseDbTime checks the month before it calls
// this.
int DaysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// A cursor over the text with small digit readers.
struct Scanner {
  std::string_view s;
  size_t pos = 0;

  bool Done() const { return pos == s.size(); }
  bool Peek(char c) const { return pos < s.size() && s[pos] == c; }
  bool Accept(char c) {
    if (!Peek(c)) return false;
    ++pos;
    return true;
  }
  // Exactly n digits.
  bool Digits(int n, int64_t& out) {
    if (pos + static_cast<size_t>(n) > s.size()) return false;
    int64_t v = 0;
    for (int i = 0; i < n; ++i) {
      const char c = s[pos + static_cast<size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    // Only a full match moves pos or writes out, so a failed read leaves both as they were.
    pos += static_cast<size_t>(n);
    out = v;
    return true;
  }
};

}  // namespace

std::string FormatDbTime(const base::Time& t) {
  if (t.IsZero()) return std::string(kZeroText);
  const base::Time local = t.Local();
  const base::Civil c = base::ToCivil(local);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (c.nsec != 0) {
    // Padding to nine digits keeps the leading zeros: 42100000 becomes 042100000, then 0421. A
    // value other than zero has some digit that is not 0, so the trimming loop stops before the
    // string is empty.
    std::string frac = fmt::format("{:09d}", c.nsec);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  const int32_t off = local.offset;
  // The sign is written once, so the divisions work on the magnitude: -12600 gives 03 and 30,
  // printed as -03:30.
  const int32_t abs_off = off < 0 ? -off : off;
  out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', abs_off / 3600, abs_off / 60 % 60);
  return out;
}

base::Result<base::Time> ParseDbTime(std::string_view text) {
  auto bad = [&] { return base::Err("cannot read \"{}\" as a point in time", text); };
  Scanner sc{text};
  int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, nsec = 0;
  if (!sc.Digits(4, y) || !sc.Accept('-') || !sc.Digits(2, mo) || !sc.Accept('-') ||
      !sc.Digits(2, d)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, static_cast<int>(mo))) return bad();
  int32_t offset = 0;
  if (!sc.Done()) {
    if (!sc.Accept(' ') && !sc.Accept('T') && !sc.Accept('t')) return bad();
    if (!sc.Digits(2, h) || !sc.Accept(':') || !sc.Digits(2, mi)) return bad();
    if (sc.Accept(':')) {
      if (!sc.Digits(2, se)) return bad();
      if (sc.Accept('.') || sc.Accept(',')) {
        int digits = 0;
        while (!sc.Done() && sc.s[sc.pos] >= '0' && sc.s[sc.pos] <= '9') {
          // Digits past the ninth are counted but dropped, without rounding.
          if (digits < 9) nsec = nsec * 10 + (sc.s[sc.pos] - '0');
          ++digits;
          ++sc.pos;
        }
        if (digits == 0) return bad();
        // Scales a short fraction to nanoseconds: .0421 is read as 421 from 4 digits, and five
        // more tens make it 42100000.
        for (int i = digits; i < 9; ++i) nsec *= 10;
      }
    }
    if (h > 23 || mi > 59 || se > 59) return bad();
    if (sc.Accept('Z') || sc.Accept('z')) {
      offset = 0;
    } else if (sc.Peek('+') || sc.Peek('-')) {
      const bool neg = sc.s[sc.pos] == '-';
      ++sc.pos;
      int64_t oh = 0, om = 0;
      if (!sc.Digits(2, oh)) return bad();
      if (sc.Accept(':')) {
        if (!sc.Digits(2, om)) return bad();
      } else if (!sc.Done()) {
        if (!sc.Digits(2, om)) return bad();
      }
      if (oh > 23 || om > 59) return bad();
      offset = static_cast<int32_t>((oh * 3600 + om * 60) * (neg ? -1 : 1));
    }
    if (!sc.Done()) return bad();
  }
  const int64_t days = base::DaysFromCivil(y, static_cast<int>(mo), static_cast<int>(d));
  // Subtracting the offset gives UTC: 05:51:03 at +01:00 loses 3600 seconds and becomes 04:51:03.
  const int64_t unix_sec = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return base::Time::WithOffset(unix_sec, static_cast<int32_t>(nsec), offset);
}

}  // namespace ferrix::db
