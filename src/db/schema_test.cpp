/*
 * Opens database files through Initialize and then inspects them with a separate raw connection,
 * so the tests see what is really stored. The constants hold the exact text expected in
 * sqlite_master, and some tests cut pieces out of them to make files with an older layout. The
 * cases cover a new file, a second start, an older file that needs both added columns and a
 * rebuilt table, a rebuild that fails, and paths that cannot be opened. A connection is closed
 * before another one reads the same file.
 */
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/db.h"
#include "db/test_util.h"
#include "db/time_text.h"

namespace ferrix::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RawDb;
using testing::TempDir;

// SQLite stores the text of CREATE TABLE as it was given, so spacing, quote style and column order
// all count in the comparison. The tests find the constraint by searching for ",CONSTRAINT", which
// works because it comes last.
const char* const kUsersSql =
    "CREATE TABLE `users` (`id` integer PRIMARY KEY AUTOINCREMENT,`email` text NOT NULL,"
    "`password_hash` text NOT NULL,`is_admin` numeric DEFAULT false,"
    "`last_password_change` datetime,`failed_login_attempts` integer DEFAULT 0,"
    "`account_locked` numeric DEFAULT false,`lockout_until` datetime,"
    "`theme` text DEFAULT \"light\",`token_version` integer DEFAULT 0,`created_at` "
    "datetime,`updated_at` datetime,`last_failed_login` datetime,"
    "`must_change_password` numeric DEFAULT false,"
    "CONSTRAINT `uni_users_email` UNIQUE (`email`))";
const char* const kPasswordHistoriesSql =
    "CREATE TABLE `password_histories` (`id` integer PRIMARY KEY AUTOINCREMENT,"
    "`user_id` integer NOT NULL,`password_hash` text NOT NULL,`created_at` datetime)";
// The constraint name is built from fk_, the table name and the relation, here user.
const char* const kResetTokensSql =
    "CREATE TABLE `password_reset_tokens` (`id` integer PRIMARY KEY AUTOINCREMENT,"
    "`user_id` integer NOT NULL,`token` text NOT NULL,`expires_at` datetime NOT NULL,"
    "`used` numeric DEFAULT false,`created_at` datetime,`updated_at` datetime,"
    "CONSTRAINT `fk_password_reset_tokens_user` FOREIGN KEY (`user_id`) REFERENCES "
    "`users`(`id`))";
// The older-file test removes `rclone_flags` from this text, so that column has to stay followed
// by a comma.
const char* const kTransferConfigsSql =
    "CREATE TABLE `transfer_configs` (`id` integer PRIMARY KEY AUTOINCREMENT,"
    "`name` text NOT NULL,`source_type` text NOT NULL,`source_path` text NOT NULL,"
    "`source_host` text,`source_port` integer DEFAULT 22,`source_user` text,"
    "`source_key_file` text,`source_bucket` text,`source_region` text,"
    "`source_access_key` text,`source_endpoint` text,`source_share` text,"
    "`source_domain` text,`source_passive_mode` numeric DEFAULT true,"
    "`file_pattern` text DEFAULT \"*\",`output_pattern` text,"
    "`destination_type` text NOT NULL,`destination_path` text NOT NULL,`dest_host` text,"
    "`dest_port` integer DEFAULT 22,`dest_user` text,`dest_key_file` text,`dest_bucket` text,"
    "`dest_region` text,`dest_access_key` text,`dest_endpoint` text,`dest_share` text,"
    "`dest_domain` text,`dest_passive_mode` numeric DEFAULT true,`archive_path` text,"
    "`archive_enabled` numeric DEFAULT false,`rclone_flags` text,`created_by` integer,"
    "`created_at` datetime,`updated_at` datetime,"
    "CONSTRAINT `fk_transfer_configs_user` FOREIGN KEY (`created_by`) REFERENCES "
    "`users`(`id`))";
