// The JSON interface's run history and one run's details.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/layout.h"
#include "db/db.h"
#include "db/records.h"
#include "scheduler/live_runs.h"
#include "web/handlers/api_common.h"
#include "web/handlers/exports.h"
#include "web/handlers/handlers.h"
#include "web/handlers/json_body.h"
#include "web/handlers/request.h"
#include "web/handlers/run_codec.h"

namespace ferrix::web::handlers {
namespace {

using Json = nlohmann::ordered_json;

constexpr int64_t kDefaultPageSize = 25;
constexpr int64_t kMaxPageSize = 100;

// A query number from `low` up to `high`; nullopt (with the refusal written)
// when it is given and is anything else.
bool QueryNumber(http::Context& c, std::string_view key, int64_t low, int64_t high, int64_t& out) {
  // An absent parameter leaves out untouched, so the value the caller put there serves as the
  // default.
  const auto text = c.Query(key);
  if (!text) return true;
  const auto n = ParseID(*text);
  // The bounds are cast to unsigned to compare with ParseID's result, so low must not be negative:
  // -1 would become a huge number and refuse everything. Passing this test also means the value
  // fits the signed cast below.
  if (!n || *n < static_cast<uint64_t>(low) || *n > static_cast<uint64_t>(high)) {
    InvalidRequest(c, fmt::format("{} must be a whole number from {} to {}", key, low, high));
    return false;
  }
  out = static_cast<int64_t>(*n);
  return true;
}

// An absent parameter leaves out as it was, empty in HandleAPIHistory, which sets no limit on that
// side. False means the refusal has already been written and the caller must just return.
bool QueryTime(http::Context& c, std::string_view key, std::optional<base::Time>& out) {
  const auto text = c.Query(key);
  if (!text) return true;
  out = ParseRFC3339(*text);
  if (!out) {
    InvalidRequest(c, fmt::format("{} must be an RFC 3339 time", key));
    return false;
  }
  return true;
}

// The refusal text in HandleAPIHistory spells out these same five statuses, so a status added here
// must be added there too.
bool IsRunStatus(std::string_view s) {
  for (std::string_view known :
       {db::kStatusRunning, db::kStatusCompleted, db::kStatusCompletedWithErrors,
        db::kStatusCompletedWithArchiveError, db::kStatusFailed}) {
    if (s == known) return true;
  }
  return false;
}

// Limits for the file list in one run's details; file_counts in that answer still covers the whole
// run.
constexpr int64_t kDefaultFilesLimit = 1000;
constexpr int64_t kMaxFilesLimit = 10000;

}  // namespace

Json RunFileJson(const db::JobRunFile& f) {
  Json j = Json::object();
  j["ID"] = f.ID;
  j["JobHistoryID"] = f.JobHistoryID;
  j["SourceName"] = f.SourceName;
  j["OutputName"] = f.OutputName;
  j["Size"] = f.Size;
  j["BytesTransferred"] = f.BytesTransferred;
  j["Status"] = f.Status;
  j["Error"] = f.Error;
  j["Archived"] = f.Archived;
  j["ArchiveError"] = f.ArchiveError;
  j["Attempts"] = f.Attempts;
  j["StartedAt"] = TimeAnswer(f.StartedAt);
  j["EndedAt"] = TimeAnswer(f.EndedAt);
  return j;
}

// Writes to either kind of sink: text for the history list, or a tree through RunAnswerJson, so a
// run has the same members in both. The caller must have filled r.Job, since JobName is read from
// it.
void WriteRunAnswer(base::JsonSink& o, const db::JobHistory& r) {
  o.BeginObject();
  o.Key("ID").Uint(r.ID);
  o.Key("JobID").Uint(r.JobID);
  o.Key("JobName").String(r.Job.Name);
  // WriteTimeJson supplies the value for the key just written, so the two calls must stay together
  // and in this order.
  o.Key("StartTime");
  WriteTimeJson(o, r.StartTime);
  o.Key("EndTime");
  WriteTimeJson(o, r.EndTime);
  o.Key("Status").String(r.Status);
  o.Key("BytesTransferred").Int(r.BytesTransferred);
  o.Key("FilesTransferred").Int(r.FilesTransferred);
  o.Key("ErrorMessage").String(r.ErrorMessage);
  o.Key("Worker").String(r.Worker);
  o.EndObject();
}

// For answers put together as Json objects, such as the dashboard and a single run's details; it
// builds the tree through WriteRunAnswer instead of listing the members again.
Json RunAnswerJson(const db::JobHistory& r) {
  base::JsonTreeWriter tree;
  WriteRunAnswer(tree, r);
  return tree.Take();
}

// Builds one filter from the query, then counts and lists with it. Each refusal writes its own
// answer, so the handler returns at the first one and nothing is read from the history until the
// whole query has passed.
void Handlers::HandleAPIHistory(http::Context& c) {
  int64_t page = 1, page_size = kDefaultPageSize;
  // The offset is (page - 1) * page_size, so page 3 of 25 skips 50 rows. Capping page at INT32_MAX
  // keeps that product, at most about 215 billion, well within 64 bits.
  if (!QueryNumber(c, "page", 1, INT32_MAX, page)) return;
  if (!QueryNumber(c, "page_size", 1, kMaxPageSize, page_size)) return;
  db::HistoryFilter filter;
  filter.owner_id = CurrentUserID(c);
  filter.search = c.Query("search").value_or("");
  filter.all_owners = ListScopeOf(c).AllUsers;
  if (const auto job_text = c.Query("job_id")) {
    // One job's runs: whoever may see the job sees all of them.
    const auto job_id = ParseID(*job_text);
    if (!job_id) return InvalidRequest(c, "job_id must be a job's id");
    auto job = DB->GetJob(*job_id);
    if (!job) {
      return job.error().Is(base::ErrorCode::kNotFound)
                 ? JSONError(c, 404, "Job not found")
                 : JSONError(c, 500, fmt::format("Failed to load job: {}", job.error().message));
    }
    // This must come before all_owners is set below: that lifts the owner limit, and without the
    // check a caller could read the runs of any job by its id.
    if (!CanAccess(c, job->CreatedBy)) {
      return JSONError(c, 403, "You do not have permission to view this job");
    }
    filter.job_id = job->ID;
    filter.all_owners = true;
  }
  if (const auto status = c.Query("status")) {
    if (!IsRunStatus(*status)) {
      return InvalidRequest(c,
                            "status must be one of running, completed, completed_with_errors, "
                            "completed_with_archive_error, failed");
    }
    filter.statuses = {*status};
  }
  // The || stops at the first bad time, so a request with both wrong gets one refusal, not two.
  if (!QueryTime(c, "since", filter.from) || !QueryTime(c, "until", filter.until)) return;

  // Counted with the same filter as the page, so total tells the client how many runs match in
  // all, beyond the rows sent.
  auto total = DB->CountHistory(filter);
  if (!total) {
    return JSONError(c, 500, fmt::format("Failed to read history: {}", total.error().message));
  }
  // A run's answer names its job only.
  auto rows =
      DB->ListHistory(filter, (page - 1) * page_size, page_size, db::Preload::kNames, *total);
  if (!rows) {
    return JSONError(c, 500, fmt::format("Failed to read history: {}", rows.error().message));
  }
  // The answer is written directly as text, without building a tree for each row; the members and
  // the closing of the array and object are therefore kept in step by hand.
  std::string body;
  base::JsonWriter o(body);
  o.BeginObject().Key("page").Int(page).Key("page_size").Int(page_size).Key("runs").BeginArray();
  for (const auto& run : *rows) WriteRunAnswer(o, run);
  o.EndArray().Key("total").Int(*total).EndObject();
  c.JsonText(200, std::move(body));
}

void Handlers::HandleAPIJobRun(http::Context& c) {
  auto run = LoadFromPath(
      c, [this](uint64_t id) { return DB->GetJobHistory(id, db::kShownErrorChars); },
      "Job run not found", "job run");
  if (!run) return;
  // The run belongs to whoever owns its job; a run whose job is gone is the
  // administrators' only.
  auto job = DB->GetJob(run->JobID);
  if (job) {
    // Fills the name that WriteRunAnswer later answers as JobName.
    run->Job = *job;
  } else if (!job.error().Is(base::ErrorCode::kNotFound)) {
    return JSONError(c, 500, fmt::format("Failed to load job: {}", job.error().message));
  }
  // Only a job that was loaded or is truly gone gets this far; another failure has already
  // returned, so a store error is not mistaken for a deleted job.
  if (job ? !CanAccess(c, job->CreatedBy) : !IsAdmin(c)) {
    return JSONError(c, 403, "You do not have permission to view this job run");
  }
  int64_t files_offset = 0, files_limit = kDefaultFilesLimit;
  if (!QueryNumber(c, "files_offset", 0, INT32_MAX, files_offset)) return;
  if (!QueryNumber(c, "files_limit", 1, kMaxFilesLimit, files_limit)) return;
  // The counts cover the whole run while the list is one slice, so a client can page by the total:
  // 2500 files at the default limit need offsets 0, 1000 and 2000.
  auto counts = DB->CountJobRunFiles(run->ID);
  auto files = DB->ListJobRunFiles(run->ID, files_offset, files_limit);
  if (!counts || !files) {
    return JSONError(c, 500,
                     fmt::format("Failed to read the run's files: {}",
                                 (!counts ? counts.error() : files.error()).message));
  }
  Json list = Json::array();
  for (const auto& f : *files) list.push_back(RunFileJson(f));
  Json o = Json::object();
  o["file_counts"] = Json{{"total", counts->total},
                          {"moved", counts->moved},
                          {"failed", counts->failed},
                          {"skipped", counts->skipped}};
  o["files"] = std::move(list);
  o["files_limit"] = files_limit;
  o["files_offset"] = files_offset;
  Json deliveries = Json::array();
  // Deliveries do not decide the outcome: if they cannot be read, the run is still answered, with
  // an empty list.
  if (auto sent = DB->ListNotificationDeliveries(run->ID)) {
    for (const db::NotificationDelivery& d : *sent) {
      deliveries.push_back(Json{{"ID", d.ID},
                                {"Channel", d.Channel},
                                {"Target", d.Target},
                                {"SentAt", base::FormatRFC3339(d.SentAt)},
                                {"StatusCode", d.StatusCode},
                                {"Error", d.Error},
                                {"Attempt", d.Attempt}});
    }
  }
  o["notifications"] = std::move(deliveries);
  const auto live = scheduler::ServerLiveRuns().Get(run->ID);
  // The member is present either way: null when there is no live progress for the run, so a client
  // following it need not test for a missing key.
  o["progress"] = live ? RunProgressJson(*live) : Json(nullptr);
  o["run"] = RunAnswerJson(*run);
  c.JsonText(200, base::WriteJson(o));
}

}  // namespace ferrix::web::handlers
