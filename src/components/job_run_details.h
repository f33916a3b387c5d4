#pragma once

#include <vector>

#include "base/time.h"
#include "components/html.h"
#include "db/records.h"

namespace ferrix::components {

// One run with the job that ran and that job's configuration (copies).
struct JobRunDetailsData {
  db::JobHistory JobHistory;
  db::Job Job;  // its own relations not loaded
  db::TransferConfig Config;
  std::vector<db::NotificationDelivery> Deliveries;  // the run's alerts, every try
};

// The details page. A run still going shows its duration up to now.
void JobRunDetails(Html& h, const JobRunDetailsData& data);
// The same with the moment the page is rendered at given.
void JobRunDetails(Html& h, const JobRunDetailsData& data, const base::Time& now);

}  // namespace ferrix::components