// The columns from `time_limit_seconds` to `webhook_url` stand together just before the
// constraints. The older-file test cuts them out as one block.
const char* const kJobsSql =
    "CREATE TABLE `jobs` (`id` integer PRIMARY KEY AUTOINCREMENT,`name` text,"
    "`config_id` integer NOT NULL,`schedule` text NOT NULL,`enabled` numeric DEFAULT true,"
    "`last_run` datetime,`next_run` datetime,`created_by` integer,`created_at` datetime,"
    "`updated_at` datetime,`time_limit_seconds` integer NOT NULL DEFAULT 21600,"
    "`retries` integer NOT NULL DEFAULT 0,`retry_delay_seconds` integer NOT NULL DEFAULT 30,"
    "`notify_on_failure` numeric,`notify_on_success` numeric,`notify_on_no_files` numeric,"
    "`notify_owner` numeric,`notify_emails` text,`webhook_url` text,"
    "CONSTRAINT `fk_jobs_config` FOREIGN KEY (`config_id`) REFERENCES `transfer_configs`(`id`),"
    "CONSTRAINT `fk_jobs_user` FOREIGN KEY (`created_by`) REFERENCES `users`(`id`))";
const char* const kJobHistoriesSql =
    "CREATE TABLE `job_histories` (`id` integer PRIMARY KEY AUTOINCREMENT,"
    "`job_id` integer NOT NULL,`start_time` datetime NOT NULL,`end_time` datetime,"
    "`status` text NOT NULL,`bytes_transferred` integer,`files_transferred` integer,"
    "`error_message` text,"
    "CONSTRAINT `fk_job_histories_job` FOREIGN KEY (`job_id`) REFERENCES `jobs`(`id`))";
const char* const kRunFilesSql =
    "CREATE TABLE `job_run_files` (`id` integer PRIMARY KEY AUTOINCREMENT,"
    "`job_history_id` integer NOT NULL,`source_name` text NOT NULL,`output_name` text,"
    "`size` integer,`bytes_transferred` integer,`status` text NOT NULL,`error` text,"
    "`archived` numeric DEFAULT false,`archive_error` text,"
    "`attempts` integer NOT NULL DEFAULT 1,`started_at` datetime,`ended_at` datetime,"
    "`position` integer DEFAULT 0,"
    "CONSTRAINT `fk_job_run_files_job_history` FOREIGN KEY (`job_history_id`) "
    "REFERENCES `job_histories`(`id`))";
const char* const kRunFilesIndexSql =
    "CREATE INDEX `idx_job_run_files_job_history_id` ON `job_run_files`(`job_history_id`)";

const char* const kAuditEventsSql =
    "CREATE TABLE `audit_events` (`id` integer PRIMARY KEY AUTOINCREMENT,"
    "`created_at` datetime NOT NULL,`user_id` integer,`email` text,`client_ip` text,"
    "`action` text NOT NULL,`object_kind` text,`object_id` text,`details` text)";
// The index is on julianday() of the column, so SQLite can use it only for queries that contain
// the same expression. It orders by the moment in time rather than by the stored text, which may
// carry different offsets.
const char* const kAuditTimeIndexSql =
    "CREATE INDEX `idx_audit_events_created_at` ON `audit_events`(julianday(`created_at`))";
// Foreign keys come before unique constraints, the order in which BuildCreate writes them.
const char* const kApiKeysSql =
    "CREATE TABLE `api_keys` (`id` integer PRIMARY KEY AUTOINCREMENT,`user_id` integer NOT NULL,"
    "`name` text NOT NULL,`prefix` text NOT NULL,`digest` text NOT NULL,"
    "`admin_key` numeric DEFAULT false,`expires_at` datetime,`last_used_at` datetime,"
    "`created_at` datetime,`updated_at` datetime,"
    "CONSTRAINT `fk_api_keys_user` FOREIGN KEY (`user_id`) REFERENCES `users`(`id`),"
    "CONSTRAINT `uni_api_keys_digest` UNIQUE (`digest`))";
