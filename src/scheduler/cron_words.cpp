/*
 * Turns a cron expression into an English phrase, a verdict for saving a job, or a list of coming
 * firing times. All three go through Parse, so they agree on how five and six fields are read. For
 * the phrase, each field's bit mask becomes a Reading (all, step or list); TimeOfDay words the
 * clock part, DayRule the days, and DescribeSchedule joins them with commas before adding months
 * and time zone. Fields that allow no value are turned away first, because the wording helpers
 * expect at least one.
 */
#include "scheduler/cron_words.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "scheduler/cron_parse.h"
#include "scheduler/cron_time.h"

namespace ferrix::scheduler {
namespace {

// The scheduler's own reading: five fields get a leading "0 " (seconds).
base::Result<SpecSchedule> Parse(std::string_view expr) {
  std::string spec(expr);
  // A zone prefix counts as a field here: "30 2 * * *" becomes "0 30 2 * * *", but "TZ=UTC 30 2 *
  // * *" already counts six and goes to the parser unchanged.
  if (SplitFields(spec).size() == 5) spec = "0 " + spec;
  return ParseCron(spec);
}

constexpr std::string_view kMonths[] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};
constexpr std::string_view kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};

struct Field {
  std::string_view one, many;  // "minute", "minutes"
  uint64_t min, max;
  const std::string_view* names = nullptr;  // names[v - min]
};

constexpr Field kSecond{"second", "seconds", 0, 59};
constexpr Field kMinute{"minute", "minutes", 0, 59};
constexpr Field kHour{"hour", "hours", 0, 23};
constexpr Field kDom{"day", "days", 1, 31};
constexpr Field kMonth{"month", "months", 1, 12, kMonths};
constexpr Field kDow{"day", "days", 0, 6, kDays};

// Bit v stands for the value v itself, not for an offset from min. The result is ascending, which
// Read and List rely on when they compare neighbours.
std::vector<uint64_t> Values(uint64_t bits, const Field& f) {
  std::vector<uint64_t> out;
  for (uint64_t v = f.min; v <= f.max; ++v) {
    if ((bits >> v) & 1) out.push_back(v);
  }
  return out;
}

enum class Shape { kAll, kStep, kList };

struct Reading {
  Shape shape = Shape::kList;
  uint64_t step = 1;
  std::vector<uint64_t> values;
};

// All values, an even step from the field's first value to its end, or a list.
Reading Read(uint64_t bits, const Field& f) {
  Reading r;
  r.values = Values(bits, f);
  // A range written out in full, such as 1-31 for days, also lands here; DayRule looks at the star
  // bit to tell it from "*".
  if (r.values.size() == f.max - f.min + 1) {
    r.shape = Shape::kAll;
    return r;
  }
  if (r.values.size() >= 2 && r.values[0] == f.min) {
    const uint64_t step = r.values[1] - r.values[0];
    bool even = true;
    for (size_t i = 1; i < r.values.size(); ++i) even &= r.values[i] - r.values[i - 1] == step;
    // The next step must leave the field. Minutes 0,30 qualify (30 + 30 = 60 > 59) and read as
    // every 30 minutes; 0,20 do not (20 + 20 = 40) and stay a list.
    if (even && r.values.back() + step > f.max) {
      r.shape = Shape::kStep;
      r.step = step;
    }
  }
  return r;
}

std::string Name(uint64_t v, const Field& f) {
  return f.names != nullptr ? std::string(f.names[v - f.min]) : fmt::format("{}", v);
}

