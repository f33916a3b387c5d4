#pragma once

#include <vector>

#include "components/html.h"
#include "components/list_scope.h"
#include "db/records.h"

namespace ferrix::components {

// The job list page: the caller's jobs (or, for an administrator who asks,
// every account's, each with its User loaded), each with its configuration.
struct JobsData {
  std::vector<db::Job> Jobs;
  ListScope Scope;
};

// The list page's content (rendered inside the page shell, title "Transfer Jobs").
void Jobs(Html& h, const JobsData& data);

}  // namespace ferrix::components
