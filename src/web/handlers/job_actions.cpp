/*
 * Two checks that write nothing, and two changes that touch both the store and the scheduler.
 * Callers run the checks themselves before saving, because SaveJobScheduled repeats neither of
 * them.
 */
#include "web/handlers/job_actions.h"

#include <string>

#include "db/db.h"
#include "scheduler/cron_parse.h"
#include "scheduler/scheduler.h"

namespace ferrix::web::handlers {

base::Status CheckJobSchedule(std::string_view schedule) {
  std::string spec(schedule);
  // "30 2 * * *" becomes "0 30 2 * * *"; any other field count reaches the parser as written.
  if (scheduler::SplitFields(spec).size() == 5) spec = "0 " + spec;
  if (auto parsed = scheduler::ParseCron(spec); !parsed) {
    // Quotes the schedule as the caller gave it, without the added field.
    return base::Err("invalid cron expression '{}': {}", schedule, parsed.error());
  }
  return {};
}

ConfigUse CheckConfigUse(db::DB& store, uint64_t config_id, uint64_t user_id, bool is_admin,
                         db::TransferConfig* config) {
  auto found = store.GetTransferConfig(config_id);
  if (!found) return ConfigUse::kMissing;
  if (found->CreatedBy != user_id && !is_admin) return ConfigUse::kForbidden;
  // Filled only for a usable configuration; on a refusal the caller's object stays untouched.
  if (config) *config = std::move(*found);
  return ConfigUse::kUsable;
}

std::optional<JobSaveFailure> SaveJobScheduled(db::DB& store, scheduler::Scheduler* scheduler,
                                               db::Job& job) {
  auto saved = job.ID == 0 ? store.CreateJob(job) : store.UpdateJob(job);
  if (!saved) return JobSaveFailure{JobSaveStep::kStore, saved.error()};
  // Comes after the write, so a refused write never reaches the scheduler. With a null scheduler
  // the job is stored only.
  if (scheduler) {
    if (auto st = scheduler->ScheduleJob(job); !st) {
      return JobSaveFailure{JobSaveStep::kScheduler, st.error()};
    }
  }
  return std::nullopt;
}

base::Status DeleteJobUnscheduled(db::DB& store, scheduler::Scheduler* scheduler, uint64_t job_id) {
  if (scheduler) scheduler->UnscheduleJob(job_id);
  return store.DeleteJob(job_id);
}

}  // namespace ferrix::web::handlers
