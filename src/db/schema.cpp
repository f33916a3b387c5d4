/*
 * Compares a declared table with what SQLite reports about the one in the file and makes the
 * smallest change that brings them in line. MigrateTable reads the present state through
 * ReadExisting, then creates the table, adds plain columns with ALTER TABLE, or hands over to
 * Rebuild when a column or foreign key cannot be changed in place. BuildCreate writes the text for
 * new and rebuilt tables alike, so both end up with the same declared definition. Failures travel
 * up as error results, and a rebuild is rolled back as a whole.
 */
#include "db/schema.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include "base/strings.h"

#include <fmt/format.h>

namespace ferrix::db {
namespace {

// Queries about an existing table; the table name is bound, never pasted.
constexpr std::string_view kTableExistsSql =
    "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?";
// Column names that are also SQL keywords are quoted here and in the queries below. A pk of 0
// means the column is not part of the primary key.
constexpr std::string_view kTableInfoSql =
    "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)";
// Origin 'u' keeps only indexes that come from a UNIQUE constraint. One made by CREATE UNIQUE
// INDEX does not count, and partial indexes are left out because they do not cover every row.
constexpr std::string_view kUniqueIndexesSql =
    "SELECT name FROM pragma_index_list(?) WHERE \"unique\" = 1 AND origin = 'u' AND partial = 0";
constexpr std::string_view kIndexColumnsSql = "SELECT name FROM pragma_index_info(?)";
constexpr std::string_view kForeignKeysSql =
    "SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list(?)";
// Indexes that SQLite makes for UNIQUE constraints have no SQL text. They are skipped because
// creating the table makes them again.
constexpr std::string_view kDependentsSql =
    "SELECT sql FROM sqlite_master WHERE type IN ('index', 'trigger') AND tbl_name = ? "
    "AND sql IS NOT NULL ORDER BY rowid";
// SQLite creates sqlite_sequence only with the first AUTOINCREMENT table, so a file may not have
// it.
constexpr std::string_view kSequenceTableSql =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_sequence'";
constexpr std::string_view kSequenceGetSql = "SELECT seq FROM sqlite_sequence WHERE name = ?";
// max() means the counter can be raised but not lowered.
constexpr std::string_view kSequenceUpdateSql =
    "UPDATE sqlite_sequence SET seq = max(seq, ?) WHERE name = ?";
constexpr std::string_view kSequenceInsertSql =
    "INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)";
constexpr std::string_view kZeroTimeLiteral = "'0001-01-01 00:00:00+00:00'";

// A backtick inside the name is doubled, so a`b becomes `a``b` and cannot end the identifier
// early.
std::string Quote(std::string_view ident) {
  std::string out = "`";
  for (char c : ident) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

bool SameIdent(std::string_view a, std::string_view b) {
  return base::ToLower(a) == base::ToLower(b);
}

// A default expression in a comparable form: outer parentheses and quotes
// removed, keywords lower-cased, true/false as 1/0.
std::string NormalDefault(std::string_view text) {
  std::string s(text);
  while (s.size() >= 2 && s.front() == '(' && s.back() == ')') s = s.substr(1, s.size() - 2);
  // Either quote style gives the same result: "light" and 'light' both become s:light. The s: and
  // e: prefixes keep the text '0' apart from the number 0.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    const char q = s.front();
    std::string inner;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      inner += s[i];
      // A doubled quote stands for one character, so 'it''s' yields it's.
      if (s[i] == q && s[i + 1] == q) ++i;
    }
    return "s:" + inner;
  }
  // After this step DEFAULT false and DEFAULT 0 both compare as e:0.
  s = base::ToLower(s);
  if (s == "true") s = "1";
  if (s == "false") s = "0";
  return "e:" + s;
}

// The SQL literal that fills a NOT NULL column without a default when old rows have no value for
// it.
std::string_view ZeroLiteral(SqlType type) {
  switch (type) {
    case SqlType::kText:
      return "''";
    case SqlType::kDatetime:
      return kZeroTimeLiteral;
    case SqlType::kInteger:
    case SqlType::kNumeric:
      return "0";
  }
  return "NULL";
}

struct ExistingColumn {
  std::string name;
  std::string type;
  bool not_null = false;
  // Holds the default as SQL text, quotes included; no value means the column has no default.
  std::optional<std::string> default_sql;
  bool primary_key = false;
  // Set only by a UNIQUE constraint on this column alone.
  bool unique = false;
};

struct ForeignKey {
  std::string table, from, to;
};

struct Existing {
  // The stored CREATE TABLE text, needed because the column query does not report AUTOINCREMENT.
  std::string sql;
  std::vector<ExistingColumn> columns;
  std::vector<ForeignKey> foreign_keys;

