#include "db/file_check.h"

#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include "db/schema.h"
#include "db/tables.h"

namespace ferrix::db {
namespace {

// Rows of a statement's first column, or SQLite's error text.
base::Result<std::vector<std::string>> FirstColumn(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    return base::Err("{}", sqlite3_errmsg(db));
  }
  std::vector<std::string> rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
  }
  std::string error = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  if (!error.empty()) return base::Err("{}", error);
  return rows;
}

base::Status Check(sqlite3* db) {
  auto check = FirstColumn(db, "PRAGMA quick_check");
  if (!check) return base::Err(check.error());
  if (check->size() != 1 || (*check)[0] != "ok") {
    return base::Err("quick_check: {}", check->empty() ? "no answer" : (*check)[0]);
  }
  auto names = FirstColumn(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
  if (!names) return base::Err(names.error());
  const std::set<std::string> present(names->begin(), names->end());
  for (const TableDef* table : MigrationOrder()) {
    if (!present.contains(table->name)) return base::Err("missing table {}", table->name);
  }
  return {};
}

}  // namespace

base::Status CheckDatabaseFile(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string error = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return base::Err("{}", error);
  }
  base::Status result = Check(db);
  sqlite3_close(db);
  return result;
}

}  // namespace ferrix::db
