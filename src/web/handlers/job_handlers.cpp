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
#include "web/handlers/handlers.h"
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

void RenderJobForm(http::Context& c, const components::JobFormData& data) {
  RenderPage(c, components::getJobFormTitle(data),
             [&data](components::Html& h) { components::JobForm(h, data); });
}

// The configuration a job is to use: it must exist and be the caller's own,
// unless the caller is an administrator. Answers the refusal itself.
std::optional<db::TransferConfig> UsableConfig(http::Context& c, db::DB& store,
                                               uint64_t config_id) {
  auto config = store.GetTransferConfig(config_id);
  if (!config) {
    c.Text(400, "Invalid configuration selected");
    return std::nullopt;
  }
  if (!CanAccess(c, config->CreatedBy)) {
    c.Text(403, "You do not have permission to use this configuration");
    return std::nullopt;
  }
  return std::move(*config);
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
  if (auto refused = BindJobForm(c, job)) {
    c.Text(400, *refused);
    return;
  }
  job.CreatedBy = CurrentUserID(c);

  auto config = UsableConfig(c, *DB, job.ConfigID);
  if (!config) return;
  if (job.Name.empty()) job.Name = config->Name;

  if (!DB->CreateJob(job)) {
    c.Text(500, "Failed to create job");
    return;
  }
  if (auto st = Scheduler->ScheduleJob(job); !st) {
    c.Text(500, "Job created but scheduling failed: " + st.error().message);
    return;
  }
  RedirectAfterSave(c, "/jobs", Toast::kJobCreated);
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
  if (auto refused = BindJobForm(c, *job)) {
    c.Text(400, *refused);
    return;
  }

  auto config = UsableConfig(c, *DB, job->ConfigID);
  if (!config) return;
  if (job->Name.empty()) job->Name = config->Name;

  job->ID = stored_id;
  job->CreatedBy = owner;
  if (!DB->UpdateJob(*job)) {
    c.Text(500, "Failed to update job");
    return;
  }
  if (auto st = Scheduler->ScheduleJob(*job); !st) {
    c.Text(500, "Job updated but scheduling failed: " + st.error().message);
    return;
  }
  RedirectAfterSave(c, "/jobs", Toast::kJobUpdated);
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
  // Unscheduled first: a job that is gone must never fire.
  Scheduler->UnscheduleJob(job->ID);
  if (!DB->DeleteJob(job->ID)) {
    JSONError(c, 500, "Failed to delete job");
    return;
  }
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
  c.Json(200, nlohmann::json{{"jobId", job->ID}, {"message", "Job started successfully"}});
}

}  // namespace ferrix::web::handlers
