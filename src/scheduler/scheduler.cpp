/*
 * Keeps a cron entry for each enabled job with a valid schedule and puts fired runs and runs asked
 * for by hand through the same gate. Both paths claim a ticket from the admission, then
 * RunAdmitted waits for the turn, runs the job, gives the ticket back and reports the ended run.
 * jobs_ maps job ids to entry ids and changes together with the cron entries under jobMutex_. A
 * shared_ptr must hold the scheduler before anything is scheduled, since entries and run threads
 * take their references from it.
 */
#include "scheduler/scheduler.h"

#include <system_error>
#include <thread>
#include <utility>

#include "base/layout.h"
#include "base/log.h"
#include "base/metrics.h"
#include "scheduler/live_runs.h"

namespace ferrix::scheduler {

void RecordRunMetrics(const db::JobHistory& run, int64_t files_failed) {
  auto& m = base::metrics::Server();
  m.runs.Add({run.Status});
  m.files_transferred.Add({}, static_cast<double>(run.FilesTransferred));
  m.bytes_transferred.Add({}, static_cast<double>(run.BytesTransferred));
  // A row without an end time adds no duration. Sub gives nanoseconds, so 2500000000 is observed
  // as 2.5 seconds.
  if (run.EndTime)
    m.run_duration.Observe(static_cast<double>(run.EndTime->Sub(run.StartTime)) / 1e9);
  m.files_failed.Add({}, static_cast<double>(files_failed));
}

namespace {

void Out(std::string_view text) { base::StdoutWrite(text); }

}  // namespace

Scheduler::Scheduler(std::shared_ptr<db::DB> db, TransferRules rules,
                     std::shared_ptr<RunAdmission> admission)
    : db_(std::move(db)),
      rules_(std::move(rules)),
      admission_(std::move(admission)),
      group_(admission_->NewGroup()) {}

Scheduler::~Scheduler() { Stop(); }

std::shared_ptr<RunAdmission> ServerRunAdmission() {
  // Never destroyed: a run thread may still hold it while the process exits.
  static auto* admission = new std::shared_ptr<RunAdmission>(std::make_shared<RunAdmission>(8));
  return *admission;
}

std::shared_ptr<Scheduler> New(std::shared_ptr<db::DB> db, TransferRules rules,
                               std::shared_ptr<RunAdmission> admission) {
  if (!admission) admission = ServerRunAdmission();
  // The shared_ptr must exist before loadJobs: ScheduleJob calls weak_from_this, which would
  // otherwise give an empty pointer and leave entries that do nothing when they fire. make_shared
  // cannot reach the private constructor.
  std::shared_ptr<Scheduler> s(
      new Scheduler(std::move(db), std::move(rules), std::move(admission)));
  s->cron_.Start();
  s->loadJobs();
  return s;
}

void Scheduler::loadJobs() {
  auto jobs = db_->ListJobs(/*with_config=*/true);
  if (!jobs) {
    Out(fmt::format("Error loading jobs: {}\n", jobs.error()));
    return;
  }
  Out(fmt::format("Loading {} jobs from database\n", jobs->size()));
  for (const db::Job& job : *jobs) {
    // Disabled jobs count in the total above but get no line of their own.
    if (!job.Enabled) continue;
    db::Job copy = job;
    if (auto st = ScheduleJob(copy); !st) {
      Out(fmt::format("Error scheduling job {}: {}\n", job.ID, st.error()));
    } else {
      Out(fmt::format("Scheduled job {} with cron expression: {}\n", job.ID, job.Schedule));
    }
  }
}

base::Status Scheduler::ScheduleJob(const db::Job& job) {
  std::lock_guard lock(jobMutex_);
  Out(fmt::format("Scheduling job {} (enabled: {}, schedule: {})\n", job.ID, job.Enabled,
                  job.Schedule));
  // The old entry goes before the new schedule is parsed, so a job whose edit is invalid ends with
  // no entry rather than still firing on its former schedule.
  if (auto it = jobs_.find(job.ID); it != jobs_.end()) {
    Out(fmt::format("Removing existing schedule for job {}\n", job.ID));
    cron_.Remove(it->second);
    jobs_.erase(it);
  }
  if (!job.Enabled) {
    Out(fmt::format("Job {} is disabled, skipping scheduling\n", job.ID));
    return {};
  }

  std::string spec = job.Schedule;
  // "30 2 * * *" becomes "0 30 2 * * *". A zone prefix counts as a field here, so "CRON_TZ=UTC 30
  // 2 * * *" has six, stays as it is, and the parser refuses it for having five fields after the
  // zone.
  if (SplitFields(spec).size() == 5) spec = "0 " + spec;
  auto schedule = ParseCron(spec);
  if (!schedule) {
    return base::Err("invalid cron expression '{}': {}", job.Schedule, schedule.error());
  }

  // The entry keeps the scheduler only weakly: a fired entry runs only while
  // the scheduler exists, and then holds it for the whole run.
  std::weak_ptr<Scheduler> weak = weak_from_this();
  const uint64_t job_id = job.ID;
  EntryID entry = cron_.Schedule(std::move(*schedule), [weak, job_id] {
    std::shared_ptr<Scheduler> self = weak.lock();
    if (!self) return;
    const std::string now = base::FormatRFC3339(base::Time::Now());
    // The claim stands until the ticket goes, waiting included, so a firing that comes meanwhile
    // is refused. A refusal because the group was stopped ends without a log line.
    auto ticket = self->admission_->Claim(job_id, self->group_);
    if (!ticket) {
      if (ticket.error() == RunAdmission::Refusal::kJobBusy) {
        Out(fmt::format("Skipping job {} at {}: its previous run is still going\n", job_id, now));
      }
      return;
    }
    Out(fmt::format("Executing job {} at {}\n", job_id, now));
    self->RunAdmitted(job_id, std::move(*ticket));
  });
  if (entry <= 0) return base::Err("failed to schedule job: no entry id");

  jobs_[job.ID] = entry;
  Out(fmt::format("Successfully scheduled job {} with entry ID {}\n", job.ID, entry));
  if (auto info = cron_.Entry(entry)) {
    Out(fmt::format("Next run time for job {}: {}\n", job.ID, base::FormatRFC3339(info->next)));
  }
  return {};
}

void Scheduler::UnscheduleJob(uint64_t job_id) {
  {
    std::lock_guard lock(jobMutex_);
    if (auto it = jobs_.find(job_id); it != jobs_.end()) {
      cron_.Remove(it->second);
      jobs_.erase(it);
    }
  }
  // Comes after the entry is gone; the other way round, the entry could fire in between and queue
  // a run that nothing cancels. A run already under way is left to finish.
  admission_->CancelWaiting(job_id);
}

base::Status Scheduler::RunJobNow(uint64_t job_id, std::function<void(uint64_t)> on_row) {
  auto ticket = admission_->Claim(job_id, group_);
  if (!ticket) {
    if (ticket.error() == RunAdmission::Refusal::kJobBusy) {
      Out(fmt::format("Not starting job {} now: its previous run is still going\n", job_id));
      return base::Err(base::ErrorCode::kAlreadyRunning, "{}", kJobAlreadyRunning);
    }
    return base::Err("the scheduler is stopped");
  }
  try {
    // The thread is detached, so it owns the scheduler, the ticket and the callback. If it cannot
    // be created, the closure is destroyed with the ticket in it, which frees the job, and on_row
    // is not called.
    std::thread([self = shared_from_this(), job_id, t = std::move(*ticket),
                 on_row = std::move(on_row)]() mutable {
      self->RunAdmitted(job_id, std::move(t), on_row);
    }).detach();
  } catch (const std::system_error& e) {
    FERRIX_LOG("could not start a run of job {}: {}", job_id, e.what());
    return base::Err("could not start a run: {}", e.what());
  }
  return {};
}

void Scheduler::RunAdmitted(uint64_t job_id, RunAdmission::Ticket ticket,
                            const std::function<void(uint64_t)>& on_row) {
  const bool turn = ticket.WaitTurn([job_id](int running, int limit) {
    Out(fmt::format("Job {} waits for its turn: {} of {} runs under way\n", job_id, running,
                    limit));
  });
  if (!turn) {
    Out(fmt::format("Run of job {} cancelled before it started\n", job_id));
    // A caller waiting for a row id is told 0, or it would wait for good.
    if (on_row) on_row(0);
    return;
  }
  std::optional<db::JobHistory> ended = RunOnce(job_id, on_row);
  // The job's turn is given back before the alerts go out: a "Run now" right
  // after the row closes is not refused while a webhook is slow to answer.
  { RunAdmission::Ticket done = std::move(ticket); }
  if (ended) RunEnded(*ended);
}

base::Status Scheduler::CancelRun(uint64_t history_id, std::string by) {
  // The live table belongs to the process, so this also reaches a run started by an earlier
  // scheduler. A run still waiting has no history id yet; UnscheduleJob or Stop ends that one.
  if (!ServerLiveRuns().Cancel(history_id, std::move(by))) {
    return base::Err(base::ErrorCode::kNotFound, "run {} is not under way", history_id);
  }
  return {};
}

namespace {

struct HookSlot {
  std::mutex mu;
  std::function<void(const db::JobHistory&)> hook;
};

HookSlot& RunEndedSlot() {
  // Never destroyed: a run thread may still read it while the process exits.
  static auto* slot = new HookSlot();
  return *slot;
}

}  // namespace

void Scheduler::SetRunEndedHook(std::function<void(const db::JobHistory&)> hook) {
  HookSlot& slot = RunEndedSlot();
  std::lock_guard lock(slot.mu);
  slot.hook = std::move(hook);
}

std::function<void(const db::JobHistory&)> Scheduler::RunEndedHook() const {
  HookSlot& slot = RunEndedSlot();
  std::lock_guard lock(slot.mu);
  // Returns a copy, so the caller can run the hook without holding the lock. A copy taken before
  // SetRunEndedHook may still be called after it.
  return slot.hook;
}

// The destructor calls this again after an explicit stop, so both steps are then repeated. jobs_
// stays filled, and EntryOf still answers from it afterwards.
void Scheduler::Stop() {
  cron_.Stop();
  admission_->StopGroup(group_);
}

std::optional<EntryID> Scheduler::EntryOf(uint64_t job_id) const {
  std::lock_guard lock(jobMutex_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

std::optional<base::Time> Scheduler::NextRunOf(uint64_t job_id) const {
  std::lock_guard lock(jobMutex_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::nullopt;
  auto info = cron_.Entry(it->second);
  if (!info) return std::nullopt;
  return info->next;
}

}  // namespace ferrix::scheduler
