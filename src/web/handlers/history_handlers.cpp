// The run history (the caller's own runs, searchable and paged) and the
// details page of one run.
#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/layout.h"
#include "components/format.h"
#include "components/history.h"
#include "components/html.h"
#include "components/job_run_details.h"
#include "db/db.h"
#include "scheduler/scheduler.h"
#include "web/handlers/audit.h"
#include "web/handlers/generation_cache.h"
#include "web/handlers/handlers.h"
#include "web/handlers/live_progress.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {
namespace {

constexpr int64_t kDefaultPageSize = 10;

// A decimal integer with an optional sign that fits in 64 bits.
std::optional<int64_t> ParseInt(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int64_t PageParam(const std::optional<std::string>& text) {
  const auto page = text ? ParseInt(*text) : std::nullopt;
  return page && *page >= 1 ? *page : 1;
}

int64_t PageSizeParam(const std::optional<std::string>& text) {
  const auto size = text ? ParseInt(*text) : std::nullopt;
  if (size && (*size == 10 || *size == 25 || *size == 50 || *size == 100)) return *size;
  return kDefaultPageSize;
}

// Local midnight at the start of a YYYY-MM-DD day, `days_after` days later.
std::optional<base::Time> DayStart(std::string_view text, int days_after) {
  int y = 0, m = 0, d = 0;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  std::from_chars(text.data(), text.data() + 4, y);
  std::from_chars(text.data() + 5, text.data() + 7, m);
  std::from_chars(text.data() + 8, text.data() + 10, d);
  if (y < 1970 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d + days_after;
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return base::Time::LocalFromUnix(static_cast<int64_t>(t));
}

// The history's filters from the query: search, job, status (repeated, known
// statuses only), from/to days (both included) and hide_no_files. What does
// not read as a filter is left out, in data as in the query.
db::HistoryFilter ReadHistoryFilter(const http::Context& c, components::HistoryData& data) {
  db::HistoryFilter f{.owner_id = CurrentUserID(c), .search = c.Query("search").value_or("")};
  data.SearchTerm = f.search;
  if (auto job = ParseID(c.Query("job").value_or(""))) f.job_id = data.JobID = *job;
  static constexpr std::string_view kKnown[] = {db::kStatusCompleted,
                                                db::kStatusCompletedWithErrors,
                                                db::kStatusCompletedWithArchiveError,
                                                db::kStatusFailed,
                                                db::kStatusRunning,
                                                db::kNoFilesFilter};
  for (const std::string& status : c.QueryArray("status")) {
    const bool known = std::find(std::begin(kKnown), std::end(kKnown), status) != std::end(kKnown);
    if (known && std::find(f.statuses.begin(), f.statuses.end(), status) == f.statuses.end()) {
      f.statuses.push_back(status);
    }
  }
  data.Statuses = f.statuses;
  const std::string from = c.Query("from").value_or("");
  f.from = DayStart(from, 0);
  if (f.from) data.From = from;
  const std::string to = c.Query("to").value_or("");
  f.until = DayStart(to, 1);
  if (f.until) data.To = to;
  f.hide_no_files = data.HideNoFiles = c.Query("hide_no_files").value_or("") == "true";
  return f;
}

// One CSV field: quoted when it holds a separator, a quote or a line break;
// a text a spreadsheet would read as a formula gets a leading apostrophe.
std::string CsvField(std::string_view text) {
  std::string v(text);
  if (!v.empty() &&
      (v[0] == '=' || v[0] == '+' || v[0] == '-' || v[0] == '@' || v[0] == '\t' || v[0] == '\r')) {
    v.insert(v.begin(), '\'');
  }
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  std::string out = "\"";
  for (char ch : v) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

// A page's data and, once asked for, its markup: both forms are functions
// of the data alone, so a page kept is rendered once.
struct HistoryPage {
  components::HistoryData data;
  mutable std::once_flag page_once, fragment_once;
  mutable std::string page, fragment;

  const std::string& Page() const { return Rendered(page_once, page, components::History); }
  const std::string& Fragment() const {
    return Rendered(fragment_once, fragment, components::HistoryContent);
  }

 private:
  const std::string& Rendered(std::once_flag& once, std::string& out,
                              void (*render)(components::Html&,
                                             const components::HistoryData&)) const {
    std::call_once(once, [&] {
      components::Html h;
      render(h, data);
      out = h.Take();
    });
    return out;
  }
};

// Pages read lately, while the store stays as it was: a page asked again
// (a refresh, another tab) is answered without reading the store.
GenerationCache<HistoryPage>& HistoryPages() {
  static GenerationCache<HistoryPage> cache(32);
  return cache;
}

// Everything a page depends on besides the store: the viewer and the
// request's values as they were read.
std::string HistoryPageKey(uint64_t owner, int64_t page, const components::HistoryData& d) {
  std::string key = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}", owner, page, d.PageSize, d.JobID,
                                d.From, d.To, d.HideNoFiles, d.SearchTerm.size());
  key += '\n';
  key += d.SearchTerm;
  for (const std::string& status : d.Statuses) {
    key += '\n';
    key += status;
  }
  return key;
}

}  // namespace

void Handlers::HandleHistory(http::Context& c) {
  components::HistoryData request;
  const int64_t requested_page = PageParam(c.Query("page"));
  request.PageSize = PageSizeParam(c.Query("pageSize"));
  // Administrators too see only the runs of their own jobs here.
  const db::HistoryFilter filter = ReadHistoryFilter(c, request);
  const uint64_t owner = CurrentUserID(c);
  const auto page = ReadThrough(
      HistoryPages(), c, *DB, HistoryPageKey(owner, requested_page, request),
      [&](HistoryPage& kept) {
        components::HistoryData& data = kept.data;
        data = request;
        bool complete = true;
        if (auto jobs = DB->ListJobNamesByOwner(owner)) {
          data.Jobs = std::move(*jobs);
        } else {
          complete = false;
        }
        // A failing store shows as an empty history, never as an error page.
        std::optional<int64_t> counted;
        if (auto total = DB->CountHistory(filter)) {
          counted = data.Total = *total;
        } else {
          complete = false;
        }
        data.TotalPages = (data.Total + data.PageSize - 1) / data.PageSize;
        if (data.TotalPages == 0) data.TotalPages = 1;
        data.CurrentPage = requested_page > data.TotalPages ? data.TotalPages : requested_page;
        if (auto rows = DB->ListHistory(filter, (data.CurrentPage - 1) * data.PageSize,
                                        data.PageSize, db::Preload::kNames, counted)) {
          data.History = std::move(*rows);
        } else {
          complete = false;
        }
        return complete;
      });
  if (!page) return;  // deferred to the pool
  const components::HistoryData& data = page->data;

  if (c.Header("HX-Request") == "true") {
    c.Html(200, page->Fragment());
    return;
  }
  // Rows vanished between the count and the fetch: start again from page 1.
  if (data.History.empty() && data.Total > 0 && data.CurrentPage >= 2) {
    std::string location = fmt::format("/history?page=1&pageSize={}", data.PageSize);
    if (const std::string query = components::HistoryFilterQuery(data); !query.empty()) {
      location += "&" + query;
    }
    c.Redirect(302, location);
    return;
  }
  RenderPage(c, "Transfer History", [&page](components::Html& h) { h.RawTrusted(page->Page()); });
}

void Handlers::HandleHistoryExport(http::Context& c) {
  components::HistoryData data;
  const db::HistoryFilter filter = ReadHistoryFilter(c, data);
  std::string csv = "id,job,configuration,status,started,ended,duration,files,bytes,error\r\n";
  constexpr int64_t kBatch = 500;
  for (int64_t offset = 0;; offset += kBatch) {
    auto rows = DB->ListHistory(filter, offset, kBatch, db::Preload::kNames);
    if (!rows) {
      c.Text(500, "Failed to read the run history");
      return;
    }
    for (const db::JobHistory& run : *rows) {
      const std::string duration =
          run.EndTime
              ? components::HumanDuration(std::chrono::nanoseconds(run.EndTime->Sub(run.StartTime)))
              : std::string();
      csv += fmt::format("{},{},{},{},{},{},{},{},{},{}\r\n", run.ID, CsvField(run.Job.Name),
                         CsvField(run.Job.Config.Name), CsvField(components::StatusWords(run)),
                         components::FormatListDateTime(run.StartTime),
                         run.EndTime ? components::FormatListDateTime(*run.EndTime) : "", duration,
                         run.FilesTransferred, run.BytesTransferred, CsvField(run.ErrorMessage));
    }
    if (static_cast<int64_t>(rows->size()) < kBatch) break;
  }
  c.SetHeader("Content-Disposition", "attachment; filename=\"ferrix-history.csv\"");
  c.Data(200, "text/csv; charset=utf-8", std::move(csv));
}

namespace {

// The run named by the path with its job and configuration, when the caller
// may see it (the job's owner or an administrator); answers the refusal
// itself otherwise.
std::optional<components::JobRunDetailsData> VisibleRun(http::Context& c, db::DB& store,
                                                        bool json = false) {
  const auto refuse = [&c, json](int status, std::string_view text) {
    if (json) return JSONError(c, status, text);
    c.Text(status, std::string(text));
  };
  const auto id = PathID(c);
  // Store errors answer like a missing record at the same step.
  auto run = id ? store.GetJobHistory(*id, db::kShownErrorChars)
                : base::Result<db::JobHistory>(base::Err("no id"));
  if (!run) {
    refuse(404, "Job not found");
    return std::nullopt;
  }
  auto job = store.GetJob(run->JobID);
  if (!job) {
    refuse(404, "Job not found");
    return std::nullopt;
  }
  if (!CanAccess(c, job->CreatedBy)) {
    refuse(403, "You don't have permission to view this job run");
    return std::nullopt;
  }
  auto config = store.GetTransferConfig(job->ConfigID);
  if (!config) {
    refuse(404, "Configuration not found");
    return std::nullopt;
  }
  components::JobRunDetailsData data{std::move(*run), std::move(*job), std::move(*config)};
  data.Progress = LiveProgress(data.JobHistory.ID);
  data.CanCancel = true;  // whoever may see the run may stop it
  return data;
}

}  // namespace

void Handlers::HandleJobRunDetails(http::Context& c) {
  auto data = VisibleRun(c, *DB);
  if (!data) return;
  // The file records, a page at a time; unreadable ones show as none.
  if (auto counts = DB->CountJobRunFiles(data->JobHistory.ID)) data->FileCounts = *counts;
  const int64_t per_page = components::kFilesPerPage;
  data->FilesPages = std::max<int64_t>(1, (data->FileCounts.total + per_page - 1) / per_page);
  data->FilesPage = std::min(PageParam(c.Query("files_page")), data->FilesPages);
  if (auto files =
          DB->ListJobRunFiles(data->JobHistory.ID, (data->FilesPage - 1) * per_page, per_page)) {
    data->Files = std::move(*files);
  }
  if (auto sent = DB->ListNotificationDeliveries(data->JobHistory.ID)) {
    data->Deliveries = std::move(*sent);
  }
  RenderPage(c, "Job Run Details",
             [&data](components::Html& h) { components::JobRunDetails(h, *data); });
}

void Handlers::HandleJobRunLive(http::Context& c) {
  auto data = VisibleRun(c, *DB);
  if (!data) return;
  c.SetHeader("Cache-Control", "no-store");
  if (data->JobHistory.EndTime) {
    // Over: the whole page once more, with its final errors and files.
    c.SetHeader("HX-Refresh", "true");
  }
  components::Html h;
  components::JobRunLive(h, *data, base::Time::Now());
  c.Html(200, h.Take());
}

void Handlers::HandleCancelJobRun(http::Context& c) {
  auto data = VisibleRun(c, *DB, /*json=*/true);
  if (!data) return;
  std::string by = CurrentUsername(c);
  if (by.empty()) by = CurrentEmail(c);
  if (auto st = Scheduler->CancelRun(data->JobHistory.ID, by); !st) {
    if (st.error().Is(base::ErrorCode::kNotFound)) {
      JSONError(c, 409, "This run is not under way");
      return;
    }
    JSONError(c, 500, "Failed to cancel the run: " + st.error().message);
    return;
  }
  audit::Record(*DB, c, "run.cancel", {"run", std::to_string(data->JobHistory.ID)},
                {{"job", data->Job.Name}});
  JSONMessage(c, 200, "Run cancelled: it stops after the file in flight");
}

}  // namespace ferrix::web::handlers
