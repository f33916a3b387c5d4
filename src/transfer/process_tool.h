#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/tool.h"

namespace ferrix::transfer {

// The tool's own reason for a failed call, from its output: the text after
// "Failed to <command>: " on its last such line, else after "ERROR : " on its
// last such line, else its last line (without the date and time the tool puts
// in front); `fallback` (the exit status) when it wrote nothing.
std::string ToolReason(std::string_view output, std::string_view fallback);

// What the first line of the size check says: true when its value after the
// first ":" is exactly "0" (nothing to transfer), false when it is anything
// else, and nullopt when the line has no ":" (size unknown: the listing decides).
std::optional<bool> SizeSaysEmpty(std::string_view size_output);

// The entries of a listing written by ListArgs: "<size><TAB><name>" lines;
// a line without the tab is a name of unknown size; names ending in "/" are
// folders. Empty lines are left out.
std::vector<ListedEntry> ParseListing(std::string_view output);

// Argument lists (after the tool's path) of the four kinds of call.
std::vector<std::string> SizeArgs(const std::string& config_path, const std::string& folder,
                                  const std::string& include);
std::vector<std::string> ListArgs(const std::string& config_path, const std::string& folder,
                                  const std::string& include);
// The copy is always made (--ignore-times): a destination file of equal size
// and time is no reason to delete a source whose content it may not hold.
std::vector<std::string> MoveArgs(const std::string& config_path,
                                  const std::vector<std::string>& flags, const std::string& from,
                                  const std::string& to);
std::vector<std::string> CopyArgs(const std::string& config_path, const std::string& from,
                                  const std::string& to);

struct ProcessToolOptions {
  std::string tool;                  // the tool's path or name
  std::string config_path;           // --config
  std::vector<std::string> flags;    // the configuration's flags, for moves
  std::vector<std::string> secrets;  // taken out of every output and error
  std::chrono::steady_clock::time_point deadline;
  uint64_t job_id = 0;                        // for the log lines
  std::function<void(std::string_view)> log;  // the run's log
};

// One tool process per call, one call at a time.
class ProcessTool : public Tool {
 public:
  explicit ProcessTool(ProcessToolOptions options) : o_(std::move(options)) {}

  base::Result<std::optional<bool>> Empty(const std::string& folder,
                                          const std::string& include) override;
  base::Result<std::vector<ListedEntry>> List(const std::string& folder,
                                              const std::string& include) override;
  base::Result<int64_t> MoveFile(const FileCall& call) override;
  base::Result<int64_t> CopyFile(const FileCall& call) override;
  ToolStats Stats() override { return {}; }
  void Stop() override { stop_ = true; }
  std::optional<std::string> Broken() override { return std::nullopt; }
  int Parallel() const override { return 1; }

 private:
  struct Outcome {
    std::string output;
    std::optional<std::string> error;  // the tool's reason
  };
  Outcome Run(const std::vector<std::string>& args);
  void Log(std::string_view text) const {
    if (o_.log) o_.log(text);
  }

  ProcessToolOptions o_;
  std::atomic<bool> stop_{false};
};

}  // namespace ferrix::transfer
