#pragma once

#include <sys/types.h>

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

}  // namespace ferrix::base
