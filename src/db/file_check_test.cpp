/*
 * Runs the database file check against real files: a store is created by the server's own
 * Initialize, closed, altered with raw SQL and handed to CheckDatabaseFile. One test holds
 * alterations that must pass, and afterwards opens the same file through Initialize again, so that
 * acceptance and migration stay in step. The other holds alterations that must fail, and compares
 * the exact error text and the file's bytes before and after. Cases share no file, as each gets
 * its own temporary directory, which has to outlive the use of the path inside it.
 */
#include "db/file_check.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "db/db.h"
#include "db/test_util.h"

namespace ferrix::db {
namespace {

using testing::RawDb;
using testing::TempDir;

// A store as the server writes it, then changed by sql.
std::string StoreWith(const TempDir& dir, const std::string& sql) {
  // The name is fixed because the accepting test rebuilds this path from the directory to open the
  // file a second time.
  const std::string path = dir / "store.db";
  auto store = Initialize(path);
  // A failed creation is recorded but doesn't stop the helper, which still returns the path; hence
  // the guard before the store is dereferenced.
  EXPECT_TRUE(store) << store.error().message;
  if (store) (void)(*store)->Close();
  // The store is closed by now, so the SQL doesn't compete with its connection. Empty SQL skips
  // this second opening and leaves the file just as Initialize made it.
  if (!sql.empty()) RawDb(path).Exec(sql);
  return path;
}

// The whole file in binary mode, so no byte is translated. A file that can't be opened gives an
// empty string, not an error.
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The last statement has no semicolon: a case that appends more SQL must begin with one, as the
// first run indexes case does.
const std::string kNoRunCounts =
    "DROP TRIGGER job_history_counts_insert; DROP TRIGGER job_history_counts_delete; "
    "DROP TRIGGER job_history_counts_update; DROP TABLE job_history_counts";

TEST(FileCheck, AcceptsWhatTheServerWritesAndOlderFiles) {
  // Pairs of label and SQL. ANALYZE adds SQLite's own statistics table, which must not count as
  // unknown. Dropping theme and adding it again moves it to the end of users, so these cases also
  // need the check to ignore column order.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"as written", ""},
      {"statistics", "ANALYZE"},
      {"plain index on a column", "CREATE INDEX by_email ON users(email)"},
      // Older files: a column, the run indexes and the run counts came later.
      {"older file",
       "ALTER TABLE users DROP COLUMN theme; DROP INDEX idx_job_histories_job_id; "
       "DROP INDEX idx_job_histories_start_job_status; " +
           kNoRunCounts},
      {"file with the first run indexes",
       "DROP INDEX idx_job_histories_start_job_status; " + kNoRunCounts +
           "; CREATE INDEX `idx_job_histories_start_time` ON `job_histories`"
           "(julianday(`start_time`))"},
      // Before the file records and the retry settings.
      {"file without the run files",
       "DROP INDEX idx_job_run_files_job_history_id; DROP TABLE job_run_files; "
       "ALTER TABLE jobs DROP COLUMN retries; ALTER TABLE jobs DROP COLUMN retry_delay_seconds"},
      {"file records without their place in the listing",
       "ALTER TABLE job_run_files DROP COLUMN position"},
      {"keywords inside a literal",
       "ALTER TABLE users DROP COLUMN theme; "
       "ALTER TABLE users ADD COLUMN theme text DEFAULT 'CHECK AS COLLATE'"},
      {"type in upper case",
       "ALTER TABLE users DROP COLUMN theme; ALTER TABLE users ADD COLUMN theme TEXT"},
  };
  for (const auto& [what, sql] : cases) {
    SCOPED_TRACE(what);
    // Made anew in each round, so one case's alterations can't reach the next.
    TempDir dir;
    auto st = CheckDatabaseFile(StoreWith(dir, sql));
    EXPECT_TRUE(st) << st.error().message;
    // Whatever passes the check opens and migrates.
    auto store = Initialize(dir / "store.db");
    // Fatal, unlike the check above it, because the next line dereferences store; a failure here
    // also ends the remaining cases.
    ASSERT_TRUE(store) << store.error().message;
    (void)(*store)->Close();
  }
}

TEST(FileCheck, RefusesWhatTheServerNeverWrites) {
  // SQLite refuses a second column of the same name, so theme goes first. The column added back
  // keeps a declared name, which makes its type or clause the reason for refusal: "theme integer"
  // yields the declared type error, not the unknown column one.
  const std::string drop_theme = "ALTER TABLE users DROP COLUMN theme; ";
  // Pairs of SQL and expected error, so here the SQL comes first, unlike in the accepting test.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CREATE TRIGGER make_admin AFTER UPDATE ON users BEGIN "
       "UPDATE users SET is_admin = 1; END",
       "trigger make_admin is not part of this server's database"},
      // The store's own names with other statements.
      {"DROP TRIGGER job_history_counts_insert; CREATE TRIGGER job_history_counts_insert "
       "AFTER INSERT ON job_histories BEGIN UPDATE users SET is_admin = 1; END",
       "trigger job_history_counts_insert differs from the one this server creates"},
      {"DROP TRIGGER job_history_counts_update; CREATE TABLE job_history_counts_update (x)",
       "table job_history_counts_update differs from the one this server creates"},
      {"CREATE VIEW everyone AS SELECT * FROM users",
       "view everyone is not part of this server's database"},
      {"CREATE TABLE loot (data text)", "table loot is not part of this server's database"},
      {"CREATE VIRTUAL TABLE words USING fts5(a)",
       "table words is not part of this server's database"},
      {"DROP TABLE job_histories; CREATE VIRTUAL TABLE job_histories USING fts5(error_message)",
       "table job_histories is a virtual table, which is not part of this server's database"},
      {"ALTER TABLE users ADD COLUMN shell text",
       "column users.shell is not part of this server's database"},
      {drop_theme + "ALTER TABLE users ADD COLUMN theme integer",
       "column users.theme is declared \"integer\"; this server declares it \"text\""},
      {drop_theme + "ALTER TABLE users ADD COLUMN theme",
       "column users.theme is declared \"\"; this server declares it \"text\""},
      {drop_theme + "ALTER TABLE users ADD COLUMN theme text CHECK (theme <> 'dark')",
       "table users declares CHECK, which is not part of this server's database"},
      {drop_theme + "ALTER TABLE users ADD COLUMN theme text COLLATE NOCASE",
       "table users declares COLLATE, which is not part of this server's database"},
      {drop_theme + "ALTER TABLE users ADD COLUMN theme text NOT NULL ON CONFLICT REPLACE "
                    "DEFAULT 'light'",
       "table users declares CONFLICT, which is not part of this server's database"},
      {drop_theme + "ALTER TABLE users ADD COLUMN theme text GENERATED ALWAYS AS ('dark')",
       "table users declares GENERATED, which is not part of this server's database"},
      {"CREATE INDEX lockout ON users(json(failed_login_attempts))",
       "index lockout is on an expression, which is not part of this server's database"},
      {"CREATE INDEX few ON users(email) WHERE is_admin = 0",
       "index few is a partial index, which is not part of this server's database"},
      {"CREATE UNIQUE INDEX one_run ON job_histories(status)",
       "unique index one_run on job_histories is not part of this server's database"},
      {"DROP INDEX idx_job_histories_job_id; "
       "CREATE UNIQUE INDEX idx_job_histories_job_id ON job_histories(job_id)",
       "index idx_job_histories_job_id differs from the one this server creates"},
      {"DROP TABLE jobs", "missing table jobs"},
      // An entry whose type column lies (SQLite itself refuses to load it).
      {"PRAGMA writable_schema = ON; INSERT INTO sqlite_master (type, name, tbl_name, rootpage, "
       "sql) VALUES ('index', 'make_admin', 'users', 0, 'CREATE TRIGGER make_admin AFTER UPDATE "
       "ON users BEGIN UPDATE users SET is_admin = 1; END')",
       "malformed database schema (make_admin)"},
  };
  for (const auto& [sql, error] : cases) {
    SCOPED_TRACE(sql);
    TempDir dir;
    const std::string path = StoreWith(dir, sql);
    // Taken after the alteration and before the check, so a difference later can only come from
    // the check.
    const std::string before = Bytes(path);
    auto st = CheckDatabaseFile(path);
    // Must be fatal: a successful status has no error to read in the next line.
    ASSERT_FALSE(st);
    // Compared whole, so rewording a message in the check means changing it here too.
    EXPECT_EQ(st.error().message, error);
    EXPECT_EQ(Bytes(path), before);
  }
}

}  // namespace
}  // namespace ferrix::db
