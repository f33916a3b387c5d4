#pragma once

#include <cstdint>
#include <vector>

#include "components/html.h"
#include "db/records.h"

namespace ferrix::components {

struct DashboardData {
  std::vector<db::JobHistory> RecentJobs;  // newest first, each with Job and Job.Config
  std::int64_t ActiveTransfers = 0;
  std::int64_t CompletedToday = 0;
  std::int64_t FailedTransfers = 0;
};

// The landing page: three counts, the recent runs, quick links and the fixed
// status panel.
void Dashboard(Html& h, const DashboardData& data);

}  // namespace ferrix::components
