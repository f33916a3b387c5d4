#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/time.h"
#include "components/html.h"
#include "components/run_status.h"
#include "db/records.h"

namespace ferrix::components {

// One run with the job that ran and that job's configuration (copies).
struct JobRunDetailsData {
  db::JobHistory JobHistory;
  db::Job Job;  // its own relations not loaded
  db::TransferConfig Config;
  std::vector<db::NotificationDelivery> Deliveries = {};  // the run's alerts, every try
  // While the run is under way: what it has done so far (when known).
  std::optional<RunProgressView> Progress = {};
  // The viewer may stop the run (its owner or an administrator).
  bool CanCancel = false;
  // One page of the run's file records (by id), and the counts of all.
  std::vector<db::JobRunFile> Files = {};
  db::JobRunFileCounts FileCounts = {};
  std::int64_t FilesPage = 1;   // 1-based, after clamping
  std::int64_t FilesPages = 1;  // at least 1
};

// File records shown on one page of a run's details.
inline constexpr std::int64_t kFilesPerPage = 100;

// The details page. A run still going shows its duration up to now and
// refreshes its live part until it ends.
void JobRunDetails(Html& h, const JobRunDetailsData& data);
// The same with the moment the page is rendered at given.
void JobRunDetails(Html& h, const JobRunDetailsData& data, const base::Time& now);

// The part of the page that changes while the run is under way: status,
// times, figures, progress and the cancel button.
void JobRunLive(Html& h, const JobRunDetailsData& data, const base::Time& now);

}  // namespace ferrix::components
