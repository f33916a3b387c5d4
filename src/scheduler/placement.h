#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "transfer/rc_client.h"

// Where a run of a configuration pinned to a worker tag goes: one slot on
// one registered worker host, held for the whole run.
namespace ferrix::scheduler {

// A slot on one worker; giving it back (the destructor) frees the slot.
struct WorkerLease {
  uint64_t id = 0;
  std::string name;
  transfer::RcEndpoint endpoint;         // the password in the clear, in memory only
  std::vector<std::string> local_roots;  // where local paths on that worker may lie
  std::function<void()> release;

  WorkerLease() = default;
  WorkerLease(const WorkerLease&) = delete;
  WorkerLease& operator=(const WorkerLease&) = delete;
  ~WorkerLease() {
    if (release) release();
  }
};

class WorkerPlacement {
 public:
  virtual ~WorkerPlacement() = default;
  // A slot on the up worker with `tag` that has the most free slots. Waits
  // for one until `deadline`, or until stopped() turns true; then fails with
  // "no worker with tag <tag> is available".
  virtual base::Result<std::unique_ptr<WorkerLease>> Acquire(
      const std::string& tag, std::chrono::steady_clock::time_point deadline,
      const std::function<bool()>& stopped) = 0;
  // A run lost its worker: the worker counts as down until a poll finds it
  // answering again, so the next runs go elsewhere.
  virtual void ReportLost(uint64_t worker_id, const std::string& reason) = 0;
};

// The placement every scheduler of the process uses (like the run-ended
// hook, it outlives a restore's change of scheduler). nullptr: no workers,
// and a pinned configuration fails with the error above.
void SetServerPlacement(std::shared_ptr<WorkerPlacement> placement);
std::shared_ptr<WorkerPlacement> ServerPlacement();

}  // namespace ferrix::scheduler
