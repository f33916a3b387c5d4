#pragma once
// The worker hosts as administrators manage them, shared by the page and the
// JSON interface: every change is checked, the password sealed before it
// reaches the store, the registry reloaded and the worker polled at once so
// the answer shows its state.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/records.h"
#include "workers/registry.h"

namespace ferrix::db {
class DB;
}
namespace ferrix::workers {
class SecretBox;
}

namespace ferrix::web::handlers {

// Fields to set; absent ones keep their value (a new worker starts from the
// record's defaults). An empty password keeps the saved one: it is
// write-only and never shown.
struct WorkerChanges {
  std::optional<std::string> name, url, user, password, ca_cert;
  std::optional<std::vector<std::string>> tags, local_roots;
  std::optional<int64_t> max_runs;
};

struct WorkerFailure {
  int status = 500;  // 400 a bad field, 404 no such worker, 409 a name taken or runs held
  std::string message;
};

template <class T>
using WorkerResult = std::expected<T, WorkerFailure>;

struct WorkerPlaces {
  db::DB& store;
  workers::SecretBox* box;      // null: no password can be saved
  workers::Registry* registry;  // null: no state to show
};

// id 0 creates. On success the worker as the registry sees it, and what the
// audit log records of the change (no secret in it).
struct SavedWorker {
  workers::WorkerStatus status;
  nlohmann::json audit;
};
WorkerResult<SavedWorker> SaveWorker(const WorkerPlaces& p, uint64_t id,
                                     const WorkerChanges& changes);
// Refused while runs of this server are placed on it.
WorkerResult<db::Worker> RemoveWorker(const WorkerPlaces& p, uint64_t id);

// The stored workers with the registry's view of each (ascending ID), or one.
WorkerResult<std::vector<workers::WorkerStatus>> ListWorkerStatuses(const WorkerPlaces& p);
WorkerResult<workers::WorkerStatus> WorkerStatusOf(const WorkerPlaces& p, uint64_t id);

// The interface's record: Password always "".
nlohmann::ordered_json WorkerAnswer(const workers::WorkerStatus& s);

// Words split at commas and white space; lines of a text area, trimmed,
// empty ones dropped.
std::vector<std::string> SplitWords(std::string_view text);
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace ferrix::web::handlers
