#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"

// The pieces of one job run (Scheduler::executeJob) that are plain text rules.
namespace ferrix::scheduler {

// Extra tool options: split at every single space, empty pieces kept
// ("a  b" gives "a", "", "b"); no quoting. Empty text gives no options.
std::vector<std::string> SplitRcloneFlags(std::string_view flags);

// A list the way the run log prints it: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

// What the first line of the size check says: true when its value after the
// first ":" is exactly "0" (nothing to transfer), false when it is anything
// else, and nullopt when the line has no ":" (size unknown: the listing decides).
std::optional<bool> SizeSaysEmpty(std::string_view size_output);

// The entries of a listing: the output without surrounding white space, split
// at every newline; pieces are not trimmed. An empty output is one empty piece.
std::vector<std::string> SplitListing(std::string_view listing_output);

// Argument lists (after the tool path) of the four tool calls of a run.
struct RunCommands {
  std::vector<std::string> size;
  std::vector<std::string> listing;
};
RunCommands SizeAndListingArgs(const db::TransferConfig& config);
// Transfer of listed file `file` to `dest_name` in the destination directory.
std::vector<std::string> TransferArgs(const db::TransferConfig& config, const std::string& file,
                                      const std::string& dest_name);
// Archive copy, taken from the file's new place at the destination to
// source_<id>:<archive path>/<listed name>.
std::vector<std::string> ArchiveArgs(const db::TransferConfig& config, const std::string& file,
                                     const std::string& dest_name);

// What a run did with the files of its listing.
struct RunTally {
  int64_t moved = 0;          // files that reached the destination
  size_t failed = 0;          // files refused or whose move failed
  size_t archive_errors = 0;  // moved files whose archive copy failed
  bool stopped = false;       // the run ended early: refused, a failed check, the time limit
};
// The status of the run's history row: "failed" for a run that ended early,
// "completed" without errors; otherwise "completed_with_archive_error" when the
// run archives (whichever step failed) and "completed_with_errors" when not.
std::string_view FinalStatus(const RunTally& tally, bool archiving);

}  // namespace ferrix::scheduler
