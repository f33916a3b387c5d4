// HTTP dates: written in the IMF-fixdate form, read in all three forms.

#include <fmt/format.h>

#include "base/time.h"
#include "http/parse.h"

namespace ferrix::http {
namespace {

// Sunday comes first because FormatHttpDate indexes this table with 0 for Sunday.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Gives 1 to 12, or 0 for an unknown name, so that callers can use the result as a condition. Case
// matters.
int MonthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i) {
    if (m == kMonths[i]) return i + 1;
  }
  return 0;
}

// Signs and spaces are refused. out may hold a partial number after a failure.
bool ParseDigits(std::string_view s, int min_len, int max_len, int& out) {
  if (static_cast<int>(s.size()) < min_len || static_cast<int>(s.size()) > max_len) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Takes exactly "hh:mm:ss"; a leap second written as 60 is refused.
bool ParseClock(std::string_view s, int& h, int& m, int& sec) {
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && ParseDigits(s.substr(0, 2), 2, 2, h) &&
         ParseDigits(s.substr(3, 2), 2, 2, m) && ParseDigits(s.substr(6, 2), 2, 2, sec) && h < 24 &&
         m < 60 && sec < 60;
}

// A run of spaces separates like a single one, so the padded day in "Jan  2" does not change the
// field count. The views point into the caller's text.
std::vector<std::string_view> SplitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Checks the spelling alone, not that the weekday fits the date.
bool IsWeekday(std::string_view w, bool long_form) {
  static constexpr const char* kLong[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
  for (int i = 0; i < 7; ++i) {
    if (w == (long_form ? kLong[i] : kDays[i])) return true;
  }
  return false;
}

std::optional<int64_t> MakeTime(int y, int mon, int d, int h, int m, int s) {
  if (mon < 1 || d < 1 || d > 31) return std::nullopt;
  return base::DaysFromCivil(y, mon, d) * 86400 + h * 3600 + m * 60 + s;
}

}  // namespace

std::string FormatHttpDate(int64_t unix_sec) {
  int64_t days = unix_sec / 86400;
  int64_t secs = unix_sec % 86400;
  // Division truncates toward zero, so a time before 1970 is moved back to the start of its day:
  // -1 becomes day -1, second 86399, which is 23:59:59.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  int64_t y;
  int m, d;
  base::CivilFromDays(days, y, m, d);
  // Day 0 was a Thursday, index 4. Adding 11 (4 + 7) keeps the sum positive when the remainder is
  // negative: day -1 gives 10 % 7 = 3, Wednesday.
  const int wd = static_cast<int>(((days % 7) + 11) % 7);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd], d, kMonths[m - 1], y,
                     secs / 3600, secs / 60 % 60, secs % 60);
}

// The field count separates the forms: six, four or five. The number variables are shared, but a
// form that matches has set each one it uses.
std::optional<int64_t> ParseHttpDate(std::string_view text) {
  auto f = SplitSpaces(text);
  int d = 0, y = 0, h = 0, mi = 0, s = 0;
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  if (f.size() == 6 && f[0].size() == 4 && f[0].back() == ',' &&
      IsWeekday(f[0].substr(0, 3), false) && ParseDigits(f[1], 2, 2, d) && MonthIndex(f[2]) &&
      ParseDigits(f[3], 4, 4, y) && ParseClock(f[4], h, mi, s) && f[5] == "GMT") {
    return MakeTime(y, MonthIndex(f[2]), d, h, mi, s);
  }
  // "Monday, 02-Jan-06 15:04:05 GMT"
  if (f.size() == 4 && f[0].size() > 1 && f[0].back() == ',' &&
      IsWeekday(f[0].substr(0, f[0].size() - 1), true) && f[1].size() == 9 && f[1][2] == '-' &&
      f[1][6] == '-' && ParseDigits(f[1].substr(0, 2), 2, 2, d) && MonthIndex(f[1].substr(3, 3)) &&
      ParseDigits(f[1].substr(7, 2), 2, 2, y) && ParseClock(f[2], h, mi, s) && !f[3].empty()) {
    // Two-digit years pivot at 69: 69 means 1969 and 68 means 2068.
    y += y >= 69 ? 1900 : 2000;
    return MakeTime(y, MonthIndex(f[1].substr(3, 3)), d, h, mi, s);
  }
  // "Mon Jan  2 15:04:05 2006"
  if (f.size() == 5 && IsWeekday(f[0], false) && MonthIndex(f[1]) && ParseDigits(f[2], 1, 2, d) &&
      ParseClock(f[3], h, mi, s) && ParseDigits(f[4], 4, 4, y)) {
    return MakeTime(y, MonthIndex(f[1]), d, h, mi, s);
  }
  return std::nullopt;
}

}  // namespace ferrix::http
