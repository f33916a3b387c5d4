// The registered worker hosts.
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "db/sqlite.h"
#include "db/tables.h"

namespace ferrix::db {
namespace {

constexpr std::string_view kWorkersInOrder = "ORDER BY `workers`.`id`";
constexpr std::string_view kWorkerById = "WHERE `workers`.`id` = ? LIMIT 1";
constexpr std::string_view kDeleteWorker = "DELETE FROM `workers` WHERE `id` = ?";
// Part of SQLite's message for a broken unique constraint, which names table and column; renaming
// either means changing this text too.
constexpr std::string_view kNameTaken = "UNIQUE constraint failed: workers.name";

// The store's own words for a second worker of one name are no help to an
// administrator.
base::Status NameUnique(base::Status st, const Worker& worker) {
  // Only a clash on the name is reworded, as a kConflict error. Success and other failures pass
  // through untouched, so callers can wrap a status without checking it first.
  if (!st && st.error().message.find(kNameTaken) != std::string::npos) {
    return base::Err(base::ErrorCode::kConflict, "a worker named \"{}\" exists already",
                     worker.Name);
  }
  return st;
}

}  // namespace

base::Result<std::vector<Worker>> DB::ListWorkers() {
  FERRIX_ACQUIRE(conn);
  return WorkersTable().Select(conn, kWorkersInOrder, {});
}

base::Result<Worker> DB::GetWorker(uint64_t id) {
  FERRIX_ACQUIRE(conn);
  // SQLite integers are signed 64-bit values, hence the cast of the unsigned id.
  return WorkersTable().First(conn, kWorkerById, {static_cast<int64_t>(id)});
}

base::Status DB::CreateWorker(Worker& worker) {
  FERRIX_ACQUIRE(conn);
  return NameUnique(WorkersTable().Insert(conn, worker), worker);
}

base::Status DB::UpdateWorker(Worker& worker) {
  FERRIX_ACQUIRE(conn);
  return NameUnique(WorkersTable().Save(conn, worker), worker);
}

base::Status DB::DeleteWorker(uint64_t id) {
  FERRIX_ACQUIRE(conn);
  auto st = Statement::Prepare(conn, kDeleteWorker);
  if (!st) return std::unexpected(st.error());
  // st holds a statement only after the check above, so binding must come after it. An id without
  // a row deletes nothing, and that is no error in SQL.
  st->BindAll({static_cast<int64_t>(id)});
  return st->Run();
}

}  // namespace ferrix::db
