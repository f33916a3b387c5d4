// The JSON interface's jobs: list, read, create, update, delete. Every change
// goes through the same save as the job pages, so the scheduler always
// matches the store; the schedule is checked before anything is saved.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/db.h"
#include "scheduler/scheduler.h"
#include "web/handlers/api_common.h"
#include "web/handlers/handlers.h"
#include "web/handlers/job_actions.h"
#include "web/handlers/job_codec.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {
namespace {

using Json = nlohmann::ordered_json;

// The job as answered: the scheduler's next firing when it has one (the
// stored copy is written only as the entry fires).
Json JobAnswer(const db::Job& job, scheduler::Scheduler* scheduler) {
  db::Job shown = job;
  if (scheduler) {
    if (auto next = scheduler->NextRunOf(job.ID); next && !next->IsZero()) shown.NextRun = *next;
  }
  return JobAnswerJson(shown);
}

// The checks of a job about to be saved; answers the refusal itself. The
// configuration's name stands in for an empty job name, as on the pages.
bool CheckJobToSave(http::Context& c, db::DB& store, db::Job& job) {
  if (job.ConfigID == 0) {
    InvalidRequest(c, "ConfigID is required");
    return false;
  }
  db::TransferConfig config;
  switch (CheckConfigUse(store, job.ConfigID, CurrentUserID(c), IsAdmin(c), &config)) {
    case ConfigUse::kMissing:
      JSONError(c, 400, "Invalid configuration selected");
      return false;
    case ConfigUse::kForbidden:
      JSONError(c, 403, "You do not have permission to use this configuration");
      return false;
    case ConfigUse::kUsable:
      break;
  }
  if (job.Schedule.empty()) {
    InvalidRequest(c, "Schedule is required");
    return false;
  }
  if (auto st = CheckJobSchedule(job.Schedule); !st) {
    JSONError(c, 400, fmt::format("Invalid schedule: {}", st.error().message));
    return false;
  }
  if (job.Name.empty()) job.Name = config.Name;
  return true;
}

// Saves and answers; `created` picks the words and the status.
void SaveAndAnswer(http::Context& c, db::DB& store, scheduler::Scheduler* scheduler, db::Job& job,
                   bool created) {
  if (auto failed = SaveJobScheduled(store, scheduler, job)) {
    if (failed->step == JobSaveStep::kStore) {
      JSONError(c, 500,
                fmt::format("Failed to {} job: {}", created ? "create" : "update",
                            failed->error.message));
    } else {
      JSONError(c, 500,
                fmt::format("Job {} but scheduling failed: {}", created ? "created" : "updated",
                            failed->error.message));
    }
    return;
  }
  // Read back: the answer shows what the store holds (defaults, times).
  if (auto stored = store.GetJob(job.ID)) job = std::move(*stored);
  JSONAnswer(c, created ? 201 : 200, "job", JobAnswer(job, scheduler));
}

}  // namespace

void JSONAnswer(http::Context& c, int status, std::string_view member, Json value) {
  Json o = Json::object();
  o[std::string(member)] = std::move(value);
  c.JsonText(status, base::WriteJson(o));
}

void InvalidRequest(http::Context& c, std::string_view why) {
  JSONError(c, 400, fmt::format("Invalid request data: {}", why));
}

std::optional<db::Job> LookUpAPIJob(http::Context& c, db::DB& store, std::string_view verb) {
  auto job = LoadFromPath(
      c, [&store](uint64_t id) { return store.GetJob(id); }, "Job not found", "job");
  if (!job) return std::nullopt;
  if (!CanAccess(c, job->CreatedBy)) {
    JSONError(c, 403, fmt::format("You do not have permission to {} this job", verb));
    return std::nullopt;
  }
  return std::move(*job);
}

void Handlers::HandleAPIJobs(http::Context& c) {
  auto jobs = ListScopeOf(c).AllUsers ? DB->ListJobs() : DB->ListJobsByOwner(CurrentUserID(c));
  if (!jobs) {
    JSONError(c, 500, fmt::format("Failed to list jobs: {}", jobs.error().message));
    return;
  }
  Json list = Json::array();
  for (const auto& job : *jobs) list.push_back(JobAnswer(job, Scheduler.get()));
  JSONAnswer(c, 200, "jobs", std::move(list));
}

void Handlers::HandleAPIJob(http::Context& c) {
  auto job = LookUpAPIJob(c, *DB, "view");
  if (!job) return;
  JSONAnswer(c, 200, "job", JobAnswer(*job, Scheduler.get()));
}

void Handlers::HandleAPICreateJob(http::Context& c) {
  db::Job job;
  job.Enabled = true;  // a job made by a script runs unless it says otherwise
  if (auto st = DecodeJob(c.Body(), job); !st) return InvalidRequest(c, st.error().message);
  job.ID = 0;
  job.CreatedBy = CurrentUserID(c);
  if (!CheckJobToSave(c, *DB, job)) return;
  SaveAndAnswer(c, *DB, Scheduler.get(), job, true);
}

void Handlers::HandleAPIUpdateJob(http::Context& c) {
  auto job = LookUpAPIJob(c, *DB, "update");
  if (!job) return;
  const uint64_t id = job->ID, owner = job->CreatedBy;
  if (auto st = DecodeJob(c.Body(), *job); !st) return InvalidRequest(c, st.error().message);
  job->ID = id;
  job->CreatedBy = owner;
  if (!CheckJobToSave(c, *DB, *job)) return;
  SaveAndAnswer(c, *DB, Scheduler.get(), *job, false);
}

void Handlers::HandleAPIDeleteJob(http::Context& c) {
  auto job = LookUpAPIJob(c, *DB, "delete");
  if (!job) return;
  if (auto st = DeleteJobUnscheduled(*DB, Scheduler.get(), job->ID); !st) {
    JSONError(c, 500, fmt::format("Failed to delete job: {}", st.error().message));
    return;
  }
  JSONMessage(c, 200, "Job deleted successfully");
}

}  // namespace ferrix::web::handlers
