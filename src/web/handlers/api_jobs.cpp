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
#include "notify/checks.h"
#include "scheduler/scheduler.h"
#include "web/handlers/alert_settings.h"
#include "web/handlers/api_common.h"
#include "web/handlers/audit.h"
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

// The alert routes of a job about to be saved, and the secret it names
// (write-only, kept beside the store); answers the refusal itself.
bool CheckAlertsToSave(http::Context& c, const db::Job& job, const notify::ServerSelf& self,
                       const JobKeys& keys, SecretChange& secret) {
  if (!job.WebhookURL.empty()) {
    if (auto st = notify::CheckWebhookURL(job.WebhookURL, self); !st) {
      InvalidRequest(c, fmt::format("WebhookURL: {}", st.error().message));
      return false;
    }
  }
  if (keys.webhook_secret && !job.WebhookSecret.empty()) {
    if (auto bad = CheckSecretText(job.WebhookSecret)) {
      InvalidRequest(c, fmt::format("WebhookSecret: {}", *bad));
      return false;
    }
    secret = {true, job.WebhookSecret, false};
  }
  return true;
}

// Saves and answers; `created` picks the words and the status.
bool SaveAndAnswer(http::Context& c, db::DB& store, scheduler::Scheduler* scheduler, db::Job& job,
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
    return false;
  }
  return true;
}

// The saved job as the store holds it (defaults, times); a secret made for
// it on this save is shown this once.
void AnswerSaved(http::Context& c, db::DB& store, scheduler::Scheduler* scheduler, db::Job& job,
                 bool created, const SecretChange& secret) {
  if (auto stored = store.GetJob(job.ID)) job = std::move(*stored);
  Json answer = JobAnswer(job, scheduler);
  if (secret.generated) answer["WebhookSecret"] = secret.value;
  JSONAnswer(c, created ? 201 : 200, "job", std::move(answer));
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
  job.Enabled = true;          // a job made by a script runs unless it says otherwise
  job.NotifyOnFailure = true;  // as the new-job form starts
  JobKeys keys;
  if (auto st = DecodeJob(c.Body(), job, &keys); !st) {
    return InvalidRequest(c, st.error().message);
  }
  job.ID = 0;
  job.CreatedBy = CurrentUserID(c);
  SecretChange secret;
  if (!CheckJobToSave(c, *DB, job) || !CheckAlertsToSave(c, job, AlertSelf(), keys, secret)) {
    return;
  }
  if (!SaveAndAnswer(c, *DB, Scheduler.get(), job, true)) return;
  // The secret file needs the new id; without it the job is taken back.
  if (auto kept = KeepWebhookSecret(job, secret); !kept) {
    (void)DeleteJobUnscheduled(*DB, Scheduler.get(), job.ID);
    return JSONError(c, 500, "Failed to create job: the webhook secret could not be stored");
  }
  audit::Record(*DB, c, "job.create", {"job", std::to_string(job.ID)},
                {{"name", job.Name}, {"via", "api"}});
  AnswerSaved(c, *DB, Scheduler.get(), job, true, secret);
}

void Handlers::HandleAPIUpdateJob(http::Context& c) {
  auto job = LookUpAPIJob(c, *DB, "update");
  if (!job) return;
  const uint64_t id = job->ID, owner = job->CreatedBy;
  JobKeys keys;
  if (auto st = DecodeJob(c.Body(), *job, &keys); !st) {
    return InvalidRequest(c, st.error().message);
  }
  job->ID = id;
  job->CreatedBy = owner;
  SecretChange secret;
  if (!CheckJobToSave(c, *DB, *job) || !CheckAlertsToSave(c, *job, AlertSelf(), keys, secret)) {
    return;
  }
  if (!SaveAndAnswer(c, *DB, Scheduler.get(), *job, false)) return;
  if (auto kept = KeepWebhookSecret(*job, secret); !kept) {
    return JSONError(c, 500, "Job updated but the webhook secret could not be stored");
  }
  audit::Record(*DB, c, "job.update", {"job", std::to_string(job->ID)},
                {{"name", job->Name}, {"via", "api"}});
  AnswerSaved(c, *DB, Scheduler.get(), *job, false, secret);
}

void Handlers::HandleAPIDeleteJob(http::Context& c) {
  auto job = LookUpAPIJob(c, *DB, "delete");
  if (!job) return;
  if (auto st = DeleteJobUnscheduled(*DB, Scheduler.get(), job->ID); !st) {
    JSONError(c, 500, fmt::format("Failed to delete job: {}", st.error().message));
    return;
  }
  audit::Record(*DB, c, "job.delete", {"job", std::to_string(job->ID)},
                {{"name", job->Name}, {"via", "api"}});
  RemoveWebhookSecret(job->ID);
  JSONMessage(c, 200, "Job deleted successfully");
}

}  // namespace ferrix::web::handlers
