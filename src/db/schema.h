#pragma once

// The stored schema as data: one description per table drives the table
// definition text and the migration of an existing file.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/sqlite.h"

namespace ferrix::db {

enum class SqlType { kInteger, kText, kNumeric, kDatetime };

struct ColumnDef {
  std::string name;
  SqlType type = SqlType::kText;
  bool primary_key = false;
  bool not_null = false;
  bool unique = false;
  std::string default_sql;  // as written after DEFAULT; empty: no default
  std::string references;   // table a foreign key points to; empty: none
  std::string relation;     // lower-case relation name, names the constraint
};

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
};

std::string_view SqlTypeName(SqlType type);
// "`name` type[ NOT NULL][ DEFAULT x]" (the primary key as
// "`id` integer PRIMARY KEY AUTOINCREMENT").
std::string ColumnSql(const ColumnDef& column);
// CREATE TABLE text: columns in order, then foreign keys, then unique constraints.
std::string CreateTableSql(const TableDef& table);

// Creates the table, or brings an existing one in line: adds missing columns,
// and rebuilds the table (inside one transaction, every row and every unknown
// column kept) when a column's type, nullability, default or uniqueness, or a
// foreign key differs.
base::Status MigrateTable(Connection& conn, const TableDef& table);

}  // namespace ferrix::db
