#include "scheduler/execute_job.h"

#include <exception>

#include "base/layout.h"
#include "base/log.h"
#include "scheduler/job_run.h"
#include "scheduler/scheduler.h"
#include "scheduler/transfer_rules.h"

namespace ferrix::scheduler {
namespace {

void Out(std::string_view text) { base::StdoutWrite(text); }

}  // namespace

std::vector<std::string> SplitRcloneFlags(std::string_view flags) {
  std::vector<std::string> out;
  if (flags.empty()) return out;
  for (;;) {
    size_t sp = flags.find(' ');
    out.emplace_back(flags.substr(0, sp));
    if (sp == std::string_view::npos) break;
    flags.remove_prefix(sp + 1);
  }
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

std::string_view FinalStatus(const RunTally& tally, bool archiving) {
  if (tally.stopped) return db::kStatusFailed;
  if (tally.failed == 0 && tally.archive_errors == 0) return db::kStatusCompleted;
  // Any error of an archiving run, a failed move included, reads as an
  // archive error: the status the run history has always shown for it.
  if (archiving) return db::kStatusCompletedWithArchiveError;
  return db::kStatusCompletedWithErrors;
}

base::Status Scheduler::CheckBeforeRun(const db::TransferConfig& config,
                                       bool* owner_is_admin) const {
  // The owner's rights as they stand now; an account that is gone has none.
  auto owner = db_->GetUserByID(config.CreatedBy);
  *owner_is_admin = owner && owner->IsAdmin;
  return CheckTransferConfig(rules_, config, *owner_is_admin);
}

namespace {

// The job with its configuration, or nullopt (with its log line) when the job
// or its configuration cannot be had.
std::optional<db::Job> LoadRunnableJob(db::DB& store, uint64_t job_id) {
  auto loaded = store.GetJob(job_id, /*with_config=*/true);
  if (!loaded) {
    Out(fmt::format("Error loading job {}: {}\n", job_id, loaded.error()));
    return std::nullopt;
  }
  if (loaded->Config.ID == 0) {
    Out(fmt::format("Error: job {} has no associated config\n", job_id));
    return std::nullopt;
  }
  const db::TransferConfig& config = loaded->Config;
  Out(fmt::format("Loaded job {} with config: source={}:{}, dest={}:{}\n", job_id,
                  config.SourceType, config.SourcePath, config.DestinationType,
                  config.DestinationPath));
  return std::move(*loaded);
}

// Stores the entry's next activation, when the job has an entry.
void SaveNextRun(db::DB& store, uint64_t job_id, std::optional<base::Time> next) {
  if (!next || next->IsZero()) return;
  if (auto st = store.SetJobNextRun(job_id, *next); !st) {
    Out(fmt::format("Error updating next run time for job {}: {}\n", job_id, st.error()));
  } else {
    Out(fmt::format("Next run time for job {}: {}\n", job_id, base::FormatRFC3339(*next)));
  }
}

}  // namespace

void Scheduler::executeJob(uint64_t job_id) { executeJob(job_id, {}); }

void Scheduler::executeJob(uint64_t job_id, const std::function<void(uint64_t)>& on_row) {
  if (std::optional<db::JobHistory> ended = RunOnce(job_id, on_row)) RunEnded(*ended);
}

std::optional<db::JobHistory> Scheduler::RunOnce(uint64_t job_id,
                                                 const std::function<void(uint64_t)>& on_row) {
  Out(fmt::format("Starting execution of job {}\n", job_id));
  std::optional<db::Job> job = LoadRunnableJob(*db_, job_id);
  // No row will be made: a caller waiting for one hears 0.
  if (!job) {
    if (on_row) on_row(0);
    return std::nullopt;
  }
  JobRun run(*db_, *job, rules_);
  if (!run.Begin()) {
    if (on_row) on_row(0);
    return std::nullopt;
  }
  if (on_row) on_row(run.history().ID);

  // Checked again here: the store may have been edited, a symlink planted or
  // the owner's rights changed since the configuration was saved.
  bool owner_is_admin = false;
  if (auto allowed = CheckBeforeRun(job->Config, &owner_is_admin); !allowed) {
    Out(fmt::format("Refusing to run job {}: {}\n", job_id, allowed.error()));
    run.FailRun(fmt::format("Configuration refused: {}", allowed.error()));
  } else if (run.Transfer(owner_is_admin)) {
    // The entry table is read under the lock; the store is written after it.
    SaveNextRun(*db_, job_id, NextRunOf(job_id));
  }
  return run.history();
}

void Scheduler::RunEnded(const db::JobHistory& run) const {
  const std::function<void(const db::JobHistory&)> hook = RunEndedHook();
  if (!hook) return;
  // The row is closed already; whatever the hook does cannot change it.
  try {
    hook(run);
  } catch (const std::exception& e) {
    FERRIX_LOG("the hook after run {} failed: {}", run.ID, e.what());
  } catch (...) {
    FERRIX_LOG("the hook after run {} failed", run.ID);
  }
}

}  // namespace ferrix::scheduler
