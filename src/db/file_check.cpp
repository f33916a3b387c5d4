#include "db/file_check.h"

#include <sqlite3.h>
#include "base/strings.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/schema.h"
#include "db/tables.h"

namespace ferrix::db {
namespace {

using Row = std::vector<std::string>;

// Rows of a statement (NULL read as ""), with text bound to its one
// parameter when given, or SQLite's error text.
base::Result<std::vector<Row>> Rows(sqlite3* db, const char* sql,
                                    const std::string* arg = nullptr) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    return base::Err("{}", sqlite3_errmsg(db));
  }
  if (arg) sqlite3_bind_text(stmt, 1, arg->data(), static_cast<int>(arg->size()), SQLITE_STATIC);
  std::vector<Row> rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    rows.push_back(std::move(row));
  }
  std::string error = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  if (!error.empty()) return base::Err("{}", error);
  return rows;
}

// Tables SQLite keeps for itself: AUTOINCREMENT counters and ANALYZE figures.
bool IsInternalTable(const std::string& lower_name) {
  return lower_name == "sqlite_sequence" || lower_name == "sqlite_stat1" ||
         lower_name == "sqlite_stat2" || lower_name == "sqlite_stat3" ||
         lower_name == "sqlite_stat4";
}

// The bare words of a statement in upper case: quoted names, string and blob
// literals and comments are left out, so a column called "check" or a
// default of 'AS' is no keyword.
std::vector<std::string> Keywords(std::string_view sql) {
  std::vector<std::string> words;
  size_t i = 0;
  const auto skip_quoted = [&](char close) {
    for (++i; i < sql.size(); ++i) {
      if (sql[i] != close) continue;
      if (close != ']' && i + 1 < sql.size() && sql[i + 1] == close) {
        ++i;
        continue;
      }
      ++i;
      return;
    }
  };
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      skip_quoted(c);
    } else if (c == '[') {
      skip_quoted(']');
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::string word;
      while (i < sql.size() &&
             (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_' || sql[i] == '$')) {
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
        ++i;
      }
      words.push_back(std::move(word));
    } else {
      ++i;
    }
  }
  return words;
}

// Clauses the store never writes into a table and that would change what its
// own writes do: a CHECK can refuse the lock-out counter, ON CONFLICT REPLACE
// deletes rows, a collation changes which e-mail addresses are equal,
// generated columns and WITHOUT ROWID change what a row is.
constexpr std::string_view kForeignClauses[] = {"CHECK",     "COLLATE", "CONFLICT",
                                                "GENERATED", "AS",      "WITHOUT"};

// What a schema entry's statement creates ("table", "index", "view",
// "trigger"), so that an entry whose type column says otherwise (written with
// writable_schema) is caught. Only SQLite's own indexes have no statement.
std::string KindOf(const std::string& sql, const std::string& name) {
  if (sql.empty()) return base::ToLower(name).starts_with("sqlite_autoindex_") ? "index" : "";
  const std::vector<std::string> words = Keywords(sql);
  size_t i = 1;
  while (i < words.size() && (words[i] == "TEMP" || words[i] == "TEMPORARY" ||
                              words[i] == "UNIQUE" || words[i] == "VIRTUAL")) {
    ++i;
  }
  if (words.empty() || words[0] != "CREATE" || i == words.size()) return "";
  return base::ToLower(words[i]);
}

constexpr std::string_view kNotOurs = "is not part of this server's database";

const ColumnDef* FindColumn(const TableDef& table, const std::string& name) {
  const std::string lower = base::ToLower(name);
  for (const auto& c : table.columns) {
    if (base::ToLower(c.name) == lower) return &c;
  }
  return nullptr;
}

// Columns may be missing (migration adds them: an older file), but every
// column present is one the table declares, with the declared type.
base::Status CheckTable(sqlite3* db, const TableDef& table, const std::string& stored_name,
                        const std::string& sql) {
  const std::vector<std::string> words = Keywords(sql);
  if (words.size() > 1 && words[1] == "VIRTUAL") {
    return base::Err("table {} is a virtual table, which {}", stored_name, kNotOurs);
  }
  for (const std::string& word : words) {
    for (std::string_view clause : kForeignClauses) {
      if (word == clause) {
        return base::Err("table {} declares {}, which {}", stored_name, clause, kNotOurs);
      }
    }
  }
  auto columns = Rows(db, "SELECT name, type, hidden FROM pragma_table_xinfo(?)", &stored_name);
  if (!columns) return std::unexpected(columns.error());
  bool has_key = false;
  for (const Row& col : *columns) {
    const ColumnDef* want = FindColumn(table, col[0]);
    if (want == nullptr) {
      return base::Err("column {}.{} {}", stored_name, col[0], kNotOurs);
    }
    if (col[2] != "0") return base::Err("column {}.{} is a generated column", stored_name, col[0]);
    if (base::ToLower(col[1]) != SqlTypeName(want->type)) {
      return base::Err("column {}.{} is declared \"{}\"; this server declares it \"{}\"",
                       stored_name, col[0], base::ToLower(col[1]), SqlTypeName(want->type));
    }
    has_key = has_key || want->primary_key;
  }
  if (!has_key) return base::Err("table {} has no id column", stored_name);
  return {};
}

