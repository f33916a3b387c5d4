#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

// What the runs under way are doing right now, for the pages and the API,
// and the handle through which one of them is cancelled.
namespace ferrix::scheduler {

struct RunProgress {
  uint64_t HistoryID = 0, JobID = 0;
  int64_t FilesTotal = 0, FilesDone = 0, FilesFailed = 0;
  int64_t BytesDone = 0, BytesTotal = 0;
  std::string CurrentFile;
  double BytesPerSecond = 0;
  base::Time StartedAt;
};

// One run's cancel request. The run installs a stopper (stops its tool; any
// thread may call it) and checks Cancelled() between steps.
class RunControl {
 public:
  bool Cancelled() const { return cancelled_.load(); }
  // Who asked; empty until cancelled.
  std::string CancelledBy() const;
  // The stopper is called at once when the run is cancelled already.
  void SetStopper(std::function<void()> stop);
  void ClearStopper();
  // The first request names who cancelled; later ones change nothing.
  void Cancel(std::string by);

 private:
  mutable std::mutex mu_;
  std::atomic<bool> cancelled_{false};
  std::string by_;
  std::function<void()> stop_;
};

class LiveRuns {
 public:
  // Registers a run under way (by its history id); returns its control.
  std::shared_ptr<RunControl> Add(const RunProgress& start);
  // Changes the run's figures under the lock; nothing when it is gone.
  void Update(uint64_t history_id, const std::function<void(RunProgress&)>& change);
  void Remove(uint64_t history_id);

  std::optional<RunProgress> Get(uint64_t history_id) const;
  // Every run under way, lowest history id first.
  std::vector<RunProgress> All() const;
  // Asks the run to stop; false when no such run is under way.
  bool Cancel(uint64_t history_id, std::string by);

 private:
  struct Live {
    RunProgress progress;
    std::shared_ptr<RunControl> control;
  };
  mutable std::mutex mu_;
  std::map<uint64_t, Live> runs_;
};

// One per process (survives a restore's new scheduler).
LiveRuns& ServerLiveRuns();

}  // namespace ferrix::scheduler
