// Reading request bodies and writing times for the JSON interface.
#include "web/handlers/json_body.h"

#include "base/json.h"
#include "base/layout.h"

namespace ferrix::web::handlers {

using Json = nlohmann::ordered_json;

namespace {

// The length test comes first, so a caller may probe any offset of a short string and get false
// instead of a read past the end.
bool Digits(std::string_view s, size_t from, size_t n) {
  if (from + n > s.size()) return false;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Digits must have accepted the same range before, since nothing is checked here. The callers pass
// at most four digits, which cannot overflow an int; "07" gives 7.
int Num(std::string_view s, size_t from, size_t n) {
  int v = 0;
  for (size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table directly. February gives 29 in 2000 and 2024
// but 28 in 1900, a century year that 400 does not divide.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

base::Status ReadText(const Json& v, std::string_view field, std::string& out) {
  if (!v.is_string())
    return base::Err("{}: expected a string, got {}", field, base::JsonKindName(v.type()));
  out = v.get<std::string>();
  return {};
}

base::Status ReadBool(const Json& v, std::string_view field, bool& out) {
  if (!v.is_boolean())
    return base::Err("{}: expected a boolean, got {}", field, base::JsonKindName(v.type()));
  out = v.get<bool>();
  return {};
}

base::Status ReadInt(const Json& v, std::string_view field, int64_t& out) {
  // The library's is_number_integer is also true for unsigned values, and its parser stores a
  // number without a minus sign as unsigned. This branch therefore takes the negative ones, and
  // the next takes the rest if they fit.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  // 9223372036854775807 still passes; one more falls through to the range error below, as does a
  // fraction such as 1.5.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  if (v.is_number()) return base::Err("{}: number {} is not a 64-bit integer", field, v.dump());
  return base::Err("{}: expected an integer, got {}", field, base::JsonKindName(v.type()));
}

base::Status ReadUint(const Json& v, std::string_view field, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return {};
  }
  // A parsed -1 is stored as signed, 5.0 as a double, and an integer above 64 bits as a double
  // too, so all three are refused here as numbers of the wrong kind.
  if (v.is_number()) {
    return base::Err("{}: number {} is not an unsigned 64-bit integer", field, v.dump());
  }
  return base::Err("{}: expected an unsigned integer, got {}", field, base::JsonKindName(v.type()));
}

// "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)".
std::optional<base::Time> ParseRFC3339(std::string_view s) {
  // Twenty characters is the shortest form: nineteen for date and time, then "Z". Testing the size
  // first makes the direct indexing up to s[16] valid.
  if (s.size() < 20 || !Digits(s, 0, 4) || s[4] != '-' || !Digits(s, 5, 2) || s[7] != '-' ||
      !Digits(s, 8, 2) || s[10] != 'T' || !Digits(s, 11, 2) || s[13] != ':' || !Digits(s, 14, 2) ||
      s[16] != ':' || !Digits(s, 17, 2)) {
    return std::nullopt;
  }
  const int year = Num(s, 0, 4), month = Num(s, 5, 2), day = Num(s, 8, 2);
  const int hour = Num(s, 11, 2), minute = Num(s, 14, 2), second = Num(s, 17, 2);
  // The month range is tested before DaysIn is called, which relies on it. A leap second written
  // as :60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  size_t i = 19;
  int32_t nsec = 0;
  // A dot without a digit after it is not consumed, so it becomes the start of the zone and is
  // refused there.
  if (i + 1 < s.size() && s[i] == '.' && Digits(s, i + 1, 1)) {
    size_t n = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n) {
      // Digits after the ninth are read but dropped, so the fraction is cut, not rounded, and nsec
      // stays below one billion.
      if (n < 9) nsec = nsec * 10 + (s[i] - '0');
    }
    // Scales a short fraction up to nanoseconds: ".25" is 25 after two digits, and seven more tens
    // make it 250000000.
    for (; n < 9; ++n) nsec *= 10;
  }
  const std::string_view zone = s.substr(i);
  int32_t offset = 0;
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2) ||
        zone[3] != ':' || !Digits(zone, 4, 2)) {
      return std::nullopt;
    }
    const int oh = Num(zone, 1, 2), om = Num(zone, 4, 2);
    if (oh > 23 || om > 59) return std::nullopt;
    // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800 seconds.
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  // The clock reading is local to the zone, so the offset is taken away to reach UTC:
  // 12:00:00+02:00 becomes 10:00:00.
  const int64_t unix =
      base::DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Only a literal "Z" takes this path; "+00:00" goes through WithOffset with an offset of zero.
  if (zone == "Z") {
    base::Time t;
    t.unix_sec = unix;
    t.nsec = nsec;
    return t;
  }
  return base::Time::WithOffset(unix, nsec, offset);
}

// The output is assigned only after the text has parsed, so a refused value leaves the caller's
// time as it was.
base::Status ReadTime(const Json& v, std::string_view field, base::Time& out) {
  if (!v.is_string()) {
    return base::Err("{}: expected an RFC 3339 time string, got {}", field,
                     base::JsonKindName(v.type()));
  }
  auto t = ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) {
    return base::Err("{}: {} is not an RFC 3339 time", field,
                     base::JsonQuote(v.get<std::string>()));
  }
  out = *t;
  return {};
}

base::Result<Json> ParseObject(std::string_view body) {
  // Catches an empty or blank body before the parser does, so it gets its own message instead of a
  // byte position.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return base::Err("empty body");
  }
  Json doc;
  try {
    doc = Json::parse(body);
  } catch (const Json::parse_error& e) {
    return base::Err("malformed JSON at byte {}", e.byte);
  } catch (const Json::exception&) {  // out_of_range: a number beyond double ("1e400")
    return base::Err("malformed JSON: number out of range");
  }
  // Valid JSON of another kind, such as an array or a bare null, is refused here, so callers can
  // look up keys without testing the type again.
  if (!doc.is_object())
    return base::Err("expected a JSON object, got {}", base::JsonKindName(doc.type()));
  return doc;
}

Json TimeAnswer(const base::Time& t) { return base::FormatRFC3339Nano(t); }

Json TimeAnswer(const std::optional<base::Time>& t) { return t ? TimeAnswer(*t) : Json(nullptr); }

}  // namespace ferrix::web::handlers