const char* const kDeliveriesSql =
    "CREATE TABLE `notification_deliveries` (`id` integer PRIMARY KEY AUTOINCREMENT,"
    "`job_history_id` integer NOT NULL,`channel` text NOT NULL,`target` text NOT NULL,"
    "`sent_at` datetime NOT NULL,`status_code` integer,`error` text,`attempt` integer,"
    "CONSTRAINT `fk_notification_deliveries_job_history` FOREIGN KEY (`job_history_id`) "
    "REFERENCES `job_histories`(`id`))";
const char* const kDeliveriesIndexSql =
    "CREATE INDEX `idx_notification_deliveries_run` ON "
    "`notification_deliveries`(`job_history_id`)";
const char* const kWorkersSql =
    "CREATE TABLE `workers` (`id` integer PRIMARY KEY AUTOINCREMENT,`name` text NOT NULL,"
    "`url` text NOT NULL,`user` text,`password_enc` text,`ca_cert` text,`tags` text,"
    "`local_roots` text,`max_runs` integer NOT NULL DEFAULT 2,`created_at` datetime,"
    "`updated_at` datetime,CONSTRAINT `uni_workers_name` UNIQUE (`name`))";

// Holds the id, job and status beside the start time, so a query that needs only these can be
// answered from the index without reading the table.
const char* const kRunStartIndexSql =
    "CREATE INDEX `idx_job_histories_start_job_status` ON "
    "`job_histories`(julianday(`start_time`), `id`, `job_id`, `status`)";
const char* const kRunJobIndexSql =
    "CREATE INDEX `idx_job_histories_job_id` ON `job_histories`(`job_id`)";
const char* const kRunStatusEndIndexSql =
    "CREATE INDEX `idx_job_histories_status_end_time` "
    "ON `job_histories`(`status`, julianday(`end_time`))";

// SQLite's automatic indexes have no text, and COALESCE turns that into the word NULL so it can be
// compared. Ordering by rowid lists the objects in the order they were created.
const char* const kSchemaQuery =
    "SELECT type, name, COALESCE(sql, 'NULL') FROM sqlite_master ORDER BY rowid";

// Reads the raw bytes, which lets a test tell whether a file was touched at all. A file that
// cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

User NewUser(const std::string& email, const std::string& hash) {
  User u;
  u.Email = email;
  u.PasswordHash = hash;
  return u;
}

// Uses EXPECT because the ASSERT macros work only in functions that return void. After a failure
// the result is null, so a caller should check it before use.
std::shared_ptr<DB> MustOpen(const std::string& path) {
  auto db = Initialize(path);
  EXPECT_TRUE(db) << db.error().message;
  return db ? *db : nullptr;
}

TEST(Schema, NewFileHoldsEveryTableAndTheRunIndexes) {
  TempDir dir;
  // The folders nested and dir do not exist yet, so opening the database has to create them.
  const std::string path = dir / "nested/dir/ferrix.db";
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Close());

  RawDb raw(path);
  using Row = std::vector<std::string>;
  // ElementsAre fixes both the order and the number of objects, so a new table, index or trigger
  // has to be listed here too. sqlite_sequence comes right after users because that is the first
  // table with AUTOINCREMENT.
  EXPECT_THAT(
      raw.Rows(kSchemaQuery),
      ElementsAre(
          Row{"table", "users", kUsersSql}, Row{"index", "sqlite_autoindex_users_1", "NULL"},
          Row{"table", "sqlite_sequence", "CREATE TABLE sqlite_sequence(name,seq)"},
          Row{"table", "password_histories", kPasswordHistoriesSql},
          Row{"table", "password_reset_tokens", kResetTokensSql},
          Row{"table", "transfer_configs", kTransferConfigsSql}, Row{"table", "jobs", kJobsSql},
          Row{"table", "job_histories", kJobHistoriesSql},
          Row{"table", "audit_events", kAuditEventsSql},
          Row{"table", "job_run_files", kRunFilesSql}, Row{"table", "api_keys", kApiKeysSql},
          Row{"index", "sqlite_autoindex_api_keys_1", "NULL"},
          Row{"table", "notification_deliveries", kDeliveriesSql},
          Row{"table", "workers", kWorkersSql}, Row{"index", "sqlite_autoindex_workers_1", "NULL"},
          Row{"index", "idx_job_histories_start_job_status", kRunStartIndexSql},
          Row{"index", "idx_job_histories_job_id", kRunJobIndexSql},
          Row{"index", "idx_job_histories_status_end_time", kRunStatusEndIndexSql},
          Row{"index", "idx_audit_events_created_at", kAuditTimeIndexSql},
          Row{"index", "idx_job_run_files_job_history_id", kRunFilesIndexSql},
          Row{"index", "idx_notification_deliveries_run", kDeliveriesIndexSql},
          ElementsAre("table", "job_history_counts", ::testing::_),
          ElementsAre("trigger", "job_history_counts_insert", ::testing::_),
          ElementsAre("trigger", "job_history_counts_delete", ::testing::_),
          ElementsAre("trigger", "job_history_counts_update", ::testing::_)));
  EXPECT_EQ(raw.One("PRAGMA foreign_keys"), "0");
}

