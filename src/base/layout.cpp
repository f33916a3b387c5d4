/*
 * Formats a time after a layout written as an example date. FormatLayout converts the time to
 * calendar fields once, then loops: NextChunk finds the next element, the text before it is
 * copied, and one of the Append functions writes the matching part of the time. The matchers
 * behind NextChunk test a longer spelling before a shorter one it begins with, and that order
 * decides what a layout means.
 */
#include "base/layout.h"

#include <cstdint>
#include <optional>

namespace ferrix::base {
namespace {

enum class Elem {
  kNone,
  kLongMonth,              // "January"
  kMonth,                  // "Jan"
  kNumMonth,               // "1"
  kZeroMonth,              // "01"
  kLongWeekDay,            // "Monday"
  kWeekDay,                // "Mon"
  kDay,                    // "2"
  kUnderDay,               // "_2"
  kZeroDay,                // "02"
  kUnderYearDay,           // "__2"
  kZeroYearDay,            // "002"
  kHour,                   // "15"
  kHour12,                 // "3"
  kZeroHour12,             // "03"
  kMinute,                 // "4"
  kZeroMinute,             // "04"
  kSecond,                 // "5"
  kZeroSecond,             // "05"
  kLongYear,               // "2006"
  kYear,                   // "06"
  kPM,                     // "PM"
  kpm,                     // "pm"
  kTZ,                     // "MST"
  // The Z forms write a bare "Z" at offset zero, where the signed forms further down write "+00"
  // and so on. At other offsets both groups give the same text.
  kISO8601TZ,              // "Z0700"
  kISO8601SecondsTZ,       // "Z070000"
  kISO8601ShortTZ,         // "Z07"
  kISO8601ColonTZ,         // "Z07:00"
  kISO8601ColonSecondsTZ,  // "Z07:00:00"
  kNumTZ,                  // "-0700"
  kNumSecondsTZ,           // "-070000"
  kNumShortTZ,             // "-07"
  kNumColonTZ,             // "-07:00"
  kNumColonSecondsTZ,      // "-07:00:00"
  kFracSecond0,            // ".000" or ",000": that many digits
  kFracSecond9,            // ".999" or ",999": at most that many, trailing zeros dropped
};

// Indexed by month - 1, so the month must be 1 to 12. The short names are the first three letters
// of these, which is why there is no second table.
constexpr std::string_view kLongMonthNames[] = {"January",   "February", "March",    "April",
                                                "May",       "June",     "July",     "August",
                                                "September", "October",  "November", "December"};
// Indexed by weekday, with Sunday as 0.
constexpr std::string_view kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};

// A half-open range of the layout and what was found there. The last two fields matter for
// fraction elements alone.
struct Chunk {
  size_t start = 0;  // where the element begins (the literal text ends)
  size_t end = 0;    // first byte after the element
  Elem elem = Elem::kNone;
  int digits = 0;  // fraction digits
  char sep = '.';  // fraction separator
};

bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Requires i <= s.size(), since substr throws beyond that. Text that ends too early just fails to
// match.
bool At(std::string_view s, size_t i, std::string_view what) {
  return s.substr(i).starts_with(what);
}

Chunk Hit(size_t i, size_t len, Elem e) { return Chunk{i, i + len, e}; }

// Month and day names, the zone abbreviation and the noon marks.
std::optional<Chunk> WordAt(std::string_view l, size_t i) {
  switch (l[i]) {
    case 'J':
      if (At(l, i, "Jan")) {
        if (At(l, i, "January")) return Hit(i, 7, Elem::kLongMonth);
        // A lower-case letter after "Jan" means an ordinary word, so "Janet" is copied as it
        // stands, while "Jan2" is a month followed by a day.
        if (!StartsWithLower(l.substr(i + 3))) return Hit(i, 3, Elem::kMonth);
      }
      break;
    case 'M':
      if (At(l, i, "Mon")) {
        if (At(l, i, "Monday")) return Hit(i, 6, Elem::kLongWeekDay);
        if (!StartsWithLower(l.substr(i + 3))) return Hit(i, 3, Elem::kWeekDay);
      }
      if (At(l, i, "MST")) return Hit(i, 3, Elem::kTZ);
      break;
    case 'P':
      if (At(l, i, "PM")) return Hit(i, 2, Elem::kPM);
      break;
    case 'p':
      if (At(l, i, "pm")) return Hit(i, 2, Elem::kpm);
      break;
    default:
      break;
  }
  return std::nullopt;
}

// The numeric date and clock elements.
std::optional<Chunk> NumberAt(std::string_view l, size_t i) {
  switch (l[i]) {
    case '0':
      if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
        static constexpr Elem k0x[] = {Elem::kZeroMonth,  Elem::kZeroDay,    Elem::kZeroHour12,
                                       Elem::kZeroMinute, Elem::kZeroSecond, Elem::kYear};
        // The digit selects the entry: "05" gives index 4, the second, and "06" index 5, the
        // two-digit year. "002" cannot get here because its second character is 0.
        return Hit(i, 2, k0x[l[i + 1] - '1']);
      }
      if (At(l, i, "002")) return Hit(i, 3, Elem::kZeroYearDay);
      break;
    case '1':
      // Tested before the single "1", or the hour would read as a month followed by the second.
      if (At(l, i, "15")) return Hit(i, 2, Elem::kHour);
      return Hit(i, 1, Elem::kNumMonth);
    case '2':
      if (At(l, i, "2006")) return Hit(i, 4, Elem::kLongYear);
      return Hit(i, 1, Elem::kDay);
    case '_':
      if (At(l, i, "_2")) {
        // "_2006" is a literal underscore followed by the year.
        if (At(l, i + 1, "2006")) return Hit(i + 1, 4, Elem::kLongYear);
        return Hit(i, 2, Elem::kUnderDay);
      }
      // "__2006" matches here too: it gives the day of the year, then a literal "0", then "06" as
      // the two-digit year.
      if (At(l, i, "__2")) return Hit(i, 3, Elem::kUnderYearDay);
      break;
    case '3':
      return Hit(i, 1, Elem::kHour12);
    case '4':
      return Hit(i, 1, Elem::kMinute);
    case '5':
      return Hit(i, 1, Elem::kSecond);
    default:
      break;
  }
  return std::nullopt;
}

