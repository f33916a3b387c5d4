#include "web/handlers/restore.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/time.h"
#include "db/db.h"
#include "db/file_check.h"
#include "scheduler/scheduler.h"
#include "web/handlers/backup_files.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(25);
constexpr std::string_view kRestored =
    "Database restored successfully. The application will restart.";
constexpr std::string_view kRunInProgress =
    "Failed to restore database: a job run is still in progress; try again when it has finished";
constexpr std::string_view kInterruptedRun =
    "Run interrupted: the database was restored from a copy taken while it ran";

bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

void RemoveWithJournal(const std::string& path) {
  ::unlink(path.c_str());
  ::unlink((path + "-journal").c_str());
}

// The staged copy beside the live file; removed unless it was renamed into place.
struct StagedFile {
  std::string path;
  bool placed = false;
  ~StagedFile() {
    if (!placed && !path.empty()) RemoveWithJournal(path);
  }
};

base::Result<std::string> NewStagingPath(const std::string& live) {
  std::string name = live + ".restore-XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return base::Err("create {}: {}", name, std::strerror(errno));
  ::close(fd);
  return name;
}

// Written under a temporary name and renamed, so a failure leaves no partial file.
base::Status CopyAtomically(const std::string& from, const std::string& to) {
  const std::string partial = to + ".partial";
  base::Status st = copyFile(from, partial);
  if (st) st = RenameDurably(partial, to);
  if (!st) ::unlink(partial.c_str());
  return st;
}

// Store and scheduler back in service, as start-up leaves them.
void Resume(Handlers& h, std::shared_ptr<db::DB> store) {
  h.DB = store;
  h.Scheduler = scheduler::New(std::move(store), h.Transfer);
}

// After a failure past the close: the live file was not replaced, so it is
// opened again. Should even that fail, the closed handle stays and requests
// get its clean error instead of waiting forever.
void ReopenUnchanged(Handlers& h, const std::shared_ptr<db::DB>& closed) {
  auto store = db::Initialize(h.DBPath);
  if (!store) {
    FERRIX_LOG("Failed to reopen the database after a failed restore: {}", store.error());
    Resume(h, closed);
    return;
  }
  Resume(h, *store);
}

void ReopenRestored(Handlers& h, const std::string& pre_restore, int64_t token_floor) {
  std::shared_ptr<db::DB> closed = h.DB;
  auto store = db::Initialize(h.DBPath);
  if (!store) {
    FERRIX_LOG("Failed to open the restored database: {}; putting back {}", store.error(),
               pre_restore);
    if (auto st = CopyAtomically(pre_restore, h.DBPath); st) {
      store = db::Initialize(h.DBPath);
    } else {
      FERRIX_LOG("Failed to put back {}: {}", pre_restore, st.error());
    }
  }
  if (!store) {
    FERRIX_LOG("Failed to reopen the database: {}", store.error());
    Resume(h, closed);
    return;
  }
  // No run of this process can own a "running" row of the restored file.
  if (auto n = (*store)->FailRunningJobHistories(base::Time::Now(), kInterruptedRun); n && *n > 0) {
    FERRIX_LOG("Marked {} interrupted job run(s) of the restored database as failed", *n);
  }
  // Tokens ended after the backup was taken would pass again against the
  // restored versions: everyone signs in anew.
  if (auto st = (*store)->EndAllTokens(token_floor); !st) {
    FERRIX_LOG("Failed to end the sessions of the restored database: {}", st.error());
  }
  Resume(h, *store);
  FERRIX_LOG("Database restored; store reopened and scheduler restarted");
}

// The restart proper, once the reply is out: off the I/O thread.
void RestartAfterReply(Handlers* h, const std::shared_ptr<StoreGate>& gate,
                       const std::string& pre_restore, int64_t token_floor) {
  auto work = [h, gate, pre_restore, token_floor] {
    ReopenRestored(*h, pre_restore, token_floor);
    gate->Open();
  };
  try {
    std::thread(work).detach();
  } catch (const std::system_error&) {
    work();
  }
}

}  // namespace

