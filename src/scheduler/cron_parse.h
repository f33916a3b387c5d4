#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "scheduler/cron_time.h"

// The text of a cron expression turned into a SpecSchedule.
namespace ferrix::scheduler {

// The words of s between runs of white space (ASCII and Unicode spaces).
std::vector<std::string_view> SplitFields(std::string_view s);

// Parses "[TZ=zone |CRON_TZ=zone ]second minute hour day-of-month month
// day-of-week". Descriptors ("@daily") are refused.
base::Result<SpecSchedule> ParseCron(std::string_view spec);

}  // namespace ferrix::scheduler