// "1 through 5, 7 and 9": runs of three or more read as a range.
std::string List(const std::vector<uint64_t>& values, const Field& f) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < values.size();) {
    size_t j = i;
    while (j + 1 < values.size() && values[j + 1] == values[j] + 1) ++j;
    // A run of two stays as two items: 9,10 reads "9 and 10", while 9,10,11 has j - i = 2 and
    // reads "9 through 11".
    if (j - i >= 2) {
      parts.push_back(fmt::format("{} through {}", Name(values[i], f), Name(values[j], f)));
    } else {
      for (size_t k = i; k <= j; ++k) parts.push_back(Name(values[k], f));
    }
    i = j + 1;
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

bool Single(const Reading& r) { return r.shape == Shape::kList && r.values.size() == 1; }

// Only for kAll and kStep; a list still carries the default step of 1, so TimeOfDay sends lists to
// At.
std::string Every(const Reading& r, const Field& f) {
  if (r.shape == Shape::kAll) return fmt::format("every {}", f.one);
  return fmt::format("every {} {}", r.step, f.many);
}

std::string At(const Reading& r, const Field& f, std::string_view word) {
  return fmt::format("{} {} {}", word, r.values.size() == 1 ? f.one : f.many, List(r.values, f));
}

std::string Ordinal(uint64_t n) {
  const uint64_t tens = n % 100;
  std::string_view suffix = "th";
  // 11, 12 and 13 keep "th"; 21 passes the test and gets "st" from its last digit.
  if (tens < 11 || tens > 13) {
    switch (n % 10) {
      case 1:
        suffix = "st";
        break;
      case 2:
        suffix = "nd";
        break;
      case 3:
        suffix = "rd";
        break;
      default:
        break;
    }
  }
  return fmt::format("{}{}", n, suffix);
}

// Returns the leading phrase and appends the remaining ones to clauses. The lead starts with "at "
// when nothing repeats and with "every " otherwise, which DescribeSchedule tests.
std::string TimeOfDay(const SpecSchedule& s, std::vector<std::string>& clauses) {
  const Reading sec = Read(s.second, kSecond);
  const Reading min = Read(s.minute, kMinute);
  const Reading hour = Read(s.hour, kHour);
  // Fixed clock times: "at 02:30:00" (a few hours at most).
  if (Single(sec) && Single(min) && hour.shape == Shape::kList && hour.values.size() <= 6) {
    std::string times;
    for (size_t i = 0; i < hour.values.size(); ++i) {
      if (i > 0) times += i + 1 == hour.values.size() ? " and " : ", ";
      times += fmt::format("{:02}:{:02}:{:02}", hour.values[i], min.values[0], sec.values[0]);
    }
    return "at " + times;
  }
  // The finest repeating field leads; coarser fields given as "*" are implied by it.
  std::vector<std::string> repeating, fixed;
  bool finer_repeats = false;
  const struct {
    const Reading& r;
    const Field& f;
  } fields[] = {{sec, kSecond}, {min, kMinute}, {hour, kHour}};
  for (const auto& [r, f] : fields) {
    if (r.shape == Shape::kList) {
      // Fields are visited fine to coarse, so inserting at the front leaves the coarsest first:
      // hour, minute, second.
      fixed.insert(fixed.begin(), At(r, f, finer_repeats ? "during" : "at"));
      continue;
    }
    if (r.shape == Shape::kAll && finer_repeats) continue;
    repeating.push_back(Every(r, f));
    finer_repeats = true;
  }
  // Coarse to fine reads best after the lead: "during hour 9, at second 0".
  std::vector<std::string> all = std::move(repeating);
  for (auto& c : fixed) all.push_back(std::move(c));
  for (size_t i = 1; i < all.size(); ++i) clauses.push_back(std::move(all[i]));
  // There is always a first element: a field is skipped only when a finer one has already been
  // added to repeating.
  return all[0];
}

std::string DayRule(const SpecSchedule& s, bool& every_day) {
  const Reading dom = Read(s.dom, kDom);
  const Reading dow = Read(s.dow, kDow);
  auto dom_words = [&] {
    if (dom.shape == Shape::kStep) {
      return fmt::format("on every {} day of the month", Ordinal(dom.step));
    }
    // The empty word leaves a leading space in At's result, which substr(1) cuts off.
    return fmt::format("on {} of the month", At(dom, kDom, "").substr(1));
  };
  auto dow_words = [&] { return "on " + List(dow.values, kDow); };
  const bool dom_star = s.dom & SpecSchedule::kStarBit;
  const bool dow_star = s.dow & SpecSchedule::kStarBit;
  const bool dom_any = dom.shape == Shape::kAll;
  const bool dow_any = dow.shape == Shape::kAll;
  every_day = false;
  // Both restricted and neither "*": either one is enough (the scheduler's rule).
  if (!dom_star && !dow_star && !dom_any && !dow_any) {
    return dom_words() + " or " + dow_words();
  }
  // Either field is enough here and one of them covers every day, so "1-31 * mon" fires daily and
  // Monday adds nothing.
  if (!dom_star && !dow_star && (dom_any != dow_any)) return "every day";
  if (dom_any && dow_any) {
    every_day = true;
    return "";
  }
  // At least one field carries the star bit, so a day has to match both.
  if (!dom_any && !dow_any) return dom_words() + " and " + dow_words();
  return dom_any ? dow_words() : dom_words();
}

}  // namespace

base::Result<std::string> DescribeSchedule(std::string_view expr) {
  auto s = Parse(expr);
  if (!s) return base::Err(s.error());
  // A field of nothing but empty list elements allows no value at all.
  const struct {
    uint64_t bits;
    std::string_view name;
  } fields[] = {{s->second, "second"},    {s->minute, "minute"}, {s->hour, "hour"},
                {s->dom, "day-of-month"}, {s->month, "month"},   {s->dow, "day-of-week"}};
  for (const auto& f : fields) {
    if ((f.bits & ~SpecSchedule::kStarBit) == 0) {
      return fmt::format("never: the {} field allows no value", f.name);
    }
  }
  std::vector<std::string> clauses;
  std::string out = TimeOfDay(*s, clauses);
  bool every_day = false;
  std::string days = DayRule(*s, every_day);
  // After a lead such as "every 15 minutes" the words "every day" would add nothing, so they
  // follow only fixed times.
  if (every_day && out.starts_with("at ")) days = "every day";
  for (const auto& c : clauses) out += ", " + c;
  if (!days.empty()) out += ", " + days;
  const Reading month = Read(s->month, kMonth);
  // Months are named even when they form a step: 1,4,7,10 gives "January, April, July and
  // October".
  if (month.shape != Shape::kAll) out += ", in " + List(month.values, kMonth);
  if (s->zone.name() != Zone::Local().name()) out += fmt::format(", {} time", s->zone.name());
  return out;
}

base::Status CheckSchedule(std::string_view expr) {
  // Tested before Parse so that an empty form field gets this message and not the parser's.
  if (SplitFields(expr).empty()) return base::Err("a schedule is required");
  if (auto s = Parse(expr); !s) return base::Err(s.error());
  return {};
}

base::Result<std::vector<base::Time>> NextFirings(std::string_view expr, base::Time from,
                                                  size_t n) {
  auto s = Parse(expr);
  if (!s) return base::Err(s.error());
  std::vector<base::Time> out;
  base::Time t = std::move(from);
  while (out.size() < n) {
    // Each search starts from the previous firing. A zero time means there is no further one, and
    // the list ends short of n.
    t = s->Next(t);
    if (t.IsZero()) break;
    out.push_back(t);
  }
  return out;
}

}  // namespace ferrix::scheduler