// Compares the whole schema listing before and after a second start. A needless rebuild would show
// up as changed order, since a table that is created again gets a new place in the list.
TEST(Schema, SecondStartChangesNothing) {
  TempDir dir;
  const std::string path = dir / "ferrix.db";
  {
    auto db = MustOpen(path);
    User u = NewUser("a@x", "h");
    ASSERT_TRUE(db->CreateUser(u));
    ASSERT_TRUE(db->Close());
  }
  std::vector<std::vector<std::string>> before;
  {
    RawDb raw(path);
    before = raw.Rows(kSchemaQuery);
  }
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  // The user from the first start must still be there.
  EXPECT_EQ(*db->CountUsers(), 1);
  ASSERT_TRUE(db->Close());
  RawDb raw(path);
  EXPECT_EQ(raw.Rows(kSchemaQuery), before);
}

// A file from an older build: transfer_configs without rclone_flags, a users
// table whose theme default and email uniqueness differ and which carries a
// column of its own, and a sequence ahead of the rows.
TEST(Schema, OlderFileIsBroughtInLine) {
  TempDir dir;
  const std::string path = dir / "old.db";
  {
    RawDb raw(path);
    // Three differences each force a rebuild here: `password_hash` may be NULL, `theme` defaults
    // to "dark", and `email` has no unique constraint. The missing columns, such as
    // `token_version`, could have been added in place.
    raw.Exec(
        "CREATE TABLE `users` (`id` integer PRIMARY KEY AUTOINCREMENT,`email` text NOT NULL,"
        "`password_hash` text,`nickname` text DEFAULT 'n',`is_admin` numeric DEFAULT false,"
        "`last_password_change` datetime,`failed_login_attempts` integer DEFAULT 0,"
        "`account_locked` numeric DEFAULT false,`lockout_until` datetime,"
        "`theme` text DEFAULT \"dark\",`created_at` datetime,`updated_at` datetime)");
    // An index on a column the program does not declare, to see that the rebuild creates it again.
    raw.Exec("CREATE INDEX `idx_users_nickname` ON `users`(`nickname`)");
    // The ids have a gap and one hash is NULL, so the copy must keep ids as they are and fill the
    // value that is no longer allowed.
    raw.Exec(
        "INSERT INTO users (id, email, password_hash, nickname, theme, created_at) VALUES "
        "(1, 'a@x', 'h1', 'ann', 'dark', '2024-01-02 03:04:05+01:00'),"
        "(2, 'b@x', NULL, 'bob', 'light', NULL),"
        "(7, 'c@x', 'h3', 'cy', 'dark', NULL)");
    // Puts the counter above the highest id, 7, as if users 8 and 9 had been deleted.
    raw.Exec("UPDATE sqlite_sequence SET seq = 9 WHERE name = 'users'");
    std::string old_configs = kTransferConfigsSql;
    // 20 is the length of "`rclone_flags` text,": 14 characters for the quoted name and 6 for the
    // rest.
    old_configs.replace(old_configs.find("`rclone_flags` text,"), 20, "");
    raw.Exec(old_configs);
    raw.Exec(
        "INSERT INTO transfer_configs (name, source_type, source_path, destination_type, "
        "destination_path, created_by) VALUES ('c1', 'local', '/in', 'local', '/out', 1)");
    std::string old_jobs = kJobsSql;
    // The cut starts at the comma before `time_limit_seconds` and ends before the comma of the
    // first constraint, so the remaining text is still valid SQL.
    const size_t added = old_jobs.find(",`time_limit_seconds`");
    old_jobs.erase(added, old_jobs.find(",CONSTRAINT `fk_jobs_config`") - added);
    raw.Exec(old_jobs);
    raw.Exec(
        "INSERT INTO jobs (name, config_id, schedule, created_by) VALUES ('j', 1, '* * * * *', 1)");
  }
  const std::string pristine = ReadFile(path);

  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  // rclone_flags added, the existing row reads it as empty text.
  auto config = db->GetTransferConfig(1);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->Name, "c1");
  // The added column has no default, so the stored value is NULL.
  EXPECT_EQ(config->RcloneFlags, "");
  // A job stored before time limits existed gets the default one.
  auto job = db->GetJob(1);
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(job->Name, "j");
  // ALTER TABLE ADD gives existing rows the declared default, 21600.
  EXPECT_EQ(job->TimeLimitSeconds, 21600);
  // ... and no alerts until someone asks for them.
  EXPECT_FALSE(job->NotifyOnFailure);
  EXPECT_TRUE(job->NotifyEmails.empty());
  EXPECT_EQ(job->WebhookURL, "");
  // Every user kept, NULL hashes filled for the column that is now NOT NULL.
  auto users = db->ListUsers();
  ASSERT_TRUE(users) << users.error().message;
  ASSERT_EQ(users->size(), 3u);
  EXPECT_EQ((*users)[0].Email, "a@x");
  EXPECT_EQ((*users)[0].Theme, "dark");
  // The +01:00 offset shows that the copy did not convert the stored time.
  EXPECT_EQ(FormatDbTime((*users)[0].CreatedAt), "2024-01-02 03:04:05+01:00");
  // This row's hash was NULL, and the rebuild's COALESCE replaced it with ''.
  EXPECT_EQ((*users)[1].PasswordHash, "");
  EXPECT_EQ((*users)[2].ID, 7u);
  // The counter survives the rebuild: numbers are never handed out twice.
  User next = NewUser("d@x", "h");
  ASSERT_TRUE(db->CreateUser(next));
  // 10 follows the saved counter of 9. Had only the copied rows counted, the id would have been 8.
  EXPECT_EQ(next.ID, 10u);
  // The new default and the unique constraint are in force.
  EXPECT_EQ(next.Theme, "light");
  User dup = NewUser("a@x", "h");
  auto refused = db->CreateUser(dup);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "UNIQUE constraint failed: users.email");
  ASSERT_TRUE(db->Close());

  std::vector<std::vector<std::string>> after;
  {
    RawDb raw(path);
    after = raw.Rows(kSchemaQuery);
    const std::string users_sql = raw.One("SELECT sql FROM sqlite_master WHERE name = 'users'");
    // Replacing 0 characters amounts to an insertion, so the unknown column is expected right
    // before the constraint. TEXT is in capitals because the rebuild writes the type as SQLite
    // reports it, not as the old file spelled it.
    EXPECT_EQ(users_sql, std::string(kUsersSql).replace(std::string(kUsersSql).find(",CONSTRAINT"),
                                                        0, ",`nickname` TEXT DEFAULT 'n'"));
    // The new user shows n because the default of the unknown column survived as well.
    EXPECT_THAT(raw.Rows("SELECT id, nickname FROM users ORDER BY id"),
                ElementsAre(ElementsAre("1", "ann"), ElementsAre("2", "bob"),
                            ElementsAre("7", "cy"), ElementsAre("10", "n")));
    EXPECT_EQ(raw.One("SELECT count(*) FROM sqlite_master WHERE name = 'idx_users_nickname'"), "1");
    // The rebuild's temporary table, users__ferrix_old, must be gone.
    EXPECT_EQ(raw.One("SELECT count(*) FROM sqlite_master WHERE name LIKE '%old%'"), "0");
    // The space after the comma and the place after `updated_at` come from ALTER TABLE ADD. A
    // rebuild would have put the column before `created_by`, so this also shows which way the
    // table was changed.
    EXPECT_THAT(raw.One("SELECT sql FROM sqlite_master WHERE name = 'transfer_configs'"),
                HasSubstr("`updated_at` datetime, `rclone_flags` text,CONSTRAINT"));
    // Other tables still refer to `users` by its name.
    EXPECT_THAT(raw.One("SELECT sql FROM sqlite_master WHERE name = 'jobs'"),
                HasSubstr("REFERENCES `users`(`id`)"));
  }
  // Shows that the migration was written to the file itself.
  EXPECT_NE(ReadFile(path), pristine);

  // Idempotent: a further start leaves the schema as it is.
  auto again = MustOpen(path);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Close());
  RawDb raw(path);
  // Column order in transfer_configs still differs from the declaration, and that alone must not
  // cause another change.
  EXPECT_EQ(raw.Rows(kSchemaQuery), after);
}

