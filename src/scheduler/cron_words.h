#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

// A schedule expression read back in plain words, and its next firings, for
// the job form (the same reading of five and six fields as the scheduler).
namespace ferrix::scheduler {

// "every 15 minutes, at second 0"; an error for an invalid expression (the
// parser's message).
base::Result<std::string> DescribeSchedule(std::string_view expr);

// Whether a job may be saved with this schedule: not empty, and parsed the
// way the scheduler parses it (the error is the parser's message).
base::Status CheckSchedule(std::string_view expr);

// The next n firing times after `from` in the server's time zone; fewer when
// the schedule stops firing within five years.
base::Result<std::vector<base::Time>> NextFirings(std::string_view expr, base::Time from, size_t n);

}  // namespace ferrix::scheduler
