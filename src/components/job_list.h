#pragma once

#include <vector>

#include "components/html.h"
#include "db/records.h"

namespace ferrix::components {

// The job list page: the caller's jobs, each with its configuration loaded.
struct JobsData {
  std::vector<db::Job> Jobs;
};

// The list page's content (rendered inside the page shell, title "Transfer Jobs").
void Jobs(Html& h, const JobsData& data);

}  // namespace ferrix::components
