#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"
#include "db/table.h"

namespace ferrix::db {

const Table<User>& UsersTable();
const Table<PasswordHistory>& PasswordHistoriesTable();
const Table<PasswordResetToken>& PasswordResetTokensTable();
const Table<TransferConfig>& TransferConfigsTable();
const Table<Job>& JobsTable();
const Table<JobHistory>& JobHistoriesTable();
const Table<AuditEvent>& AuditEventsTable();
const Table<JobRunFile>& JobRunFilesTable();
const Table<ApiKey>& ApiKeysTable();
const Table<NotificationDelivery>& NotificationDeliveriesTable();
const Table<Worker>& WorkersTable();

// An index the store creates beside the tables' own (CREATE INDEX ... ON on).
struct IndexDef {
  std::string_view name;
  std::string_view on;  // "`table`(columns or expressions)"
  std::string CreateSql() const;
  // The text sqlite_master holds for it.
  std::string StoredSql() const;
};
const std::vector<IndexDef>& StoreIndexes();
const std::vector<IndexDef>& RetiredIndexes();

// A schema entry the store keeps beside the tables, stored exactly as sql.
struct DerivedDef {
  std::string_view type;  // "table" or "trigger"
  std::string_view name;
  std::string_view sql;
};
inline constexpr std::string_view kRunCountsTable = "job_history_counts";
// The run counts table and the triggers that keep it.
const std::vector<DerivedDef>& RunCountObjects();

// The tables in migration order (every table after those it refers to).
std::vector<const TableDef*> MigrationOrder();

}  // namespace ferrix::db