// The missing unique constraint forces a rebuild, and copying the second a@x row then breaks the
// new constraint. By that time the old table has been renamed and the new one created, so the
// rollback has to undo both.
TEST(Schema, FailedRebuildLeavesTheTableAsItWas) {
  TempDir dir;
  const std::string path = dir / "dup.db";
  {
    RawDb raw(path);
    // No unique constraint yet, and two rows that would break it.
    raw.Exec(std::string(kUsersSql).replace(std::string(kUsersSql).find(",CONSTRAINT"),
                                            std::string(",CONSTRAINT `uni_users_email` UNIQUE "
                                                        "(`email`)")
                                                .size(),
                                            ""));
    raw.Exec("INSERT INTO users (email, password_hash) VALUES ('a@x', 'h'), ('a@x', 'h')");
  }
  const std::string pristine = ReadFile(path);
  auto db = Initialize(path);
  ASSERT_FALSE(db);
  // The message grows on its way up: SQLite's text, then the table name from the rebuild, then the
  // prefix for the whole migration.
  EXPECT_EQ(db.error().message,
            "failed to migrate database: rebuilding table users: UNIQUE constraint failed: "
            "users.email");
  RawDb raw(path);
  EXPECT_EQ(raw.One("SELECT count(*) FROM users"), "2");
  // No renamed table is left behind, and none of the other tables was created, since the start
  // stops at the first failure.
  EXPECT_EQ(raw.One("SELECT group_concat(name) FROM sqlite_master WHERE type = 'table'"),
            "users,sqlite_sequence");
}

TEST(Schema, PathsThatCannotServe) {
  TempDir dir;
  {
    const std::string not_db = dir / "notes.txt";
    const std::string text(4096, 'x');
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // file is opened as a database.
    std::ofstream(not_db) << text;
    auto db = Initialize(not_db);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "failed to connect to database: file is not a database");
    // A file that is not a database must be refused without changing its bytes.
    EXPECT_EQ(ReadFile(not_db), text);
  }
  {
    // A regular file stands where the path needs a folder, so creating the folder below it fails.
    std::ofstream(dir / "plain") << "x";
    auto db = Initialize(dir / "plain/sub/ferrix.db");
    ASSERT_FALSE(db);
    EXPECT_THAT(db.error().message, HasSubstr("failed to create database directory: mkdir "));
    EXPECT_THAT(db.error().message, HasSubstr(": not a directory"));
  }
  {
    auto db = Initialize(dir / "");
    ASSERT_FALSE(db);
    EXPECT_THAT(db.error().message, HasSubstr("failed to connect to database: "));
  }
}

}  // namespace
}  // namespace ferrix::db
