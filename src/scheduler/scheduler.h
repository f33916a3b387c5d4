#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "db/db.h"
#include "db/records.h"
#include "scheduler/cron.h"
#include "scheduler/transfer_rules.h"

namespace ferrix::scheduler {

// Turns the enabled jobs of the store into cron entries and runs a job
// (executeJob) whenever its entry fires or on demand. Always held by a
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
  // Removes the job's entry, when it has one.
  void UnscheduleJob(uint64_t job_id);
  // Starts one run of the job on a thread of its own and returns at once,
  // without checking that the job exists or is enabled. Never fails.
  base::Status RunJobNow(uint64_t job_id);
  // Stops the cron runner: entries stop firing, runs under way go on to their
  // end (not waited for).
  void Stop();

  // One run of the job, start to end, on the calling thread; everything it
  // reports goes to the job's history row and to standard output.
  void executeJob(uint64_t job_id);

  // The job's cron entry, if it has one, and that entry's next activation.
  std::optional<EntryID> EntryOf(uint64_t job_id) const;
  std::optional<base::Time> NextRunOf(uint64_t job_id) const;

 private:
  friend std::shared_ptr<Scheduler> New(std::shared_ptr<db::DB> db, TransferRules rules);
  Scheduler(std::shared_ptr<db::DB> db, TransferRules rules);

  // Whether the configuration may run as its owner's rights stand now.
  base::Status CheckBeforeRun(const db::TransferConfig& config, bool* owner_is_admin) const;

  Cron cron_;
  std::shared_ptr<db::DB> db_;
  const TransferRules rules_;
  // Guards jobs_ and every change of cron_'s entries.
  mutable std::mutex jobMutex_;
  std::map<uint64_t, EntryID> jobs_;  // job id -> entry id
};

// Creates the scheduler, starts its cron runner and schedules every enabled job.
// Every run is checked against `rules` before the tool starts.
std::shared_ptr<Scheduler> New(std::shared_ptr<db::DB> db, TransferRules rules = {});

}  // namespace ferrix::scheduler
