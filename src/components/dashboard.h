#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "components/html.h"
#include "components/run_status.h"
#include "db/records.h"

namespace ferrix::components {

struct DashboardData {
  std::vector<db::JobHistory> RecentJobs;  // newest first, each with its job's names
  std::int64_t ActiveTransfers = 0;
  std::int64_t CompletedToday = 0;
  std::int64_t FailedTransfers = 0;  // failed or completed with errors of either kind
  // What the runs under way have done so far, by run id.
  std::map<std::uint64_t, RunProgressView> Progress;
  std::string Today;  // YYYY-MM-DD, for the "Completed Today" link
};

// The landing page: three counts, the recent runs, quick links and the fixed
// status panel. The counts and the runs refresh themselves every 5 s while
// the tab is visible.
void Dashboard(Html& h, const DashboardData& data);

// What the refresh swaps in: the counts (the element that polls) and the
// recent runs (out of band).
void DashboardLive(Html& h, const DashboardData& data);

}  // namespace ferrix::components
