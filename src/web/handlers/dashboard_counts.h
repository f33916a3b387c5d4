#pragma once
// The dashboard's figures, as the page and the JSON interface both show them.
#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"
#include "db/db.h"

namespace ferrix::web::handlers {

struct DashboardCounts {
  int64_t ActiveTransfers = 0;  // runs under way
  int64_t CompletedToday = 0;   // "completed" with an end time on today's local date
  int64_t FailedTransfers = 0;  // every run that ended short of "completed", ever
};

// Every way a run can end short of "completed": what "Failed" counts.
std::vector<std::string> FailureStatuses();

// Whose runs the figures cover: everyone's (nullopt) or one account's jobs'.
// A figure that cannot be read is 0 (and clears *complete when given).
// "Today" is the local date of now, or of `today` when given.
DashboardCounts CountDashboard(db::DB& store, const db::Owner& owner, bool* complete = nullptr,
                               const base::Civil* today = nullptr);

}  // namespace ferrix::web::handlers
