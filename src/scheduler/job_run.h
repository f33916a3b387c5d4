#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/records.h"
#include "scheduler/file_records.h"
#include "scheduler/live_runs.h"
#include "scheduler/placement.h"
#include "scheduler/transfer_rules.h"
#include "transfer/tool.h"

namespace ferrix::scheduler {

// One run of a job from its history row to its closing save: the size check,
// the listing, the output names (collisions decided in listing order), each
// file's move and archive copy through the tool (several at once when the
// tool allows), a record of every file, retries of the failed ones, and the
// final status. The tool behind it is either engine.
class JobRun {
 public:
  JobRun(db::DB& store, const db::Job& job, const TransferRules& rules);
  ~JobRun();

  // Makes the history row ("running"), stamps the job's last run and makes
  // the run visible in ServerLiveRuns; false when the row cannot be made.
  bool Begin();
  // Ends the run as failed with this text.
  void FailRun(std::string message);
  // Everything after the row, up to the closing save; false when the run
  // ended early (failed).
  bool Transfer(bool owner_is_admin);

  const db::JobHistory& history() const { return history_; }

 private:
  // One listed file and what became of it.
  struct Planned {
    db::JobRunFile record;
    bool retryable = false;  // a tool failure, worth another attempt
    bool attempted = false;
  };
  // Why the run stops before its end.
  enum class StopKind { kNone, kTimedOut, kCancelled, kBroken };

  // A pinned configuration's lease on a worker; false when the run failed.
  bool PlaceOnWorker();
  base::Status StartTool();
  base::Status StartWorkerTool(const std::vector<std::string>& flags);
  bool CheckSize();
  bool ListAndPlan();
  void Pass(const std::vector<size_t>& which, int64_t attempt);
  void MoveOne(size_t index, int64_t attempt);
  bool WaitBeforeRetry(std::chrono::seconds delay);
  void Retry();
  // Records why the run stops (the first reason wins); true.
  bool NoteStop(StopKind kind, std::string during);
  bool Stopping();
  // The stop a failed call means: the run's time is up, it was cancelled,
  // or the tool is gone; kNone for a failure of that call alone.
  StopKind StopOfFailure();
  // With mu_ held.
  std::string StopText() const;
  std::string FileErrors(const std::string& stop_text) const;
  void SaveFile(size_t index, const db::JobRunFile& file);
  void Publish();
  void PollStats();
  void Finish();
  void Close();
  void Save();
  void Log(std::string_view text) const;

  db::DB& store_;
  const uint64_t job_id_;
  const db::TransferConfig& config_;
  const TransferRules& rules_;
  const bool archiving_;
  const std::chrono::seconds limit_;
  const int64_t retries_;
  const std::chrono::seconds retry_delay_;
  bool owner_is_admin_ = false;
  std::vector<std::string> secrets_;
  std::chrono::steady_clock::time_point deadline_;
  db::JobHistory history_;
  std::shared_ptr<RunControl> control_;
  std::unique_ptr<WorkerLease> lease_;  // given back after the tool's stop
  std::unique_ptr<transfer::Tool> tool_;
  std::unique_ptr<FileRecords> records_;

  mutable std::mutex mu_;  // files_, the stop, figures; cv_ for the waits
  std::condition_variable cv_;
  std::vector<Planned> files_;
  StopKind stop_ = StopKind::kNone;
  std::string stop_during_;
  std::string stop_detail_;
  std::vector<std::string> current_;  // files under way
  int64_t finished_bytes_ = 0;
  bool ended_ = false;    // the tool is stopped: nothing more moves
  bool polling_ = false;  // PollStats goes on
  std::chrono::steady_clock::time_point started_;
};

}  // namespace ferrix::scheduler