// The numeric zone offsets, with "Z" for UTC or a sign.
std::optional<Chunk> ZoneOffsetAt(std::string_view l, size_t i) {
  switch (l[i]) {
    case '-':
      // "-07" begins all the other forms and "-0700" begins "-070000", so the long ones come
      // first; otherwise their tails would be left over as literal text. The Z forms below follow
      // the same order.
      if (At(l, i, "-070000")) return Hit(i, 7, Elem::kNumSecondsTZ);
      if (At(l, i, "-07:00:00")) return Hit(i, 9, Elem::kNumColonSecondsTZ);
      if (At(l, i, "-0700")) return Hit(i, 5, Elem::kNumTZ);
      if (At(l, i, "-07:00")) return Hit(i, 6, Elem::kNumColonTZ);
      if (At(l, i, "-07")) return Hit(i, 3, Elem::kNumShortTZ);
      break;
    case 'Z':
      if (At(l, i, "Z070000")) return Hit(i, 7, Elem::kISO8601SecondsTZ);
      if (At(l, i, "Z07:00:00")) return Hit(i, 9, Elem::kISO8601ColonSecondsTZ);
      if (At(l, i, "Z0700")) return Hit(i, 5, Elem::kISO8601TZ);
      if (At(l, i, "Z07:00")) return Hit(i, 6, Elem::kISO8601ColonTZ);
      if (At(l, i, "Z07")) return Hit(i, 3, Elem::kISO8601ShortTZ);
      break;
    default:
      break;
  }
  return std::nullopt;
}

// ".000", ",999" and the like.
std::optional<Chunk> FractionAt(std::string_view l, size_t i) {
  if ((l[i] != '.' && l[i] != ',') || i + 1 >= l.size()) return std::nullopt;
  const char ch = l[i + 1];
  if (ch != '0' && ch != '9') return std::nullopt;
  size_t j = i + 1;
  while (j < l.size() && l[j] == ch) ++j;
  // Only a run of the same digit that ends the number is a fraction.
  if (IsDigitAt(l, j)) return std::nullopt;
  Chunk c = Hit(i, j - i, ch == '0' ? Elem::kFracSecond0 : Elem::kFracSecond9);
  // The separator belongs to the element's length but not to its digit count: ".000" is 4 bytes
  // long with 3 digits.
  c.digits = static_cast<int>(j - (i + 1));
  c.sep = l[i];
  return c;
}

