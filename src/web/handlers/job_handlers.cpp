// Job pages: the list, the form, and the handlers that change jobs. Every
// change is handed on to the scheduler so that what is scheduled always
// matches what is stored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "components/job_form.h"
#include "components/job_list.h"
#include "db/db.h"
#include "scheduler/cron_words.h"
#include "scheduler/scheduler.h"
#include "web/handlers/alert_settings.h"
#include "web/handlers/audit.h"
#include "web/handlers/handlers.h"
#include "web/handlers/job_actions.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {
namespace {

// Truth values as the form binding reads them; an empty value is false.
std::optional<bool> ParseFormBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"", "0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

constexpr std::string_view kInvalidForm = "Invalid form data";

// A whole number within [low, high].
std::optional<int64_t> ParseInRange(std::string_view text, int64_t low, int64_t high) {
  const auto n = ParseID(text);
  if (!n || *n < static_cast<uint64_t>(low) || *n > static_cast<uint64_t>(high)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(*n);
}

// A time limit in whole seconds within the accepted range.
std::optional<int64_t> ParseTimeLimit(std::string_view text) {
  return ParseInRange(text, 1, db::kMaxTimeLimitSeconds);
}

// Fills job from the posted keys "name", "config_id", "schedule", "enabled",
// "time_limit_seconds", "retries" and "retry_delay_seconds"; a key that is absent leaves its field
// alone. An empty "config_id" reads as 0. Answers the refusal text, changing nothing, when a value
// does not convert or the body cannot be read.
std::optional<std::string> BindJobForm(http::Context& c, db::Job& job) {
  if (!c.ParseForm()) return std::string(kInvalidForm);
  const auto name = c.PostForm("name");
  const auto config_id = c.PostForm("config_id");
  const auto schedule = c.PostForm("schedule");
  const auto enabled = c.PostForm("enabled");
  const auto time_limit = c.PostForm("time_limit_seconds");
  const auto retries_text = c.PostForm("retries");
  const auto delay_text = c.PostForm("retry_delay_seconds");

  std::optional<uint64_t> config;
  if (config_id) {
    config = config_id->empty() ? std::optional<uint64_t>(0) : ParseID(*config_id);
    if (!config) return std::string(kInvalidForm);
  }
  std::optional<bool> flag;
  if (enabled) {
    flag = ParseFormBool(*enabled);
    if (!flag) return std::string(kInvalidForm);
  }
  std::optional<int64_t> limit;
  if (time_limit) {
    limit = ParseTimeLimit(*time_limit);
    if (!limit) {
      return fmt::format("Time limit must be a whole number of seconds from 1 to {}",
                         db::kMaxTimeLimitSeconds);
    }
  }

  std::optional<int64_t> retries, delay;
  if (retries_text) {
    retries = ParseInRange(*retries_text, 0, db::kMaxRetries);
    if (!retries)
      return fmt::format("Retries must be a whole number from 0 to {}", db::kMaxRetries);
  }
  if (delay_text) {
    delay = ParseInRange(*delay_text, 1, db::kMaxRetryDelaySeconds);
    if (!delay) {
      return fmt::format("Retry delay must be a whole number of seconds from 1 to {}",
                         db::kMaxRetryDelaySeconds);
    }
  }

  if (name) job.Name = *name;
  if (config) job.ConfigID = *config;
  if (schedule) job.Schedule = *schedule;
  if (flag) job.Enabled = *flag;
  if (limit) job.TimeLimitSeconds = *limit;
  if (retries) job.Retries = *retries;
  if (delay) job.RetryDelaySeconds = *delay;
  return std::nullopt;
}

// The schedule parsed before anything is stored: a job the scheduler could
// not schedule is never saved. Answers the refusal itself.
bool ScheduleAccepted(http::Context& c, const db::Job& job) {
  if (auto st = scheduler::CheckSchedule(job.Schedule); !st) {
    c.Text(400, "Invalid schedule: " + st.error().message);
    return false;
  }
  return true;
}

void RenderJobForm(http::Context& c, const components::JobFormData& data) {
  RenderPage(c, components::getJobFormTitle(data),
             [&data](components::Html& h) { components::JobForm(h, data); });
}

// The configuration a job is to use (CheckConfigUse); answers the refusal itself.
std::optional<db::TransferConfig> UsableConfig(http::Context& c, db::DB& store,
                                               uint64_t config_id) {
  db::TransferConfig config;
  switch (CheckConfigUse(store, config_id, CurrentUserID(c), IsAdmin(c), &config)) {
    case ConfigUse::kMissing:
      c.Text(400, "Invalid configuration selected");
      return std::nullopt;
    case ConfigUse::kForbidden:
      c.Text(403, "You do not have permission to use this configuration");
      return std::nullopt;
    case ConfigUse::kUsable:
      break;
  }
  return config;
}

// The job named by the path id; an id that is not a number names no job.
base::Result<db::Job> JobFromPath(const http::Context& c, db::DB& store) {
  const auto id = PathID(c);
  if (!id) return base::Err(db::RecordNotFound());
  return store.GetJob(*id);
}

// The list's facts about one job: its latest run and its schedule in words.
void AddJobFacts(db::DB& store, const scheduler::Scheduler* runner, const db::Job& job,
                 components::JobsData& data) {
  if (auto next = runner ? runner->NextRunOf(job.ID) : std::nullopt) {
    data.NextRuns.emplace(job.ID, *next);
  }
  db::HistoryFilter latest{.owner_id = job.CreatedBy, .job_id = job.ID};
  if (auto runs = store.ListHistory(latest, 0, 1); runs && !runs->empty()) {
    data.LastRuns.emplace(job.ID, std::move(runs->front()));
  }
  if (auto words = scheduler::DescribeSchedule(job.Schedule)) {
    data.ScheduleWords.emplace(job.ID, std::move(*words));
  }
}

}  // namespace

namespace {

// What the audit log keeps of a job: the fields its form sets.
nlohmann::json JobAuditJson(const db::Job& job) {
  return {{"name", job.Name},
          {"config_id", job.ConfigID},
          {"schedule", job.Schedule},
          {"enabled", job.Enabled},
          {"time_limit_seconds", job.TimeLimitSeconds}};
}

}  // namespace

void Handlers::HandleJobs(http::Context& c) {
  components::JobsData data;
  data.Scope = ListScopeOf(c);
  // A store that cannot be read shows the empty list.
  auto jobs = data.Scope.AllUsers ? DB->ListJobs(/*with_config=*/true)
                                  : DB->ListJobsByOwner(CurrentUserID(c), /*with_config=*/true);
  if (jobs) data.Jobs = std::move(*jobs);
  if (data.Scope.AllUsers) AttachOwners(*DB, data.Jobs);
  for (const db::Job& job : data.Jobs) AddJobFacts(*DB, Scheduler.get(), job, data);
  RenderPage(c, "Transfer Jobs", [&data](components::Html& h) { components::Jobs(h, data); });
}

void Handlers::HandleSetJobEnabled(http::Context& c) {
  auto job = JobFromPath(c, *DB);
  if (!job) {
    JSONError(c, 404, "Job not found");
    return;
  }
  if (!CanAccess(c, job->CreatedBy)) {
    JSONError(c, 403, "You do not have permission to update this job");
    return;
  }
  const auto enabled =
      c.ParseForm() ? ParseFormBool(c.PostForm("enabled").value_or("x")) : std::optional<bool>();
  if (!enabled) {
    JSONError(c, 400, "enabled must be true or false");
    return;
  }
  job->Enabled = *enabled;
  if (!DB->UpdateJob(*job)) {
    JSONError(c, 500, "Failed to update job");
    return;
  }
  if (auto st = Scheduler->ScheduleJob(*job); !st) {
    JSONError(c, 500, "Job updated but scheduling failed: " + st.error().message);
    return;
  }
  // The row as the list shows it, with what the scheduler wrote (next run).
  components::JobsData data;
  data.Scope = ListScopeOf(c);
  auto fresh = DB->GetJob(job->ID);
  db::Job shown = fresh ? std::move(*fresh) : std::move(*job);
  if (auto config = DB->GetTransferConfig(shown.ConfigID)) shown.Config = std::move(*config);
  AddJobFacts(*DB, Scheduler.get(), shown, data);
  components::Html h;
  components::JobRow(h, shown, data);
  c.Html(200, h.Take());
}

void Handlers::HandleNewJob(http::Context& c) {
  components::JobFormData data;
  data.IsNew = true;
  if (auto configs = DB->ListTransferConfigsByOwner(CurrentUserID(c))) {
    data.Configs = std::move(*configs);
  }
  RenderJobForm(c, data);
}

void Handlers::HandleEditJob(http::Context& c) {
  auto job = JobFromPath(c, *DB);
  if (!job || !CanAccess(c, job->CreatedBy)) {
    RenderNotFound(c, "Job not found", "There is no job with this number among yours.");
    return;
  }
  components::JobFormData data;
  data.Job = std::move(*job);
  data.IsNew = false;
  data.HasWebhookSecret = HasWebhookSecret(data.Job.ID);
  const db::HistoryFilter running{.owner_id = data.Job.CreatedBy,
                                  .job_id = data.Job.ID,
                                  .statuses = {std::string(db::kStatusRunning)}};
  if (auto runs = DB->ListHistory(running, 0, 1);
      runs && !runs->empty() && !runs->front().EndTime) {
    data.RunningRunID = runs->front().ID;
  }
  // Only the caller's own configurations are offered, administrators included.
  if (auto configs = DB->ListTransferConfigsByOwner(CurrentUserID(c))) {
    data.Configs = std::move(*configs);
  }
  RenderJobForm(c, data);
}

void Handlers::HandleCreateJob(http::Context& c) {
  db::Job job;
  job.NotifyOnFailure = true;  // as the new-job form starts
  SecretChange secret;
  if (auto refused = BindJobForm(c, job)) {
    c.Text(400, *refused);
    return;
  }
  if (auto refused = BindRunSettings(c, job, AlertSelf(), secret)) {
    c.Text(400, *refused);
    return;
  }
  job.CreatedBy = CurrentUserID(c);
  if (!ScheduleAccepted(c, job)) return;

  auto config = UsableConfig(c, *DB, job.ConfigID);
  if (!config) return;
  if (job.Name.empty()) job.Name = config->Name;

  if (auto failed = SaveJobScheduled(*DB, Scheduler.get(), job)) {
    c.Text(500, failed->step == JobSaveStep::kStore
                    ? std::string("Failed to create job")
                    : "Job created but scheduling failed: " + failed->error.message);
    return;
  }
  // The secret file needs the new id; without it the job is taken back.
  if (auto kept = KeepWebhookSecret(job, secret); !kept) {
    (void)DeleteJobUnscheduled(*DB, Scheduler.get(), job.ID);
    c.Text(500, "Failed to create job: the webhook secret could not be stored");
    return;
  }
  audit::Record(*DB, c, "job.create", {"job", std::to_string(job.ID)}, JobAuditJson(job));
  AnswerJobSaved(c, job, secret, Toast::kJobCreated);
}

void Handlers::HandleUpdateJob(http::Context& c) {
  auto job = JobFromPath(c, *DB);
  if (!job) {
    c.Text(404, "Job not found");
    return;
  }
  if (!CanAccess(c, job->CreatedBy)) {
    c.Text(403, "You do not have permission to update this job");
    return;
  }
  const uint64_t stored_id = job->ID;
  const uint64_t owner = job->CreatedBy;
  const nlohmann::json before = JobAuditJson(*job);
  SecretChange secret;
  if (auto refused = BindJobForm(c, *job)) {
    c.Text(400, *refused);
    return;
  }
  if (auto refused = BindRunSettings(c, *job, AlertSelf(), secret)) {
    c.Text(400, *refused);
    return;
  }
  if (!ScheduleAccepted(c, *job)) return;

  auto config = UsableConfig(c, *DB, job->ConfigID);
  if (!config) return;
  if (job->Name.empty()) job->Name = config->Name;

  job->ID = stored_id;
  job->CreatedBy = owner;
  if (auto failed = SaveJobScheduled(*DB, Scheduler.get(), *job)) {
    c.Text(500, failed->step == JobSaveStep::kStore
                    ? std::string("Failed to update job")
                    : "Job updated but scheduling failed: " + failed->error.message);
    return;
  }
  if (auto kept = KeepWebhookSecret(*job, secret); !kept) {
    c.Text(500, "Job updated but the webhook secret could not be stored");
    return;
  }
  audit::Record(*DB, c, "job.update", {"job", std::to_string(job->ID)},
                audit::Changes(before, JobAuditJson(*job)));
  AnswerJobSaved(c, *job, secret, Toast::kJobUpdated);
}

void Handlers::HandleDeleteJob(http::Context& c) {
  auto job = JobFromPath(c, *DB);
  if (!job) {
    JSONError(c, 404, "Job not found");
    return;
  }
  if (!CanAccess(c, job->CreatedBy)) {
    JSONError(c, 403, "You do not have permission to delete this job");
    return;
  }
  if (!DeleteJobUnscheduled(*DB, Scheduler.get(), job->ID)) {
    JSONError(c, 500, "Failed to delete job");
    return;
  }
  audit::Record(*DB, c, "job.delete", {"job", std::to_string(job->ID)}, {{"name", job->Name}});
  RemoveWebhookSecret(job->ID);
  JSONMessage(c, 200, "Job deleted successfully");
}

void Handlers::HandleRunJob(http::Context& c) {
  auto job = JobFromPath(c, *DB);
  if (!job) {
    JSONError(c, 404, "Job not found");
    return;
  }
  if (!CanAccess(c, job->CreatedBy)) {
    JSONError(c, 403, "You do not have permission to run this job");
    return;
  }
  if (auto st = Scheduler->RunJobNow(job->ID); !st) {
    if (st.error().Is(base::ErrorCode::kAlreadyRunning)) {
      JSONError(c, 409, "Job is already running");
      return;
    }
    JSONError(c, 500, "Failed to run job: " + st.error().message);
    return;
  }
  audit::Record(*DB, c, "run.start", {"job", std::to_string(job->ID)}, {{"name", job->Name}});
  c.Json(200, nlohmann::json{{"jobId", job->ID}, {"message", "Job started successfully"}});
}

}  // namespace ferrix::web::handlers