// The store's indexes, and those an older version made.
const IndexDef* OwnIndex(const std::string& name) {
  for (const auto* list : {&StoreIndexes(), &RetiredIndexes()}) {
    for (const IndexDef& d : *list) {
      if (base::ToLower(d.name) == base::ToLower(name)) return &d;
    }
  }
  return nullptr;
}

// The run counts and their triggers, as the store makes them.
const DerivedDef* OwnDerived(const std::string& name) {
  for (const DerivedDef& d : RunCountObjects()) {
    if (base::ToLower(std::string(d.name)) == base::ToLower(name)) return &d;
  }
  return nullptr;
}

// Indexes run on every write of their table. Allowed: the store's own (exactly
// as it writes them), the unique constraints the declaration names, and plain
// indexes on columns, which only speed up reads. Refused: other unique or
// partial indexes and indexes on expressions, any of which can make the
// store's own writes fail (a failing lock-out counter means unlimited guesses).
base::Status CheckIndexes(sqlite3* db, const TableDef& table, const std::string& stored_name,
                          const std::map<std::string, std::string>& index_sql) {
  auto indexes =
      Rows(db, "SELECT name, \"unique\", origin, partial FROM pragma_index_list(?)", &stored_name);
  if (!indexes) return std::unexpected(indexes.error());
  for (const Row& index : *indexes) {
    const std::string& name = index[0];
    if (const IndexDef* own = OwnIndex(name)) {
      const auto sql = index_sql.find(base::ToLower(name));
      if (sql == index_sql.end() || sql->second != own->StoredSql()) {
        return base::Err("index {} differs from the one this server creates", name);
      }
      continue;
    }
    auto keys = Rows(db, "SELECT cid, name FROM pragma_index_xinfo(?) WHERE key = 1", &name);
    if (!keys) return std::unexpected(keys.error());
    if (index[3] != "0") return base::Err("index {} is a partial index, which {}", name, kNotOurs);
    for (const Row& key : *keys) {
      if (key[0] == "-2") {
        return base::Err("index {} is on an expression, which {}", name, kNotOurs);
      }
    }
    if (index[1] == "0") continue;
    const ColumnDef* column = keys->size() == 1 ? FindColumn(table, (*keys)[0][1]) : nullptr;
    if (index[2] != "u" || column == nullptr || !column->unique) {
      return base::Err("unique index {} on {} {}", name, stored_name, kNotOurs);
    }
  }
  return {};
}

base::Status Check(sqlite3* db) {
  auto check = Rows(db, "PRAGMA quick_check");
  if (!check) return base::Err(check.error());
  if (check->size() != 1 || (*check)[0][0] != "ok") {
    return base::Err("quick_check: {}", check->empty() ? "no answer" : (*check)[0][0]);
  }

  std::map<std::string, const TableDef*> known;
  for (const TableDef* table : MigrationOrder()) known[base::ToLower(table->name)] = table;

  auto entries = Rows(db, "SELECT type, name, sql FROM sqlite_master ORDER BY rowid");
  if (!entries) return base::Err(entries.error());
  std::map<const TableDef*, std::string> present;  // declaration -> name as stored
  for (const Row& entry : *entries) {
    if (entry[0] != "table") continue;
    if (auto it = known.find(base::ToLower(entry[1])); it != known.end())
      present[it->second] = entry[1];
  }
  // Tables added since are created by migration; these six every store has.
  for (const TableDef* table :
       {&UsersTable().def(), &PasswordHistoriesTable().def(), &PasswordResetTokensTable().def(),
        &TransferConfigsTable().def(), &JobsTable().def(), &JobHistoriesTable().def()}) {
    if (!present.contains(table)) return base::Err("missing table {}", table->name);
  }

  std::map<std::string, std::string> index_sql;
  for (const Row& entry : *entries) {
    const std::string &type = entry[0], &name = entry[1], &sql = entry[2];
    if (KindOf(sql, name) != type) {
      return base::Err("schema entry {} is not what it says it is", name);
    }
    if (const DerivedDef* own = OwnDerived(name); own != nullptr && type != "index") {
      // A restore counts anew what a file from elsewhere holds; only the
      // statements must be the store's own.
      if (type != own->type || sql != own->sql) {
        return base::Err("{} {} differs from the one this server creates", type, name);
      }
    } else if (type == "index") {
      index_sql[base::ToLower(name)] = sql;
    } else if (type != "table") {
      // Triggers run on the store's own writes; views are not ours either.
      return base::Err("{} {} {}", type, name, kNotOurs);
    } else if (auto it = known.find(base::ToLower(name)); it != known.end()) {
      if (auto st = CheckTable(db, *it->second, name, sql); !st) return st;
    } else if (!IsInternalTable(base::ToLower(name))) {
      return base::Err("table {} {}", name, kNotOurs);
    }
  }
  for (const auto& [table, name] : present) {
    if (auto st = CheckIndexes(db, *table, name, index_sql); !st) return st;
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
