#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ferrix::base {

// Finds an executable the way a shell does, through the directories of PATH.
// A name holding a "/" is checked as is. Errors read like
// `exec: "rclone": executable file not found in $PATH`.
Result<std::string> LookPath(std::string_view file);

// The outcome of one child process.
struct ProcessResult {
  // Standard output and standard error of the child, through one pipe, in the
  // order the child wrote them.
  std::string output;
  // Absent when the child ran and exited with status 0. Otherwise the reason:
  // "exit status 2", "signal: killed", or why it could not be started
  // (`exec: "x": executable file not found in $PATH`,
  // "fork/exec /path/x: permission denied").
  std::optional<Error> error;
  // The exit status when the child exited normally, else -1.
  int exit_code = -1;
  // The child was stopped (or never started) because its deadline passed.
  bool timed_out = false;

  bool ok() const { return !error.has_value(); }
};

// Runs argv[0] with the arguments argv[1..] (no shell involved) and waits for
// it to end, without a time limit. The child inherits the environment and the
// working directory; its standard input is the null device and it gets no
// other descriptor of this process. Safe to call from several threads at once.
ProcessResult RunCombined(const std::vector<std::string>& argv);

// The file mode mask children start with (main sets it to the one the server
// was started with: files the tool delivers keep the modes they always had,
// while the server's own stay private). Until set, children inherit the
// process's mask.
void SetChildUmask(mode_t mask);
// The mask set by SetChildUmask, if any (for children started elsewhere).
std::optional<mode_t> ChildUmask();

// RunCombined with `input` on the child's standard input, then end of file:
// the way to hand a child a secret without showing it in the process table.
// A child that exits without reading all of it is not an error of its own.
ProcessResult RunCombinedWithInput(const std::vector<std::string>& argv, std::string_view input);

struct RunLimits {
  // A child still running at this time is stopped: SIGTERM to its process
  // group (it gets one of its own, so that its children go too), then SIGKILL
  // once `grace` has passed. A deadline already past starts nothing.
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds grace{5000};
  // When given and set (from another thread), the child is stopped the same
  // way as at the deadline; it is looked at every 50 ms.
  const std::atomic<bool>* stop = nullptr;
};
// RunCombined with a deadline; result.timed_out tells a stopped child from
// one that failed on its own.
ProcessResult RunCombined(const std::vector<std::string>& argv, const RunLimits& limits);

}  // namespace ferrix::base