  // Matches names without regard to case. The pointer leads into columns, so it holds only while
  // that vector is unchanged.
  const ExistingColumn* Find(std::string_view name) const {
    for (const auto& c : columns) {
      if (SameIdent(c.name, name)) return &c;
    }
    return nullptr;
  }
};

// Runs a query with one bound argument and collects the first column of all its rows. Step has
// three outcomes: an error, false at the end of the rows, or true with a row to read.
base::Result<std::vector<std::string>> TextColumn(Connection& conn, std::string_view sql,
                                                  const std::string& arg) {
  auto st = Statement::Prepare(conn, sql);
  if (!st) return std::unexpected(st.error());
  st->Bind(1, arg);
  std::vector<std::string> out;
  while (true) {
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(st->Text(0));
  }
}

// An empty optional means the table does not exist, which MigrateTable treats differently from a
// failed read.
base::Result<std::optional<Existing>> ReadExisting(Connection& conn, const std::string& table) {
  auto sqls = TextColumn(conn, kTableExistsSql, table);
  if (!sqls) return std::unexpected(sqls.error());
  if (sqls->empty()) return std::nullopt;
  Existing ex;
  ex.sql = sqls->front();

  auto info = Statement::Prepare(conn, kTableInfoSql);
  if (!info) return std::unexpected(info.error());
  info->Bind(1, table);
  while (true) {
    auto row = info->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ExistingColumn c;
    c.name = info->Text(0);
    c.type = info->Text(1);
    c.not_null = info->Int(2) != 0;
    if (!info->IsNull(3)) c.default_sql = info->Text(3);
    c.primary_key = info->Int(4) != 0;
    ex.columns.push_back(std::move(c));
  }

  auto indexes = TextColumn(conn, kUniqueIndexesSql, table);
  if (!indexes) return std::unexpected(indexes.error());
  for (const auto& index : *indexes) {
    auto cols = TextColumn(conn, kIndexColumnsSql, index);
    if (!cols) return std::unexpected(cols.error());
    // UNIQUE (a, b) does not make a or b unique by itself, so constraints over several columns are
    // passed over.
    if (cols->size() != 1) continue;
    for (auto& c : ex.columns) {
      if (SameIdent(c.name, cols->front())) c.unique = true;
    }
  }

  auto fks = Statement::Prepare(conn, kForeignKeysSql);
  if (!fks) return std::unexpected(fks.error());
  fks->Bind(1, table);
  while (true) {
    auto row = fks->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ex.foreign_keys.push_back({fks->Text(0), fks->Text(1), fks->Text(2)});
  }
  return ex;
}

bool ColumnMatches(const ColumnDef& want, const ExistingColumn& have, const Existing& ex) {
  // Case is ignored because SQLite may report a column declared as text with the type TEXT.
  if (!SameIdent(have.type, SqlTypeName(want.type))) return false;
  // For a primary key only the type, the key itself and AUTOINCREMENT count; ColumnSql writes no
  // other attribute for it.
  if (want.primary_key) {
    if (!have.primary_key) return false;
    return base::ToLower(ex.sql).find("autoincrement") != std::string::npos;
  }
  if (have.primary_key) return false;
  if (have.not_null != want.not_null) return false;
  if (have.unique != want.unique) return false;
  // Both sides must have a default or both must lack one; only then are the two texts compared.
  if (want.default_sql.empty() != !have.default_sql.has_value()) return false;
  if (have.default_sql && NormalDefault(*have.default_sql) != NormalDefault(want.default_sql)) {
    return false;
  }
  return true;
}

// Looks at the column, the table it points to and the target column, not at the constraint's name.
// An empty target column is accepted as well as id.
bool HasForeignKey(const ColumnDef& want, const Existing& ex) {
  for (const auto& fk : ex.foreign_keys) {
    if (SameIdent(fk.from, want.name) && SameIdent(fk.table, want.references) &&
        (fk.to.empty() || SameIdent(fk.to, "id"))) {
      return true;
    }
  }
  return false;
}

// ALTER TABLE ADD COLUMN serves a plain column: nullable or defaulted, not
// unique, without a foreign key (the added text would lack its constraint).
bool CanAdd(const ColumnDef& c) {
  // SQLite refuses to add a primary key or unique column, and a NOT NULL column needs a default to
  // give to the rows already there.
  return !c.primary_key && !c.unique && c.references.empty() &&
         !(c.not_null && c.default_sql.empty());
}

std::string BuildCreate(const TableDef& table, const std::vector<std::string>& extra_columns) {
  std::string sql = fmt::format("CREATE TABLE {} (", Quote(table.name));
  bool first = true;
  auto add = [&](const std::string& part) {
    if (!first) sql += ',';
    sql += part;
    first = false;
  };
  // Extra columns follow the declared ones but must come before the constraints, since SQLite
  // accepts no column definition after a table constraint.
  for (const auto& c : table.columns) add(ColumnSql(c));
  for (const auto& extra : extra_columns) add(extra);
  for (const auto& c : table.columns) {
    if (c.references.empty()) continue;
    add(fmt::format("CONSTRAINT {} FOREIGN KEY ({}) REFERENCES {}({})",
                    Quote(fmt::format("fk_{}_{}", table.name, c.relation)), Quote(c.name),
                    Quote(c.references), Quote("id")));
  }
  for (const auto& c : table.columns) {
    if (!c.unique) continue;
    add(fmt::format("CONSTRAINT {} UNIQUE ({})",
                    Quote(fmt::format("uni_{}_{}", table.name, c.name)), Quote(c.name)));
  }
  sql += ')';
  return sql;
}

// Repeats a column that the declaration does not know, with the type and default text SQLite
// reported, so that a rebuild keeps it.
std::string ExistingColumnSql(const ExistingColumn& c) {
  std::string sql = Quote(c.name);
  if (!c.type.empty()) sql += " " + c.type;
  if (c.not_null) sql += " NOT NULL";
  if (c.default_sql) sql += " DEFAULT " + *c.default_sql;
  if (c.unique) sql += " UNIQUE";
  return sql;
}

// No value means there is no counter to carry over: either sqlite_sequence is absent, which has to
// be checked before querying it, or it has no row for this table.
base::Result<std::optional<int64_t>> ReadSequence(Connection& conn, const std::string& table) {
  auto has = Statement::Prepare(conn, kSequenceTableSql);
  if (!has) return std::unexpected(has.error());
  auto exists = has->Step();
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::nullopt;
  auto get = Statement::Prepare(conn, kSequenceGetSql);
  if (!get) return std::unexpected(get.error());
  get->Bind(1, table);
  auto row = get->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return get->Int(0);
}

// Runs after the rows are copied. If the highest copied id is 7 and the old counter was 9, the
// counter becomes 9 and the next id is 10. When the update finds no row for the table, one is
// inserted.
base::Status RestoreSequence(Connection& conn, const std::string& table, int64_t seq) {
  auto upd = Statement::Prepare(conn, kSequenceUpdateSql);
  if (!upd) return std::unexpected(upd.error());
  upd->BindAll({seq, table});
  if (auto st = upd->Run(); !st) return st;
  if (conn.Changes() > 0) return {};
  auto ins = Statement::Prepare(conn, kSequenceInsertSql);
  if (!ins) return std::unexpected(ins.error());
  ins->BindAll({table, seq});
  return ins->Run();
}

// Renames the old table away, creates the declared one under the real name
// (so its stored text is exactly the declared text), copies every row and
// drops the old one. Foreign keys of other tables keep naming the real table.
base::Status Rebuild(Connection& conn, const TableDef& table, const Existing& ex) {
  // targets and sources run in parallel: entry i of sources is the expression that fills column i
  // of targets.
  std::vector<std::string> extra_sql;
  std::vector<std::string> targets;
  std::vector<std::string> sources;
  for (const auto& c : table.columns) {
    const ExistingColumn* have = ex.Find(c.name);
    std::string fallback(c.default_sql.empty() ? std::string(ZeroLiteral(c.type)) : c.default_sql);
    if (have != nullptr) {
      targets.push_back(Quote(c.name));
      // A NULL in the old row would break the new NOT NULL rule, so it is replaced. A text column
      // without a default gets COALESCE(`password_hash`, '').
      sources.push_back(c.not_null ? fmt::format("COALESCE({}, {})", Quote(have->name), fallback)
                                   : Quote(have->name));
    } else if (c.not_null) {
      // A new NOT NULL column is filled explicitly. A new nullable one is left out of the copy and
      // takes its default or NULL.
      targets.push_back(Quote(c.name));
      sources.push_back(fallback);
    }
  }
  for (const auto& have : ex.columns) {
    bool known = false;
    for (const auto& c : table.columns) known = known || SameIdent(c.name, have.name);
    if (known) continue;
    extra_sql.push_back(ExistingColumnSql(have));
    targets.push_back(Quote(have.name));
    sources.push_back(Quote(have.name));
  }

  const std::string old_name = table.name + "__ferrix_old";
  auto run = [&]() -> base::Status {
    // Dependents and counter are read before the rename, because SQLite files both under the
    // table's name and moves them to the new one.
    auto dependents = TextColumn(conn, kDependentsSql, table.name);
    if (!dependents) return std::unexpected(dependents.error());
    auto seq = ReadSequence(conn, table.name);
    if (!seq) return std::unexpected(seq.error());
    std::vector<std::string> steps = {
        fmt::format("ALTER TABLE {} RENAME TO {}", Quote(table.name), Quote(old_name)),
        BuildCreate(table, extra_sql),
        fmt::format("INSERT INTO {} ({}) SELECT {} FROM {}", Quote(table.name),
                    fmt::join(targets, ","), fmt::join(sources, ","), Quote(old_name)),
    };
    for (const auto& step : steps) {
      if (auto st = conn.Exec(step); !st) return st;
    }
    if (*seq) {
      if (auto st = RestoreSequence(conn, table.name, **seq); !st) return st;
    }
    // The old table's indexes and triggers still hold their names, so it has to go before the
    // saved statements can create them again.
    if (auto st = conn.Exec(fmt::format("DROP TABLE {}", Quote(old_name))); !st) return st;
    for (const auto& sql : *dependents) {
      if (auto st = conn.Exec(sql); !st) return st;
    }
    return {};
  };

  // Renaming must not rewrite the references that other tables hold.
  if (auto st = conn.Exec("PRAGMA legacy_alter_table = ON"); !st) return st;
  // IMMEDIATE takes the write lock at the start, so another writer makes this fail before anything
  // has changed.
  base::Status result = conn.Exec("BEGIN IMMEDIATE");
  if (result) {
    result = run();
    if (result) {
      result = conn.Exec("COMMIT");
    }
    // Also reached when COMMIT fails. The rollback's own status is dropped so that the first error
    // is the one reported.
    if (!result) (void)conn.Exec("ROLLBACK");
  }
  (void)conn.Exec("PRAGMA legacy_alter_table = OFF");
  if (!result) {
    return base::Err("rebuilding table {}: {}", table.name, result.error().message);
  }
  return {};
}

}  // namespace