// The first element at or after position from; elem kNone when there is none.
Chunk NextChunk(std::string_view l, size_t from) {
  // This bound is what lets the matchers read l[i] without checking it.
  for (size_t i = from; i < l.size(); ++i) {
    // Each byte starts elements of one kind at most, so the order of the
    // tries does not matter.
    if (auto c = WordAt(l, i)) return *c;
    if (auto c = NumberAt(l, i)) return *c;
    if (auto c = ZoneOffsetAt(l, i)) return *c;
    if (auto c = FractionAt(l, i)) return *c;
  }
  // Both ends sit at the end of the layout, so the caller copies all the remaining text.
  return Chunk{l.size(), l.size(), Elem::kNone};
}

// Decimal x, zero-padded to width digits, with a leading "-" when negative.
void AppendInt(std::string& b, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b.push_back('-');
    // Negating in unsigned arithmetic wraps without overflow, so the smallest int64_t works too.
    // The sign does not count towards width: -5 at width 2 gives "-05".
    u = 0 - u;
  }
  char buf[24];
  int n = 0;
  // Digits come out last first, 42 as '2' then '4', and are reversed when appended. The do loop
  // runs at least once, so zero still prints "0".
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  for (int pad = width - n; pad > 0; --pad) b.push_back('0');
  while (n > 0) b.push_back(buf[--n]);
}

// Spreads nsec over nine digits with leading zeros, then keeps the first ones, cutting and not
// rounding. For 120450000, three digits give ".120", or ".12" with trim. nsec must lie in 0 to
// 999999999.
void AppendFraction(std::string& b, int32_t nsec, int digits, char sep, bool trim) {
  char buf[9];
  uint32_t u = static_cast<uint32_t>(nsec);
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + u % 10);
    u /= 10;
  }
  // buf holds nine digits, so a longer run in the layout still prints nine.
  int n = digits > 9 ? 9 : digits;
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') --n;
    // With no digit left the separator goes as well: "05.9" at exactly 7 seconds gives "07".
    if (n == 0) return;
  }
  b.push_back(sep);
  b.append(buf, static_cast<size_t>(n));
}

// Splits the offset into hours, minutes and, for the forms that show them, seconds. For -12615
// zone is -210, so "-" is written, then 210 / 60 = 3, 210 % 60 = 30 and 12615 % 60 = 15:
// "-03:30:15".
void AppendOffset(std::string& b, int32_t offset, Elem e) {
  const bool iso = e == Elem::kISO8601TZ || e == Elem::kISO8601SecondsTZ ||
                   e == Elem::kISO8601ShortTZ || e == Elem::kISO8601ColonTZ ||
                   e == Elem::kISO8601ColonSecondsTZ;
  if (iso && offset == 0) {
    b.push_back('Z');
    return;
  }
  // Truncating division, as the minutes of a sub-minute offset round to zero.
  int32_t zone = offset / 60;
  int32_t abs_offset = offset;
  if (zone < 0) {
    b.push_back('-');
    zone = -zone;
    abs_offset = -abs_offset;
  } else {
    b.push_back('+');
  }
  AppendInt(b, zone / 60, 2);
  const bool colon = e == Elem::kISO8601ColonTZ || e == Elem::kNumColonTZ ||
                     e == Elem::kISO8601ColonSecondsTZ || e == Elem::kNumColonSecondsTZ;
  if (colon) b.push_back(':');
  // The hour-only forms drop the minutes, so +05:45 reads "+05".
  if (e != Elem::kNumShortTZ && e != Elem::kISO8601ShortTZ) AppendInt(b, zone % 60, 2);
  if (e == Elem::kISO8601SecondsTZ || e == Elem::kNumSecondsTZ ||
      e == Elem::kISO8601ColonSecondsTZ || e == Elem::kNumColonSecondsTZ) {
    if (colon) b.push_back(':');
    AppendInt(b, abs_offset % 60, 2);
  }
}

