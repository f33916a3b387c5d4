#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace date {
class time_zone;
}

// A parsed schedule and its next activation, with the daylight-saving rules.
namespace ferrix::scheduler {

// The zone in which a schedule's wall-clock times are read: the process's
// local zone (as localtime_r sees it), UTC, or a zone of the system database.
class Zone {
 public:
  static Zone Local();
  static Zone Utc();
  // "" and "UTC" are UTC, "Local" the local zone, anything else a name in the
  // system time-zone database ("Europe/Berlin").
  static base::Result<Zone> Load(std::string_view name);

  const std::string& name() const { return name_; }
  // Seconds east of UTC in effect at the instant.
  int32_t OffsetAt(int64_t unix_sec) const;
  // The instant shown in this zone (offset and abbreviation).
  base::Time At(int64_t unix_sec) const;

 private:
  enum class Kind { kLocal, kUtc, kNamed };
  Zone(Kind kind, const date::time_zone* tz, std::string name)
      : kind_(kind), tz_(tz), name_(std::move(name)) {}

  Kind kind_;
  const date::time_zone* tz_;
  std::string name_;
};

// A parsed six-field expression: one bit per allowed value of each field;
// kStarBit marks a field given as "*" or "?" (it matters for the day rule).
struct SpecSchedule {
  static constexpr uint64_t kStarBit = uint64_t{1} << 63;

  uint64_t second = 0;
  uint64_t minute = 0;
  uint64_t hour = 0;
  uint64_t dom = 0;
  uint64_t month = 0;
  uint64_t dow = 0;
  Zone zone = Zone::Local();

  // The first activation strictly after `after` (whole seconds), shown in the
  // local zone; the zero Time when none falls within five years.
  // Wall-clock times that a daylight-saving change skips never fire. A wall
  // time that occurs twice fires once, at its first occurrence, unless the
  // hour field allows every hour: such schedules follow elapsed time and fire
  // in both passes of a repeated hour.
  base::Time Next(const base::Time& after) const;
};

}  // namespace ferrix::scheduler
