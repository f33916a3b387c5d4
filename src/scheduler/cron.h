#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace date {
class time_zone;
}

namespace ferrix::scheduler {

// The words of s between runs of white space (ASCII and Unicode spaces).
std::vector<std::string_view> SplitFields(std::string_view s);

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

// Parses "[TZ=zone |CRON_TZ=zone ]second minute hour day-of-month month
// day-of-week". Descriptors ("@daily") are refused.
base::Result<SpecSchedule> ParseCron(std::string_view spec);

using EntryID = int;

struct EntryInfo {
  EntryID id = 0;
  base::Time next;  // zero until the runner computes it (or when none)
  base::Time prev;  // zero until the entry first fires
};

// The cron runner: a thread that sleeps until the earliest next activation
// and starts every due entry's function on a thread of its own (a firing never
// waits for an earlier run). Entry ids are 1, 2, 3, ... and never reused.
class Cron {
 public:
  using Func = std::function<void()>;

  Cron() = default;
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Parses spec with ParseCron and adds the entry; its error text when the
  // expression is invalid.
  base::Result<EntryID> AddFunc(std::string_view spec, Func fn);
  EntryID Schedule(SpecSchedule schedule, Func fn);
  // Removes the entry (no-op for an unknown id); a run already started goes on.
  void Remove(EntryID id);
  std::optional<EntryInfo> Entry(EntryID id) const;
  // All entries in id order.
  std::vector<EntryInfo> Entries() const;

  // Starts the runner thread (no-op when running); next times are computed
  // from now. While stopped, entries can be added and removed but nothing
  // fires and next times of new entries stay zero.
  void Start();
  // Ends the runner thread and returns once it has ended; runs already
  // started are not waited for. No-op when not running.
  void Stop();
  bool Running() const;

 private:
  struct Rec {
    SpecSchedule schedule;
    std::shared_ptr<const Func> fn;
    base::Time next;
    base::Time prev;
  };

  void Run(uint64_t generation);
  void SetNextLocked(EntryID id, Rec& rec, const base::Time& now);
  void FireLocked(EntryID id, const Rec& rec);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<EntryID, Rec> entries_;
  std::set<std::pair<int64_t, EntryID>> queue_;  // (next unix second, id) of running entries
  EntryID last_id_ = 0;
  bool running_ = false;
  uint64_t generation_ = 0;  // bumped by Start and Stop; a runner thread ends when it changes
  std::thread runner_;
};

}  // namespace ferrix::scheduler
