#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "components/html.h"
#include "db/records.h"

namespace ferrix::components {

// One page of the audit log with the filters it was asked for.
struct AuditData {
  std::vector<db::AuditEvent> Events;  // newest first
  std::int64_t CurrentPage = 1;
  std::int64_t TotalPages = 1;
  std::int64_t Total = 0;
  std::string Email, Action, From, To;    // the filters as received (dates YYYY-MM-DD)
  std::string Error;                      // a filter that could not be read, or a store error
  std::vector<std::string_view> Actions;  // the action filter's choices
};

// The whole page: filters (account, action, date range), the table, paging
// and the CSV export of what the filters select.
void Audit(Html& h, const AuditData& data);

// The events as CSV (header line first), fields quoted where needed; cells
// that a spreadsheet would read as a formula get a leading apostrophe.
std::string AuditCsv(const std::vector<db::AuditEvent>& events);

}  // namespace ferrix::components