std::string_view SqlTypeName(SqlType type) {
  switch (type) {
    case SqlType::kInteger:
      return "integer";
    case SqlType::kText:
      return "text";
    case SqlType::kNumeric:
      return "numeric";
    case SqlType::kDatetime:
      return "datetime";
  }
  return "text";
}

// Uniqueness and foreign keys are not written here; BuildCreate adds them as table constraints.
std::string ColumnSql(const ColumnDef& c) {
  std::string sql = fmt::format("{} {}", Quote(c.name), SqlTypeName(c.type));
  if (c.primary_key) return sql + " PRIMARY KEY AUTOINCREMENT";
  if (c.not_null) sql += " NOT NULL";
  if (!c.default_sql.empty()) sql += " DEFAULT " + c.default_sql;
  return sql;
}

std::string CreateTableSql(const TableDef& table) { return BuildCreate(table, {}); }

base::Status MigrateTable(Connection& conn, const TableDef& table) {
  auto existing = ReadExisting(conn, table.name);
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) return conn.Exec(CreateTableSql(table));
  const Existing& ex = **existing;

  // One difference that needs a rebuild outweighs all simple additions, since the rebuilt table
  // contains the missing columns anyway.
  bool rebuild = false;
  std::vector<const ColumnDef*> to_add;
  for (const auto& c : table.columns) {
    const ExistingColumn* have = ex.Find(c.name);
    if (have == nullptr) {
      if (CanAdd(c)) {
        to_add.push_back(&c);
      } else {
        rebuild = true;
      }
      continue;
    }
    if (!ColumnMatches(c, *have, ex)) rebuild = true;
    if (!c.references.empty() && !HasForeignKey(c, ex)) rebuild = true;
  }
  if (rebuild) return Rebuild(conn, table, ex);
  // SQLite appends an added column after the existing ones, so the order can differ from the
  // declaration. Columns are looked up by name, so the next run finds nothing to do.
  for (const ColumnDef* c : to_add) {
    auto st = conn.Exec(fmt::format("ALTER TABLE {} ADD {}", Quote(table.name), ColumnSql(*c)));
    if (!st) return st;
  }
  return {};
}

}  // namespace ferrix::db
