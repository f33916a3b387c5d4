// The dashboard page and its three JSON views. A non-administrator sees the
// runs, counts and jobs of their own jobs only; administrators see everyone's.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/layout.h"
#include "base/time.h"
#include "components/dashboard.h"
#include "db/db.h"
#include "db/records.h"
#include "web/handlers/dashboard_counts.h"
#include "web/handlers/exports.h"
#include "web/handlers/generation_cache.h"
#include "web/handlers/handlers.h"
#include "web/handlers/live_progress.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {
namespace {

constexpr int64_t kRecentRuns = 5;

// ---- a run as JSON: field names in declaration order, RFC 3339 times, null
// for an absent end, then what a run under way has done so far (null
// otherwise). Written straight into the answer.

void WriteRunJson(base::JsonWriter& o, const db::JobHistory& r) {
  o.BeginObject();
  o.Key("ID").Uint(r.ID);
  o.Key("JobID").Uint(r.JobID);
  o.Key("Job");
  WriteJobJson(o, r.Job);
  o.Key("StartTime");
  WriteTimeJson(o, r.StartTime);
  o.Key("EndTime");
  WriteTimeJson(o, r.EndTime);
  o.Key("Status").String(r.Status);
  o.Key("BytesTransferred").Int(r.BytesTransferred);
  o.Key("FilesTransferred").Int(r.FilesTransferred);
  o.Key("ErrorMessage").String(r.ErrorMessage);
  o.Key("Progress").Tree(LiveProgressJson(r.ID));
  o.EndObject();
}

// ---- counts

int64_t CountStatuses(db::DB& store, const std::vector<std::string>& statuses,
                      const db::Owner& owner) {
  auto n = store.CountJobHistoriesByStatus(statuses, owner);
  return n ? *n : 0;
}

// Whose runs the caller may see here.
db::Owner Viewer(const http::Context& c) {
  return IsAdmin(c) ? db::Owner(std::nullopt) : db::Owner(CurrentUserID(c));
}

}  // namespace

namespace {

// What the dashboard reads from the store, kept while the store stays as it
// was (per viewer and day: "Completed Today" moves at midnight), and its
// markup, made once while no run shown is under way (live progress then
// comes into it on every request).
struct DashboardStore {
  std::vector<db::JobHistory> RecentJobs;
  DashboardCounts Counts;
  std::string Today;
  mutable std::once_flag page_once, live_once;
  mutable std::string page, live;

  components::DashboardData Data(bool with_progress) const {
    components::DashboardData data;
    data.RecentJobs = RecentJobs;
    data.ActiveTransfers = Counts.ActiveTransfers;
    data.CompletedToday = Counts.CompletedToday;
    data.FailedTransfers = Counts.FailedTransfers;
    data.Today = Today;
    if (!with_progress) return data;
    for (const auto& run : data.RecentJobs) {
      if (auto p = LiveProgress(run.ID)) data.Progress.emplace(run.ID, *p);
    }
    return data;
  }
  bool AnyUnderWay() const {
    return std::any_of(RecentJobs.begin(), RecentJobs.end(),
                       [](const db::JobHistory& run) { return LiveProgress(run.ID).has_value(); });
  }
  // The markup render(h, data) makes: the one kept in out when nothing is
  // under way, else made afresh into fresh.
  template <class Render>
  const std::string& Markup(std::once_flag& once, std::string& out, Render render,
                            std::string& fresh) const {
    const auto make = [&](bool with_progress) {
      components::Html h;
      render(h, Data(with_progress));
      return h.Take();
    };
    if (AnyUnderWay()) return fresh = make(true);
    std::call_once(once, [&] { out = make(false); });
    return out;
  }
};

GenerationCache<DashboardStore>& DashboardReads() {
  static GenerationCache<DashboardStore> cache(64);
  return cache;
}

// What the dashboard shows, read once per page or refresh; null when the
// request was deferred to the pool (see ReadThrough).
std::shared_ptr<const DashboardStore> ReadDashboard(http::Context& c, db::DB& store,
                                                    const db::Owner& owner) {
  const base::Civil today = base::ToCivil(base::Time::Now());
  const std::string day = fmt::format("{:04}-{:02}-{:02}", today.year, today.month, today.day);
  const std::string key = fmt::format("{}\n{}", owner ? std::to_string(*owner) : "all", day);
  return ReadThrough(DashboardReads(), c, store, key, [&](DashboardStore& s) {
    s.Today = day;
    // Nothing here is reported: what cannot be read shows as empty or 0.
    auto runs = store.ListRecentJobHistories(kRecentRuns, db::Preload::kNames, owner);
    if (runs) s.RecentJobs = std::move(*runs);
    bool complete = runs.has_value();
    s.Counts = CountDashboard(store, owner, &complete, &today);
    return complete;
  });
}

}  // namespace

void Handlers::HandleDashboard(http::Context& c) {
  const auto kept = ReadDashboard(c, *DB, Viewer(c));
  if (!kept) return;
  std::string fresh;
  const std::string& markup = kept->Markup(
      kept->page_once, kept->page,
      [](components::Html& h, const components::DashboardData& data) {
        components::Dashboard(h, data);
      },
      fresh);
  RenderPage(c, "Dashboard", [&markup](components::Html& h) { h.RawTrusted(markup); });
}

void Handlers::HandleDashboardLive(http::Context& c) {
  const auto kept = ReadDashboard(c, *DB, Viewer(c));
  if (!kept) return;
  c.SetHeader("Cache-Control", "no-store");
  std::string fresh;
  c.Html(200, kept->Markup(
                  kept->live_once, kept->live,
                  [](components::Html& h, const components::DashboardData& data) {
                    components::DashboardLive(h, data);
                  },
                  fresh));
}

void Handlers::HandleDashboardData(http::Context& c) {
  auto runs = DB->ListRecentJobHistories(kRecentRuns, db::Preload::kJob, Viewer(c));
  if (!runs) {
    JSONError(c, 500, "Failed to retrieve recent runs");
    return;
  }
  std::string body;
  base::JsonWriter o(body);
  o.BeginObject().Key("recent_runs").BeginArray();
  for (const auto& run : *runs) WriteRunJson(o, run);
  o.EndArray().EndObject();
  c.JsonText(200, std::move(body));
}

void Handlers::HandleDashboardJobsData(http::Context& c) {
  auto jobs = DB->ListEnabledJobs(Viewer(c));
  if (!jobs) {
    JSONError(c, 500, "Failed to retrieve active jobs");
    return;
  }
  std::string body;
  base::JsonWriter o(body);
  o.BeginObject().Key("active_jobs").BeginArray();
  for (const auto& job : *jobs) WriteJobJson(o, job);
  o.EndArray().EndObject();
  c.JsonText(200, std::move(body));
}

void Handlers::HandleDashboardHistoryData(http::Context& c) {
  // success: completed; failure: every way a run can end short of that;
  // pending: still running.
  const db::Owner owner = Viewer(c);
  const int64_t success = CountStatuses(*DB, {std::string(db::kStatusCompleted)}, owner);
  const int64_t failure = CountStatuses(*DB, FailureStatuses(), owner);
  int64_t pending = 0;
  if (auto n = DB->CountActiveRuns(owner)) pending = *n;
  c.JsonText(200, base::WriteJson(nlohmann::json{{"failure_count", failure},
                                                 {"pending_count", pending},
                                                 {"success_count", success}}));
}

}  // namespace ferrix::web::handlers
