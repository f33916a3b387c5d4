// Starting and stopping runs from the JSON interface, and the dashboard with
// the runs under way. A script that starts a run gets the id of its history
// row, so it can follow the run to its end.
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/db.h"
#include "scheduler/live_runs.h"
#include "scheduler/scheduler.h"
#include "web/handlers/api_common.h"
#include "web/handlers/audit.h"
#include "web/handlers/dashboard_counts.h"
#include "web/handlers/handlers.h"
#include "web/handlers/json_body.h"
#include "web/handlers/request.h"
#include "web/handlers/run_codec.h"

namespace ferrix::web::handlers {
namespace {

using Json = nlohmann::ordered_json;

constexpr int64_t kRecentRuns = 5;
// A run waiting for its turn has no row yet: the answer does not wait for
// it longer than this (the run still starts when its turn comes).
constexpr auto kRowWait = std::chrono::seconds(30);

// The id the run's thread hands over once; later calls change nothing.
class RowHandOver {
 public:
  // The first id wins. A second set_value on the same promise would throw, and call_once keeps
  // later calls from reaching it.
  void Give(uint64_t id) {
    std::call_once(once_, [&] { promise_.set_value(id); });
  }
  // A promise gives out its future only once, so this may be called a single time for each object.
  std::future<uint64_t> Future() { return promise_.get_future(); }

 private:
  std::once_flag once_;
  std::promise<uint64_t> promise_;
};

}  // namespace

// Used by the dashboard and by a single run's details, so progress has the same members in both.
Json RunProgressJson(const scheduler::RunProgress& p) {
  Json j = Json::object();
  j["HistoryID"] = p.HistoryID;
  j["JobID"] = p.JobID;
  j["FilesTotal"] = p.FilesTotal;
  j["FilesDone"] = p.FilesDone;
  j["FilesFailed"] = p.FilesFailed;
  j["BytesDone"] = p.BytesDone;
  j["BytesTotal"] = p.BytesTotal;
  j["CurrentFile"] = p.CurrentFile;
  j["BytesPerSecond"] = p.BytesPerSecond;
  j["StartedAt"] = TimeAnswer(p.StartedAt);
  return j;
}

// Asks the scheduler for a run, then waits for its history row. A row in time answers 202 with the
// id, a timeout answers 202 with a null run_id, and an id of 0 answers 500.
void Handlers::HandleAPIRunJob(http::Context& c) {
  auto job = LookUpAPIJob(c, *DB, "run");
  if (!job) return;
  if (!Scheduler) return JSONError(c, 500, "Failed to run job: the scheduler is not running");
  // Shared with the callback, which may fire after this handler has timed out and returned; a
  // local object would be gone by then.
  auto row = std::make_shared<RowHandOver>();
  std::future<uint64_t> run_id = row->Future();
  // The lambda copies the pointer, so the promise lives as long as the scheduler holds the
  // callback.
  if (auto st = Scheduler->RunJobNow(job->ID, [row](uint64_t id) { row->Give(id); }); !st) {
    if (st.error().Is(base::ErrorCode::kAlreadyRunning)) {
      return JSONError(c, 409, "Job is already running");
    }
    return JSONError(c, 500, "Failed to run job: " + st.error().message);
  }
  Json o = Json::object();
  // Running out of time cancels nothing: the run keeps its place, and an id given later goes to a
  // promise that is no longer read.
  if (run_id.wait_for(kRowWait) != std::future_status::ready) {
    o["message"] = "Waiting for a turn: the run appears in the history once it starts";
    o["run_id"] = nullptr;
    return c.JsonText(202, base::WriteJson(o));
  }
  const uint64_t id = run_id.get();
  // 0 is handed over in place of a row id when the run ended without starting, so it must not be
  // answered as a run_id.
  if (id == 0) {
    return JSONError(c, 500, "Failed to run job: the run ended before it started");
  }
  audit::Record(*DB, c, "run.start", {"job", std::to_string(job->ID)},
                {{"name", job->Name}, {"run", id}, {"via", "api"}});
  o["message"] = "Job started successfully";
  o["run_id"] = id;
  c.JsonText(202, base::WriteJson(o));
}

void Handlers::HandleAPICancelRun(http::Context& c) {
  auto run = LoadFromPath(
      c, [this](uint64_t id) { return DB->GetJobHistory(id); }, "Job run not found", "job run");
  if (!run) return;
  auto job = DB->GetJob(run->JobID);
  // A run whose job cannot be loaded has no owner to compare the caller with, so only an
  // administrator may cancel it.
  if (job ? !CanAccess(c, job->CreatedBy) : !IsAdmin(c)) {
    return JSONError(c, 403, "You do not have permission to cancel this job run");
  }
  // Without a scheduler there is no run to stop, so the answer matches the one for a run CancelRun
  // does not know, such as one that has finished but still has its history row.
  if (!Scheduler) return JSONError(c, 409, "Job run is not under way");
  if (auto st = Scheduler->CancelRun(run->ID, CurrentEmail(c)); !st) {
    if (st.error().Is(base::ErrorCode::kNotFound)) {
      return JSONError(c, 409, "Job run is not under way");
    }
    return JSONError(c, 500, "Failed to cancel job run: " + st.error().message);
  }
  audit::Record(*DB, c, "run.cancel", {"run", std::to_string(run->ID)}, {{"via", "api"}});
  JSONMessage(c, 200, "Job run is being cancelled");
}

void Handlers::HandleAPIDashboard(http::Context& c) {
  // Administrators see everyone's figures, as on the dashboard page.
  const db::Owner owner = IsAdmin(c) ? db::Owner(std::nullopt) : db::Owner(CurrentUserID(c));
  // The same owner value limits the counts, the recent runs and the live runs, so the parts of the
  // answer cover the same jobs.
  const DashboardCounts counts = CountDashboard(*DB, owner);
  auto recent = DB->ListRecentJobHistories(kRecentRuns, db::Preload::kJob, owner);
  if (!recent) {
    return JSONError(c, 500, fmt::format("Failed to read recent runs: {}", recent.error().message));
  }
  // Live runs are picked by job id, so an ordinary user's job ids are gathered first. For an
  // administrator the set stays empty and is not consulted, because !owner already lets each run
  // through.
  std::set<uint64_t> own_jobs;
  if (owner) {
    auto jobs = DB->ListJobsByOwner(*owner);
    if (!jobs)
      return JSONError(c, 500, fmt::format("Failed to list jobs: {}", jobs.error().message));
    for (const auto& j : *jobs) own_jobs.insert(j.ID);
  }
  Json running = Json::array();
  for (const auto& p : scheduler::ServerLiveRuns().All()) {
    if (!owner || own_jobs.contains(p.JobID)) running.push_back(RunProgressJson(p));
  }
  Json runs = Json::array();
  for (const auto& r : *recent) runs.push_back(RunAnswerJson(r));
  Json o = Json::object();
  o["active_transfers"] = counts.ActiveTransfers;
  o["completed_today"] = counts.CompletedToday;
  o["failed_transfers"] = counts.FailedTransfers;
  o["recent_runs"] = std::move(runs);
  o["running"] = std::move(running);
  c.JsonText(200, base::WriteJson(o));
}

}  // namespace ferrix::web::handlers
