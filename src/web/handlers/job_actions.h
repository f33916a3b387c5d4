#pragma once
// What the job pages and the JSON interface do alike to a job: the checks
// before a save, and the save or deletion with the scheduler kept in step.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "db/records.h"

namespace ferrix::db {
class DB;
}
namespace ferrix::scheduler {
class Scheduler;
}

namespace ferrix::web::handlers {

// The schedule as the scheduler will read it (five fields get "0 " in front);
// the parser's message, as ScheduleJob words it, when it is not valid.
base::Status CheckJobSchedule(std::string_view schedule);

// Whether a job of the caller's may use the configuration: it must exist and
// be the caller's own unless the caller is an administrator.
enum class ConfigUse { kUsable, kMissing, kForbidden };
ConfigUse CheckConfigUse(db::DB& store, uint64_t config_id, uint64_t user_id, bool is_admin,
                         db::TransferConfig* config = nullptr);

// Creates (ID 0) or updates the job, then brings its cron entry in line. A
// failure says which step refused: the store (nothing changed) or the
// scheduler (the job is saved, its entry is not).
enum class JobSaveStep { kStore, kScheduler };
struct JobSaveFailure {
  JobSaveStep step;
  base::Error error;
};
std::optional<JobSaveFailure> SaveJobScheduled(db::DB& store, scheduler::Scheduler* scheduler,
                                               db::Job& job);

// Unscheduled first, so that a job that is gone never fires.
base::Status DeleteJobUnscheduled(db::DB& store, scheduler::Scheduler* scheduler, uint64_t job_id);

}  // namespace ferrix::web::handlers