RestoreLimits& CurrentRestoreLimits() {
  static RestoreLimits limits;
  return limits;
}

void RestoreDatabaseFrom(Handlers& h, http::Context& c, const std::string& source) {
  const RestoreLimits limits = CurrentRestoreLimits();

  // Everything that can be checked is checked before anything is stopped.
  if (auto ok = db::CheckDatabaseFile(source); !ok) {
    JSONError(c, 400, "Invalid backup file: " + ok.error().message);
    return;
  }
  auto staging_path = NewStagingPath(h.DBPath);
  if (!staging_path) {
    JSONError(c, 500, "Failed to restore database: " + staging_path.error().message);
    return;
  }
  StagedFile staged{*staging_path};
  if (auto st = copyFile(source, staged.path); !st) {
    JSONError(c, 500, "Failed to restore database: " + st.error().message);
    return;
  }
  // Migrated now, so that opening it after the swap does nothing new.
  if (auto store = db::Initialize(staged.path); !store) {
    JSONError(c, 400, "Invalid backup file: " + store.error().message);
    return;
  } else {
    (void)(*store)->Close();
  }

  // Every run holds its scheduler until it ends: the runs under way finish
  // while pages are still served, and nothing has been stopped yet when one
  // takes too long.
  const auto runs_going = [&h] { return h.Scheduler && h.Scheduler.use_count() > 1; };
  if (!WaitUntil(limits.runs_settle, [&] { return !runs_going(); })) {
    JSONError(c, 409, kRunInProgress);
    return;
  }

  if (!h.Gate->Close(HoldsPass(c), limits.requests_drain)) {
    JSONError(c, 503, "Failed to restore database: other requests did not finish in time");
    return;
  }
  // From here on no request is inside; new ones wait at the gate.
  std::shared_ptr<db::DB> old_db = h.DB;
  std::weak_ptr<scheduler::Scheduler> old_scheduler = h.Scheduler;
  if (h.Scheduler) h.Scheduler->Stop();
  h.Scheduler.reset();
  // Only a run started in the last moment can still hold it.
  if (!WaitUntil(limits.runs_drain, [&old_scheduler] { return old_scheduler.expired(); })) {
    Resume(h, old_db);
    h.Gate->Open();
    JSONError(c, 409, kRunInProgress);
    return;
  }

  auto token_floor = old_db->MaxTokenVersion();
  if (!token_floor) {
    Resume(h, old_db);
    h.Gate->Open();
    JSONError(c, 500, "Failed to restore database: " + token_floor.error().message);
    return;
  }
  if (auto st = old_db->Close(); !st) {
    ReopenUnchanged(h, old_db);
    h.Gate->Open();
    JSONError(c, 500, "Failed to close database: " + st.error().message);
    return;
  }
  const std::string pre_restore =
      JoinPath(h.BackupDir, std::string(kPreRestorePrefix) + BackupTimestampNow() + ".db");
  if (auto st = CopyAtomically(h.DBPath, pre_restore); !st) {
    ReopenUnchanged(h, old_db);
    h.Gate->Open();
    JSONError(c, 500, "Failed to create pre-restore backup: " + st.error().message);
    return;
  }
  if (auto st = RenameDurably(staged.path, h.DBPath); !st) {
    ReopenUnchanged(h, old_db);
    h.Gate->Open();
    JSONError(c, 500, "Failed to restore database: " + st.error().message);
    return;
  }
  staged.placed = true;

  JSONMessage(c, 200, kRestored);
  c.OnFinish([hp = &h, gate = h.Gate, pre_restore, floor = *token_floor](http::Context&) {
    RestartAfterReply(hp, gate, pre_restore, floor);
  });
}

}  // namespace ferrix::web::handlers
