#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "components/html.h"
#include "db/records.h"

namespace ferrix::components {

// A run that matched no file: it ended "completed" without moving anything.
// Pages show it as "No files", neither a success nor a failure.
bool IsNoFiles(const db::JobHistory& run);

// The status in words: "Completed", "Completed with errors", "Failed", ...;
// "No files" for IsNoFiles; an unknown status as it is stored.
std::string StatusWords(const db::JobHistory& run);
std::string StatusWords(std::string_view status);

// What a run under way has done so far (from the scheduler's live view).
struct RunProgressView {
  std::int64_t FilesTotal = 0, FilesDone = 0, FilesFailed = 0;
  std::int64_t BytesDone = 0, BytesTotal = 0;
  std::string CurrentFile;
  double BytesPerSecond = 0;
};

// The badge of a run: green completed, amber with a warning sign for the two
// partial outcomes, red failed, blue with a spinner while running, grey "No
// files". large for the details page.
void StatusBadge(Html& h, const db::JobHistory& run, bool large = false);
// The same for a bare status (a run whose file count is unknown).
void StatusBadge(Html& h, std::string_view status, bool large = false);

// "3 of 10 files, 1.5 MB, 2.0 MB/s" and the file being moved, with a bar
// when the total is known.
void ProgressLine(Html& h, const RunProgressView& p);

}  // namespace ferrix::components
