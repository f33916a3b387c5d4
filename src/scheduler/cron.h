#pragma once

#include <atomic>
#include <chrono>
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
#include "scheduler/cron_parse.h"
#include "scheduler/cron_time.h"

namespace ferrix::scheduler {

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
  // Time since the runner thread last came round its loop (it does at least
  // every kBeat); nullopt when it is not running.
  std::optional<std::chrono::steady_clock::duration> SinceBeat() const;
  static constexpr std::chrono::seconds kBeat{2};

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
  std::atomic<std::chrono::steady_clock::rep> beat_{0};
};

}  // namespace ferrix::scheduler
