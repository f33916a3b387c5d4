#include "web/handlers/restore.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/time.h"
#include "db/db.h"
#include "db/file_check.h"
#include "notify/notifier.h"
#include "scheduler/scheduler.h"
#include "web/handlers/audit.h"
#include "web/handlers/backup_files.h"
#include "web/handlers/request.h"
#include "workers/registry.h"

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

// The store's log and its index beside a database file. Left over next to a
// file they do not belong to, SQLite would replay them into it.
void RemoveLogs(const std::string& path) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

void RemoveWithJournal(const std::string& path) {
  ::unlink(path.c_str());
  RemoveLogs(path);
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
  // The restored file's workers replace those of the one before.
  if (h.Workers) (void)h.Workers->Load(*store);
  h.Scheduler = scheduler::New(store, h.Transfer);
  if (h.Notifier) h.Scheduler->SetRunEndedHook(h.Notifier->RunEndedHook(std::move(store)));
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
    RemoveLogs(h.DBPath);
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
                       const std::string& pre_restore, int64_t token_floor,
                       const audit::Actor& actor) {
  auto work = [h, gate, pre_restore, token_floor, actor] {
    ReopenRestored(*h, pre_restore, token_floor);
    // Into the store now in service: the one the restore replaced is gone.
    audit::Write(*h->DB, actor, "restore", {"backup", ""}, {{"pre_restore_copy", pre_restore}});
    gate->Open();
  };
  try {
    std::thread(work).detach();
  } catch (const std::system_error&) {
    work();
  }
}

// A restore step's failure: the answer's status and text.
struct Refusal {
  int status;
  std::string message;
};

// Checks the upload and copies it, migrated, beside the live file. Nothing
// has been stopped yet.
std::optional<Refusal> Stage(const Handlers& h, const std::string& source, StagedFile& staged) {
  if (auto ok = db::CheckDatabaseFile(source); !ok) {
    return Refusal{400, "Invalid backup file: " + ok.error().message};
  }
  auto staging_path = NewStagingPath(h.DBPath);
  if (!staging_path) {
    return Refusal{500, "Failed to restore database: " + staging_path.error().message};
  }
  staged.path = *staging_path;
  if (auto st = copyFile(source, staged.path); !st) {
    return Refusal{500, "Failed to restore database: " + st.error().message};
  }
  // Migrated now, so that opening it after the swap does nothing new.
  auto store = db::Initialize(staged.path);
  if (!store) return Refusal{400, "Invalid backup file: " + store.error().message};
  // The upload's run counts may be anything: counted from its runs instead.
  auto counted = (*store)->RebuildRunCounts();
  (void)(*store)->Close();
  if (!counted) return Refusal{500, "Failed to restore database: " + counted.error().message};
  return std::nullopt;
}

// Lets the runs under way end, closes the gate and stops the scheduler. On
// success no request is inside and new ones wait at the gate; on failure
// everything is back in service.
std::optional<Refusal> StopService(Handlers& h, http::Context& c, const RestoreLimits& limits) {
  // Every run holds its scheduler until it ends: the runs under way finish
  // while pages are still served, and nothing has been stopped yet when one
  // takes too long.
  const auto runs_going = [&h] { return h.Scheduler && h.Scheduler.use_count() > 1; };
  if (!WaitUntil(limits.runs_settle, [&] { return !runs_going(); })) {
    return Refusal{409, std::string(kRunInProgress)};
  }
  if (!h.Gate->Close(HoldsPass(c), limits.requests_drain)) {
    return Refusal{503, "Failed to restore database: other requests did not finish in time"};
  }
  std::weak_ptr<scheduler::Scheduler> old_scheduler = h.Scheduler;
  if (h.Scheduler) h.Scheduler->Stop();
  h.Scheduler.reset();
  // Only a run started in the last moment can still hold it.
  if (!WaitUntil(limits.runs_drain, [&old_scheduler] { return old_scheduler.expired(); })) {
    Resume(h, h.DB);
    h.Gate->Open();
    return Refusal{409, std::string(kRunInProgress)};
  }
  return std::nullopt;
}

// With the service stopped: closes the live store, keeps a copy of it as the
// pre-restore backup and renames the staged file into its place. On failure
// the unchanged store is back in service.
std::optional<Refusal> Swap(Handlers& h, StagedFile& staged, std::string* pre_restore,
                            int64_t* token_floor) {
  std::shared_ptr<db::DB> old_db = h.DB;
  const auto back_in_service = [&](Refusal refusal, bool closed) {
    if (closed) {
      ReopenUnchanged(h, old_db);
    } else {
      Resume(h, old_db);
    }
    h.Gate->Open();
    return std::optional<Refusal>(std::move(refusal));
  };
  auto floor = old_db->MaxTokenVersion();
  if (!floor) {
    return back_in_service({500, "Failed to restore database: " + floor.error().message}, false);
  }
  *token_floor = *floor;
  // Taken through the store while it still serves: a consistent copy of the
  // file and its log as one file.
  *pre_restore =
      JoinPath(h.BackupDir, std::string(kPreRestorePrefix) + BackupTimestampNow() + ".db");
  if (auto st = old_db->BackupTo(*pre_restore); !st) {
    return back_in_service({500, "Failed to create pre-restore backup: " + st.error().message},
                           false);
  }
  if (auto st = old_db->Close(); !st) {
    return back_in_service({500, "Failed to close database: " + st.error().message}, true);
  }
  // Closing folded the log into the file; what is left of it belongs to the
  // old file and must not meet the new one.
  RemoveLogs(h.DBPath);
  if (auto st = RenameDurably(staged.path, h.DBPath); !st) {
    return back_in_service({500, "Failed to restore database: " + st.error().message}, true);
  }
  staged.placed = true;
  return std::nullopt;
}

}  // namespace

RestoreLimits& CurrentRestoreLimits() {
  static RestoreLimits limits;
  return limits;
}

void RestoreDatabaseFrom(Handlers& h, http::Context& c, const std::string& source) {
  const RestoreLimits limits = CurrentRestoreLimits();
  // Everything that can be checked is checked before anything is stopped.
  StagedFile staged;
  std::string pre_restore;
  int64_t token_floor = 0;
  std::optional<Refusal> refused = Stage(h, source, staged);
  if (!refused) refused = StopService(h, c, limits);
  if (!refused) refused = Swap(h, staged, &pre_restore, &token_floor);
  if (refused) {
    JSONError(c, refused->status, refused->message);
    return;
  }
  JSONMessage(c, 200, kRestored);
  c.OnFinish([hp = &h, gate = h.Gate, pre_restore, token_floor, actor = audit::ActorOf(c)](
                 http::Context&) { RestartAfterReply(hp, gate, pre_restore, token_floor, actor); });
}

}  // namespace ferrix::web::handlers
