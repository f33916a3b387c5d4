#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/time.h"
#include "components/html.h"
#include "components/list_scope.h"
#include "db/records.h"

namespace ferrix::components {

// The job list page: the caller's jobs (or, for an administrator who asks,
// every account's, each with its User loaded), each with its configuration.
struct JobsData {
  std::vector<db::Job> Jobs;
  ListScope Scope;
  // Per job id: its latest run, and its schedule in plain words (absent:
  // the raw expression is shown).
  std::map<std::uint64_t, db::JobHistory> LastRuns;
  std::map<std::uint64_t, std::string> ScheduleWords;
  // Per job id: when the scheduler fires it next (absent: it does not).
  std::map<std::uint64_t, base::Time> NextRuns;
};

// The list page's content (rendered inside the page shell, title "Transfer Jobs").
void Jobs(Html& h, const JobsData& data);

// One job's row (the answer to the enable switch), with the data's facts
// about it.
void JobRow(Html& h, const db::Job& job, const JobsData& data);

}  // namespace ferrix::components
