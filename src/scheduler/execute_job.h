#pragma once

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

}  // namespace ferrix::scheduler
