#include "scheduler/scheduler.h"

#include <system_error>
#include <thread>
#include <utility>

#include "base/layout.h"
#include "base/log.h"

namespace ferrix::scheduler {

namespace {

void Out(std::string_view text) { base::StdoutWrite(text); }

}  // namespace

Scheduler::Scheduler(std::shared_ptr<db::DB> db, TransferRules rules)
    : db_(std::move(db)), rules_(std::move(rules)) {}

Scheduler::~Scheduler() { cron_.Stop(); }

std::shared_ptr<Scheduler> New(std::shared_ptr<db::DB> db, TransferRules rules) {
  std::shared_ptr<Scheduler> s(new Scheduler(std::move(db), std::move(rules)));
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
    Out(fmt::format("Executing job {} at {}\n", job_id, base::FormatRFC3339(base::Time::Now())));
    self->executeJob(job_id);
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
  std::lock_guard lock(jobMutex_);
  if (auto it = jobs_.find(job_id); it != jobs_.end()) {
    cron_.Remove(it->second);
    jobs_.erase(it);
  }
}

base::Status Scheduler::RunJobNow(uint64_t job_id) {
  try {
    std::thread([self = shared_from_this(), job_id] { self->executeJob(job_id); }).detach();
  } catch (const std::system_error& e) {
    FERRIX_LOG("could not start a run of job {}: {}", job_id, e.what());
  }
  return {};
}

void Scheduler::Stop() { cron_.Stop(); }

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
