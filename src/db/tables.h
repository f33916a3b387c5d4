#pragma once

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

// The six tables in migration order (every table after those it refers to).
std::vector<const TableDef*> MigrationOrder();

}  // namespace ferrix::db
