#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"

// The pieces of one job run (Scheduler::executeJob, JobRun) that are plain rules.
namespace ferrix::scheduler {

// Extra tool options: split at every single space, empty pieces kept
// ("a  b" gives "a", "", "b"); no quoting. Empty text gives no options.
std::vector<std::string> SplitRcloneFlags(std::string_view flags);

// A list the way the run log prints it: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

// What a run did with the files of its listing.
struct RunTally {
  int64_t moved = 0;          // files that reached the destination
  size_t failed = 0;          // files refused, collided or whose move failed
  size_t archive_errors = 0;  // moved files whose archive copy failed
  bool stopped = false;       // the run ended early: refused, a failed check, the time
                              // limit, a cancel, the tool gone
};
// The status of the run's history row: "failed" for a run that ended early,
// "completed" without errors; otherwise "completed_with_archive_error" when the
// run archives (whichever step failed) and "completed_with_errors" when not.
std::string_view FinalStatus(const RunTally& tally, bool archiving);

}  // namespace ferrix::scheduler
