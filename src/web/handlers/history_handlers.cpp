// The run history (the caller's own runs, searchable and paged) and the
// details page of one run.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "components/history.h"
#include "components/html.h"
#include "components/job_run_details.h"
#include "db/db.h"
#include "web/handlers/handlers.h"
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

}  // namespace

void Handlers::HandleHistory(http::Context& c) {
  components::HistoryData data;
  const int64_t requested_page = PageParam(c.Query("page"));
  data.PageSize = PageSizeParam(c.Query("pageSize"));
  data.SearchTerm = c.Query("search").value_or("");

  // Administrators too see only the runs of their own jobs here.
  db::HistoryFilter filter;
  filter.owner_id = CurrentUserID(c);
  filter.search = data.SearchTerm;
  // A failing store shows as an empty history, never as an error page.
  if (auto total = DB->CountHistory(filter)) data.Total = *total;
  data.TotalPages = (data.Total + data.PageSize - 1) / data.PageSize;
  if (data.TotalPages == 0) data.TotalPages = 1;
  data.CurrentPage = requested_page > data.TotalPages ? data.TotalPages : requested_page;
  if (auto rows = DB->ListHistory(filter, (data.CurrentPage - 1) * data.PageSize, data.PageSize)) {
    data.History = std::move(*rows);
  }

  if (c.Header("HX-Request") == "true") {
    components::Html h;
    components::HistoryContent(h, data);
    c.Html(200, h.Take());
    return;
  }
  // Rows vanished between the count and the fetch: start again from page 1.
  if (data.History.empty() && data.Total > 0 && data.CurrentPage >= 2) {
    std::string location = fmt::format("/history?page=1&pageSize={}", data.PageSize);
    if (!data.SearchTerm.empty()) {
      location += "&search=" + components::QueryEscape(data.SearchTerm);
    }
    c.Redirect(302, location);
    return;
  }
  RenderPage(c, "Transfer History", [&data](components::Html& h) { components::History(h, data); });
}

void Handlers::HandleJobRunDetails(http::Context& c) {
  const uint64_t user_id = CurrentUserID(c);
  const auto id = PathID(c);
  // Store errors answer like a missing record at the same step.
  auto run = id ? DB->GetJobHistory(*id, db::kShownErrorChars)
                : base::Result<db::JobHistory>(base::Err("no id"));
  if (!run) {
    c.Text(404, "Job not found");
    return;
  }
  auto job = DB->GetJob(run->JobID);
  if (!job) {
    c.Text(404, "Job not found");
    return;
  }
  // Only the job's creator: administrators get no exception on this page.
  if (job->CreatedBy != user_id) {
    c.Text(403, "You don't have permission to view this job run");
    return;
  }
  auto config = DB->GetTransferConfig(job->ConfigID);
  if (!config) {
    c.Text(404, "Configuration not found");
    return;
  }
  components::JobRunDetailsData data{std::move(*run), std::move(*job), std::move(*config), {}};
  // A store that cannot list them shows none.
  if (auto deliveries = DB->ListNotificationDeliveries(data.JobHistory.ID)) {
    data.Deliveries = std::move(*deliveries);
  }
  RenderPage(c, "Job Run Details",
             [&data](components::Html& h) { components::JobRunDetails(h, data); });
}

}  // namespace ferrix::web::handlers
