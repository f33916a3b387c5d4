#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/db.h"
#include "db/records.h"
#include "scheduler/cron.h"
#include "scheduler/run_admission.h"
#include "scheduler/transfer_rules.h"

namespace ferrix::scheduler {

// What RunJobNow answers while the job already has a run, waiting or under way.
inline constexpr std::string_view kJobAlreadyRunning = "job is already running";

// Turns the enabled jobs of the store into cron entries and runs a job
// (executeJob) whenever its entry fires or on demand. Runs pass a RunAdmission
// first: a firing that finds the job's previous run still going (or waiting
// for its turn) is skipped with a log line, and runs beyond the server's limit
// wait their turn. A waiting run has no history row yet: the row is made when
// it starts, so the history shows only what really ran and for how long. Always held by a
// shared_ptr (see New): every run keeps the scheduler, and through it the
// store handle, alive until it ends, so Stop() followed by a new New() (a
// restore) never pulls anything from under a run still going.
class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Reads every job with its configuration and schedules the enabled ones.
  void loadJobs();
  // Brings the job's entry in line with the record: removes any entry it had,
  // then adds one when the job is enabled. A five-field schedule gets "0 " in
  // front (second 0 of each matching minute). Errors:
  // "invalid cron expression '<schedule>': <parser message>",
  // "failed to schedule job: <runner message>".
  base::Status ScheduleJob(const db::Job& job);
  // Removes the job's entry, when it has one, and cancels a run of the job
  // still waiting for its turn.
  void UnscheduleJob(uint64_t job_id);
  // Starts one run of the job on a thread of its own (which may wait for a
  // turn) and returns at once, without checking that the job exists or is
  // enabled. Fails with kJobAlreadyRunning while the job has a run. on_row,
  // when given, is called on the run's thread once the run's history row
  // exists, with its id; with 0 when the run ends without making one (the job
  // or its configuration is gone, the wait for a turn was cancelled).
  base::Status RunJobNow(uint64_t job_id, std::function<void(uint64_t history_id)> on_row = {});
  // Stops a run under way: the tool is stopped, files already moved stay
  // recorded, the run ends "failed" with the error "cancelled by <by>".
  // kNotFound when no run with that history id is under way in this process.
  base::Status CancelRun(uint64_t history_id, std::string by);
  // Called on the run's thread after the run's row is closed (and the run
  // has left ServerLiveRuns); nothing it does changes the run. Exceptions are
  // logged and dropped. Replaces any earlier hook; an empty one removes it.
  // The hook holds for every scheduler of the process, so that a restore's
  // new scheduler keeps it.
  void SetRunEndedHook(std::function<void(const db::JobHistory&)> hook);
  std::function<void(const db::JobHistory&)> RunEndedHook() const;
  // Stops the cron runner: entries stop firing, runs waiting for their turn
  // end without running, runs under way go on to their end (not waited for).
  void Stop();

  // One run of the job, start to end, on the calling thread, without passing
  // the admission; everything it reports goes to the job's history row and
  // to standard output. The tool is stopped at the job's time limit.
  void executeJob(uint64_t job_id);
  void executeJob(uint64_t job_id, const std::function<void(uint64_t history_id)>& on_row);

  // Time since the cron runner last came round its loop; nullopt when stopped.
  std::optional<std::chrono::steady_clock::duration> SinceLoopBeat() const {
    return cron_.SinceBeat();
  }

  // The job's cron entry, if it has one, and that entry's next activation.
  std::optional<EntryID> EntryOf(uint64_t job_id) const;
  std::optional<base::Time> NextRunOf(uint64_t job_id) const;

 private:
  friend std::shared_ptr<Scheduler> New(std::shared_ptr<db::DB> db, TransferRules rules,
                                        std::shared_ptr<RunAdmission> admission);
  Scheduler(std::shared_ptr<db::DB> db, TransferRules rules,
            std::shared_ptr<RunAdmission> admission);

  // Whether the configuration may run as its owner's rights stand now.
  base::Status CheckBeforeRun(const db::TransferConfig& config, bool* owner_is_admin) const;

  // Waits for the run's turn, then runs it; a cancelled wait runs nothing.
  void RunAdmitted(uint64_t job_id, RunAdmission::Ticket ticket,
                   const std::function<void(uint64_t)>& on_row = {});
  // executeJob without the hook: the ended run, nullopt when no row was made.
  std::optional<db::JobHistory> RunOnce(uint64_t job_id,
                                        const std::function<void(uint64_t)>& on_row);
  void RunEnded(const db::JobHistory& run) const;

  Cron cron_;
  std::shared_ptr<db::DB> db_;
  const TransferRules rules_;
  std::shared_ptr<RunAdmission> admission_;
  const uint64_t group_;
  // Guards jobs_ and every change of cron_'s entries.
  mutable std::mutex jobMutex_;
  std::map<uint64_t, EntryID> jobs_;  // job id -> entry id
};

// Counts an ended run into the process's metrics (runs by status, files,
// bytes, duration); files_failed is how many of its files did not move.
void RecordRunMetrics(const db::JobHistory& run, int64_t files_failed);

// The admission every scheduler of the process shares unless given another:
// the limit on runs holds across a restore's change of scheduler. Start-up
// sets its limit from the configuration.
std::shared_ptr<RunAdmission> ServerRunAdmission();

// Creates the scheduler, starts its cron runner and schedules every enabled job.
// Every run is checked against `rules` before the tool starts.
std::shared_ptr<Scheduler> New(std::shared_ptr<db::DB> db, TransferRules rules = {},
                               std::shared_ptr<RunAdmission> admission = ServerRunAdmission());
inline std::shared_ptr<Scheduler> New(std::shared_ptr<db::DB> db,
                                      std::shared_ptr<RunAdmission> admission) {
  return New(std::move(db), TransferRules{}, std::move(admission));
}

}  // namespace ferrix::scheduler