// Year, month, weekday and day elements; false for any other element.
bool AppendDate(std::string& b, const Civil& c, Elem e) {
  switch (e) {
    case Elem::kLongYear:
      // Four is a minimum width: year 5 gives "0005", and a longer year prints in full.
      AppendInt(b, c.year, 4);
      break;
    case Elem::kYear:
      // The sign is removed first, so the two digits of a negative year carry no "-".
      AppendInt(b, (c.year < 0 ? -c.year : c.year) % 100, 2);
      break;
    case Elem::kLongMonth:
      b.append(kLongMonthNames[c.month - 1]);
      break;
    case Elem::kMonth:
      b.append(kLongMonthNames[c.month - 1].substr(0, 3));
      break;
    case Elem::kNumMonth:
      AppendInt(b, c.month, 0);
      break;
    case Elem::kZeroMonth:
      AppendInt(b, c.month, 2);
      break;
    case Elem::kLongWeekDay:
      b.append(kLongDayNames[c.weekday]);
      break;
    case Elem::kWeekDay:
      b.append(kLongDayNames[c.weekday].substr(0, 3));
      break;
    case Elem::kDay:
      AppendInt(b, c.day, 0);
      break;
    case Elem::kUnderDay:
      if (c.day < 10) b.push_back(' ');
      AppendInt(b, c.day, 0);
      break;
    case Elem::kZeroDay:
      AppendInt(b, c.day, 2);
      break;
    case Elem::kUnderYearDay:
      // The two tests add up: day 67 gets one space, day 5 gets two, and the width is three either
      // way.
      if (c.yday < 100) b.push_back(' ');
      if (c.yday < 10) b.push_back(' ');
      AppendInt(b, c.yday, 0);
      break;
    case Elem::kZeroYearDay:
      AppendInt(b, c.yday, 3);
      break;
    default:
      return false;
  }
  return true;
}

// Hour, minute, second, noon mark and fraction elements; false for any other.
bool AppendClock(std::string& b, const Time& t, const Civil& c, const Chunk& ch) {
  switch (ch.elem) {
    case Elem::kHour:
      AppendInt(b, c.hour, 2);
      break;
    case Elem::kHour12:
      // On the 12-hour clock both 0 and 12 read 12, and 13 reads 1. Width 0 means no padding.
      AppendInt(b, c.hour % 12 == 0 ? 12 : c.hour % 12, 0);
      break;
    case Elem::kZeroHour12:
      AppendInt(b, c.hour % 12 == 0 ? 12 : c.hour % 12, 2);
      break;
    case Elem::kMinute:
      AppendInt(b, c.minute, 0);
      break;
    case Elem::kZeroMinute:
      AppendInt(b, c.minute, 2);
      break;
    case Elem::kSecond:
      AppendInt(b, c.second, 0);
      break;
    case Elem::kZeroSecond:
      AppendInt(b, c.second, 2);
      break;
    case Elem::kPM:
      b.append(c.hour >= 12 ? "PM" : "AM");
      break;
    case Elem::kpm:
      b.append(c.hour >= 12 ? "pm" : "am");
      break;
    case Elem::kFracSecond0:
    case Elem::kFracSecond9:
      AppendFraction(b, t.nsec, ch.digits, ch.sep, ch.elem == Elem::kFracSecond9);
      break;
    default:
      return false;
  }
  return true;
}

void AppendZoneName(std::string& b, const Time& t) {
  if (!t.zone.empty()) {
    b.append(t.zone);
  } else {
    // No abbreviation known: the numeric offset stands in for it.
    int32_t zone = t.offset / 60;
    // Uses the same form as "-0700", without seconds: offset -12615 gives "-0330".
    if (zone < 0) {
      b.push_back('-');
      zone = -zone;
    } else {
      b.push_back('+');
    }
    AppendInt(b, zone / 60, 2);
    AppendInt(b, zone % 60, 2);
  }
}

}  // namespace

// Runs until the layout is used up; pos moves past an element in each round, so text already
// replaced is not scanned again.
std::string FormatLayout(const Time& t, std::string_view layout) {
  const Civil c = ToCivil(t);
  std::string b;
  b.reserve(layout.size() + 10);
  size_t pos = 0;
  while (pos < layout.size()) {
    const Chunk ch = NextChunk(layout, pos);
    b.append(layout.substr(pos, ch.start - pos));
    // The text after the last element was copied just above, so nothing is left to do.
    if (ch.elem == Elem::kNone) break;
    pos = ch.end;
    // Both functions write nothing when they return false, so one element is written once. What
    // they both refuse is a zone element: kTZ, or one of the offset forms.
    if (AppendDate(b, c, ch.elem) || AppendClock(b, t, c, ch)) continue;
    if (ch.elem == Elem::kTZ) {
      AppendZoneName(b, t);
    } else {
      AppendOffset(b, t.offset, ch.elem);
    }
  }
  return b;
}

std::string FormatRFC3339(const Time& t) { return FormatLayout(t, kLayoutRFC3339); }

std::string FormatRFC3339Nano(const Time& t) { return FormatLayout(t, kLayoutRFC3339Nano); }

}  // namespace ferrix::base
