#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "components/html.h"
#include "components/run_status.h"
#include "db/records.h"

namespace ferrix::components {

// One page of the run history as the handler found it.
struct HistoryData {
  std::vector<db::JobHistory> History;  // each with its job's names
  std::int64_t CurrentPage = 1;         // after clamping, 1-based
  std::int64_t TotalPages = 1;          // at least 1
  std::string SearchTerm;               // as received
  std::int64_t PageSize = 10;           // 10, 25, 50 or 100
  std::int64_t Total = 0;               // matching runs over all pages
  // The filters as received (empty: not filtering).
  std::uint64_t JobID = 0;            // one job
  std::vector<std::string> Statuses;  // any of these; "no_files" for runs that matched nothing
  std::string From, To;               // YYYY-MM-DD, start day from/to (both included)
  bool HideNoFiles = false;
  // The caller's jobs, for the job choice.
  std::vector<db::JobName> Jobs;
};

// The filters as query parameters ("job", "status" (repeated), "from", "to",
// "hide_no_files"), for links to the list, its pages and the CSV export.
std::string HistoryFilterQuery(const HistoryData& data);

// The whole page: heading with the total, the control bar (search, clear,
// page size) and the list element "history-content" holding HistoryContent.
void History(Html& h, const HistoryData& data);

// The list fragment the page's controls swap into "#history-content": the
// runs with the pagination bar, or the empty state.
void HistoryContent(Html& h, const HistoryData& data);

// The window of at most five page buttons around the current page.
void pageNumbers(Html& h, std::int64_t current_page, std::int64_t total_pages,
                 std::int64_t page_size, std::string_view search);

}  // namespace ferrix::components
