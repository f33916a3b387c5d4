#pragma once

// Putting a database file in place of the live one, inside the running process.

#include <chrono>
#include <string>

#include "http/context.h"
#include "web/handlers/handlers.h"

namespace ferrix::web::handlers {

struct RestoreLimits {
  // Runs under way may finish while pages are still served; a run still
  // going after this refuses the restore, with nothing stopped.
  std::chrono::milliseconds runs_settle{30000};
  // With the gate closed: a run started in the last moment, and the requests
  // already inside.
  std::chrono::milliseconds runs_drain{10000};
  std::chrono::milliseconds requests_drain{30000};
};
// The limits restores use; tests shorten them.
RestoreLimits& CurrentRestoreLimits();

// Answers the request. Checks that `source` is a database of this server and
// stages a migrated copy beside the live file before anything is stopped;
// waits for runs under way to end (refusing with 409 when one does not); then
// closes the gate, stops the scheduler, closes the store, copies the live file to
// "pre_restore_backup_<time>.db" and renames the staged copy over it. The reply goes out first;
// afterwards the store is reopened, a new scheduler loads the jobs and the gate opens. Any failure
// before the rename puts the old store and a new scheduler back in service.
void RestoreDatabaseFrom(Handlers& h, http::Context& c, const std::string& source);

}  // namespace ferrix::web::handlers
