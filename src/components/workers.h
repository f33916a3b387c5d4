#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "components/html.h"

namespace ferrix::components {

// What the list shows of one worker host.
struct WorkerRow {
  uint64_t ID = 0;
  std::string Name, URL;
  bool Up = false;
  std::optional<base::Time> DownSince, LastSeen;
  std::string Version, LastError;
  int64_t Running = 0, RunsHeld = 0, MaxRuns = 0;
  std::vector<std::string> Tags;
};

struct WorkersData {
  std::vector<WorkerRow> Workers;
};

// The worker hosts of the administrators (title "Workers").
void Workers(Html& h, const WorkersData& data);

// The add and edit form. The password is never filled in: left empty on an
// edit, the saved one stays.
struct WorkerFormData {
  uint64_t ID = 0;  // 0: a new worker
  std::string Name, URL, User, CACert;
  bool HasPassword = false;
  std::vector<std::string> Tags, LocalRoots;
  int64_t MaxRuns = 2;
};
void WorkerForm(Html& h, const WorkerFormData& data);

}  // namespace ferrix::components
