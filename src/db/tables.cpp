/*
 * Describes the store's database schema in C++. A table function pairs column names with record
 * members, flags, defaults and foreign keys, and returns a reference to one table built on its
 * first call. MigrationOrder() gathers those definitions so that referenced tables come first. The
 * index lists and the run-count objects add raw SQL beside them, which names tables and columns as
 * plain text the compiler cannot check, so a rename in a table has to be repeated there. IndexDef
 * turns an index entry into both the statement to run and the text SQLite keeps for it.
 */
#include "db/tables.h"

#include <variant>

#include <fmt/format.h>

#include "db/config_fields.h"

namespace ferrix::db {
namespace {

// Shared by the four columns that declare a reference to users; a user id column without it
// carries no constraint.
constexpr ForeignKey kUserFk{"users", "user"};
constexpr Default kTimeLimit{kDefaultTimeLimitSeconds};
constexpr Default kRetryDelay{kDefaultRetryDelaySeconds};

}  // namespace

const Table<User>& UsersTable() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together, and it needs no particular initialization order between source files. Flags combine
  // as bits: email is both required and unique. Columns given neither a flag nor a default, such
  // as lockout_until, may be null.
  static const Table<User> table(
      "users", {
                   {"id", &User::ID, kPrimaryKey},
                   {"email", &User::Email, kNotNull | kUnique},
                   {"password_hash", &User::PasswordHash, kNotNull},
                   {"is_admin", &User::IsAdmin, kPlain, false},
                   {"last_password_change", &User::LastPasswordChange},
                   {"failed_login_attempts", &User::FailedLoginAttempts, kPlain, int64_t{0}},
                   {"account_locked", &User::AccountLocked, kPlain, false},
                   {"lockout_until", &User::LockoutUntil},
                   {"theme", &User::Theme, kPlain, std::string_view("light")},
                   {"token_version", &User::TokenVersion, kNotSaved, int64_t{0}},
                   {"created_at", &User::CreatedAt},
                   {"updated_at", &User::UpdatedAt},
                   {"last_failed_login", &User::LastFailedLogin},
                   {"must_change_password", &User::MustChangePassword, kPlain, false},
               });
  return table;
}

// With no constraint on user_id, the database neither refuses a row for an unknown user nor holds
// back the deletion of a user whose rows remain here.
const Table<PasswordHistory>& PasswordHistoriesTable() {
  // user_id refers to users.id without a declared constraint.
  static const Table<PasswordHistory> table(
      "password_histories", {
                                {"id", &PasswordHistory::ID, kPrimaryKey},
                                {"user_id", &PasswordHistory::UserID, kNotNull},
                                {"password_hash", &PasswordHistory::PasswordHash, kNotNull},
                                {"created_at", &PasswordHistory::CreatedAt},
                            });
  return table;
}

const Table<PasswordResetToken>& PasswordResetTokensTable() {
  using T = PasswordResetToken;
  // Entries are positional: name, member, flags, default, foreign key. The empty braces in user_id
  // fill the default's place so that kUserFk lands in the fifth.
  static const Table<T> table("password_reset_tokens",
                              {
                                  {"id", &T::ID, kPrimaryKey},
                                  {"user_id", &T::UserID, kNotNull, {}, kUserFk},
                                  {"token", &T::Token, kNotNull},
                                  {"expires_at", &T::ExpiresAt, kNotNull},
                                  {"used", &T::Used, kPlain, false},
                                  {"created_at", &T::CreatedAt},
                                  {"updated_at", &T::UpdatedAt},
                              });
  return table;
}

// The columns of the fields a user sets come from the field list; secrets
// have none.
const Table<TransferConfig>& TransferConfigsTable() {
  using T = TransferConfig;
  // The lambda is called on the spot, so the loop runs once, while the static is initialized.
  // Column order is id, then the field list in its own order less the secrets, then the three
  // bookkeeping columns: ten fields with two secrets would give 1 + 8 + 3 = 12 columns.
  static const Table<T> table("transfer_configs", [] {
    std::vector<Column<T>> columns = {{"id", &T::ID, kPrimaryKey}};
    for (const ConfigField& f : kConfigFields) {
      if (f.secret) continue;
      // f.member is a variant of member pointers of different types. The generic lambda is
      // compiled for each alternative, so the column is constructed from the exact pointer type; a
      // new alternative must also be one that Column<T> accepts.
      std::visit(
          [&](auto member) {
            // The field list can only choose between required and plain. A column that needs
            // uniqueness or a foreign key has to be added by hand, as created_by is below.
            columns.emplace_back(f.key, member, f.not_null ? kNotNull : kPlain, f.def);
          },
          f.member);
    }
    // Default{} is spelled out because emplace_back deduces its argument types and cannot deduce
    // one from bare braces, which do work in the brace-initialized tables.
    columns.emplace_back("created_by", &T::CreatedBy, kPlain, Default{}, kUserFk);
    columns.emplace_back("created_at", &T::CreatedAt);
    columns.emplace_back("updated_at", &T::UpdatedAt);
    return columns;
  }());
  return table;
}

const Table<Job>& JobsTable() {
  // The three required numbers at the end of the scheduling settings each have a default. SQLite
  // refuses to add a NOT NULL column to an existing table unless it has a non-null default, so a
  // later required column needs one too if it is to be added that way.
  static const Table<Job> table(
      "jobs", {
                  {"id", &Job::ID, kPrimaryKey},
                  {"name", &Job::Name},
                  {"config_id", &Job::ConfigID, kNotNull, {}, {"transfer_configs", "config"}},
                  {"schedule", &Job::Schedule, kNotNull},
                  {"enabled", &Job::Enabled, kPlain, true},
                  {"last_run", &Job::LastRun},
                  {"next_run", &Job::NextRun},
                  {"created_by", &Job::CreatedBy, kPlain, {}, kUserFk},
                  {"created_at", &Job::CreatedAt},
                  {"updated_at", &Job::UpdatedAt},
                  {"time_limit_seconds", &Job::TimeLimitSeconds, kNotNull, kTimeLimit},
                  {"retries", &Job::Retries, kNotNull, int64_t{0}},
                  {"retry_delay_seconds", &Job::RetryDelaySeconds, kNotNull, kRetryDelay},
                  {"notify_on_failure", &Job::NotifyOnFailure},
                  {"notify_on_success", &Job::NotifyOnSuccess},
                  {"notify_on_no_files", &Job::NotifyOnNoFiles},
                  {"notify_owner", &Job::NotifyOwner},
                  {"notify_emails", &Job::NotifyEmails},
                  {"webhook_url", &Job::WebhookURL},
              });
  return table;
}

const Table<JobHistory>& JobHistoriesTable() {
  using T = JobHistory;
  // StoreIndexes() and the triggers in RunCountObjects() name this table and its job_id, status,
  // start_time and end_time in SQL text. job_id and status must stay required: the counts table
  // declares both NOT NULL, so a null in either would make the insert trigger fail and the run's
  // own insert with it. end_time may be null.
  static const Table<T> table("job_histories",
                              {
                                  {"id", &T::ID, kPrimaryKey},
                                  {"job_id", &T::JobID, kNotNull, {}, {"jobs", "job"}},
                                  {"start_time", &T::StartTime, kNotNull},
                                  {"end_time", &T::EndTime},
                                  {"status", &T::Status, kNotNull},
                                  {"bytes_transferred", &T::BytesTransferred},
                                  {"files_transferred", &T::FilesTransferred},
                                  {"error_message", &T::ErrorMessage},
                              });
  return table;
}

const Table<AuditEvent>& AuditEventsTable() {
  using T = AuditEvent;
  // user_id declares no foreign key, so an event can outlive its user; the email is held in the
  // row itself. created_at is required here, unlike in the other tables that have it.
  static const Table<T> table("audit_events", {
                                                  {"id", &T::ID, kPrimaryKey},
                                                  {"created_at", &T::CreatedAt, kNotNull},
                                                  {"user_id", &T::UserID},
                                                  {"email", &T::Email},
                                                  {"client_ip", &T::ClientIP},
                                                  {"action", &T::Action, kNotNull},
                                                  {"object_kind", &T::ObjectKind},
                                                  {"object_id", &T::ObjectID},
                                                  {"details", &T::Details},
                                              });
  return table;
}

const Table<JobRunFile>& JobRunFilesTable() {
  using T = JobRunFile;
  // A row inserted by SQL that omits attempts counts as one attempt, not zero, while position
  // starts from 0.
  static const Table<T> table(
      "job_run_files",
      {
          {"id", &T::ID, kPrimaryKey},
          {"job_history_id", &T::JobHistoryID, kNotNull, {}, {"job_histories", "job_history"}},
          {"source_name", &T::SourceName, kNotNull},
          {"output_name", &T::OutputName},
          {"size", &T::Size},
          {"bytes_transferred", &T::BytesTransferred},
          {"status", &T::Status, kNotNull},
          {"error", &T::Error},
          {"archived", &T::Archived, kPlain, false},
          {"archive_error", &T::ArchiveError},
          {"attempts", &T::Attempts, kNotNull, int64_t{1}},
          {"started_at", &T::StartedAt},
          {"ended_at", &T::EndedAt},
          {"position", &T::Position, kPlain, int64_t{0}},
      });
  return table;
}

const Table<ApiKey>& ApiKeysTable() {
  using T = ApiKey;
  // Two keys can share a prefix but not a digest. A null expires_at is allowed.
  static const Table<T> table("api_keys", {
                                              {"id", &T::ID, kPrimaryKey},
                                              {"user_id", &T::UserID, kNotNull, {}, kUserFk},
                                              {"name", &T::Name, kNotNull},
                                              {"prefix", &T::Prefix, kNotNull},
                                              {"digest", &T::Digest, kNotNull | kUnique},
                                              {"admin_key", &T::AdminKey, kPlain, false},
                                              {"expires_at", &T::ExpiresAt},
                                              {"last_used_at", &T::LastUsedAt},
                                              {"created_at", &T::CreatedAt},
                                              {"updated_at", &T::UpdatedAt},
                                          });
  return table;
}

const Table<NotificationDelivery>& NotificationDeliveriesTable() {
  using T = NotificationDelivery;
  // Nothing here is unique beyond the id, so one run can have several rows for the same channel
  // and target. Unlike attempts in job_run_files, attempt has no default and may be null.
  static const Table<T> table(
      "notification_deliveries",
      {
          {"id", &T::ID, kPrimaryKey},
          {"job_history_id", &T::JobHistoryID, kNotNull, {}, {"job_histories", "job_history"}},
          {"channel", &T::Channel, kNotNull},
          {"target", &T::Target, kNotNull},
          {"sent_at", &T::SentAt, kNotNull},
          {"status_code", &T::StatusCode},
          {"error", &T::Error},
          {"attempt", &T::Attempt},
      });
  return table;
}

const Table<Worker>& WorkersTable() {
  using T = Worker;
  // The column password_enc maps to the member PasswordSealed, so SQL and C++ use different names
  // for it. max_runs falls back to 2 when an insert leaves it out.
  static const Table<T> table("workers", {
                                             {"id", &T::ID, kPrimaryKey},
                                             {"name", &T::Name, kNotNull | kUnique},
                                             {"url", &T::URL, kNotNull},
                                             {"user", &T::User},
                                             {"password_enc", &T::PasswordSealed},
                                             {"ca_cert", &T::CACert},
                                             {"tags", &T::Tags},
                                             {"local_roots", &T::LocalRoots},
                                             {"max_runs", &T::MaxRuns, kNotNull, int64_t{2}},
                                             {"created_at", &T::CreatedAt},
                                             {"updated_at", &T::UpdatedAt},
                                         });
  return table;
}

// Without these, the history pages, the dashboard and its counts read the whole
// run table on every request. Instants sort by julianday() (texts may carry
// different offsets), so the time indexes are on that expression. The start
// index holds the row id next (the queries' tie-break, so the order is the
// index's own) and the job and status, so a page is found in the index alone.
const std::vector<IndexDef>& StoreIndexes() {
  // As text, 11:00+00:00 sorts before 12:00+02:00, yet the second is 10:00 UTC and comes first by
  // julianday(). SQLite uses an index on an expression only when the query contains that same
  // expression, so a query ordering by the bare column gets no help from these.
  static const std::vector<IndexDef> indexes = {
      {"idx_job_histories_start_job_status",
       "`job_histories`(julianday(`start_time`), `id`, `job_id`, `status`)"},
      {"idx_job_histories_job_id", "`job_histories`(`job_id`)"},
      {"idx_job_histories_status_end_time", "`job_histories`(`status`, julianday(`end_time`))"},
      // The audit page pages by time and the daily pruning cuts by it.
      {"idx_audit_events_created_at", "`audit_events`(julianday(`created_at`))"},
      {"idx_job_run_files_job_history_id", "`job_run_files`(`job_history_id`)"},
      {"idx_notification_deliveries_run", "`notification_deliveries`(`job_history_id`)"},
  };
  return indexes;
}

// Indexes earlier versions made: accepted in an older file, dropped on start.
const std::vector<IndexDef>& RetiredIndexes() {
  // The current start index leads with the same expression, so it serves the lookups this one did.
  // The text must stay as it was created, since StoredSql() is built from it.
  static const std::vector<IndexDef> indexes = {
      {"idx_job_histories_start_time", "`job_histories`(julianday(`start_time`))"},
  };
  return indexes;
}

// How many runs each job has in each status, kept by triggers so that every
// writer (this server, the sqlite3 shell, an older version) keeps it right.
// Counting a history then reads a row per job instead of one per run.
const std::vector<DerivedDef>& RunCountObjects() {
  // A run of job 7 inserted as "a" makes the row (7, a, 1); changing it to "b" leaves (7, a, 0)
  // and (7, b, 1), and deleting it leaves (7, b, 0). Rows at zero stay, so readers must expect
  // them. The upserts depend on the (job_id, status) primary key. IS NOT compares nulls as well,
  // and its WHEN clause skips updates that change neither value. The triggers need job_histories
  // to exist first and count only changes made after their creation, not runs already present.
  static const std::vector<DerivedDef> objects = {
      {"table", kRunCountsTable,
       "CREATE TABLE `job_history_counts` (`job_id` integer NOT NULL, `status` text NOT NULL, "
       "`runs` integer NOT NULL, PRIMARY KEY (`job_id`, `status`)) WITHOUT ROWID"},
      {"trigger", "job_history_counts_insert",
       "CREATE TRIGGER `job_history_counts_insert` AFTER INSERT ON `job_histories` BEGIN "
       "INSERT INTO `job_history_counts` (`job_id`, `status`, `runs`) "
       "VALUES (NEW.`job_id`, NEW.`status`, 1) "
       "ON CONFLICT (`job_id`, `status`) DO UPDATE SET `runs` = `runs` + 1; END"},
      {"trigger", "job_history_counts_delete",
       "CREATE TRIGGER `job_history_counts_delete` AFTER DELETE ON `job_histories` BEGIN "
       "UPDATE `job_history_counts` SET `runs` = `runs` - 1 "
       "WHERE `job_id` = OLD.`job_id` AND `status` = OLD.`status`; END"},
      {"trigger", "job_history_counts_update",
       "CREATE TRIGGER `job_history_counts_update` AFTER UPDATE OF `job_id`, `status` "
       "ON `job_histories` WHEN OLD.`job_id` IS NOT NEW.`job_id` OR OLD.`status` IS NOT "
       "NEW.`status` BEGIN "
       "UPDATE `job_history_counts` SET `runs` = `runs` - 1 "
       "WHERE `job_id` = OLD.`job_id` AND `status` = OLD.`status`; "
       "INSERT INTO `job_history_counts` (`job_id`, `status`, `runs`) "
       "VALUES (NEW.`job_id`, NEW.`status`, 1) "
       "ON CONFLICT (`job_id`, `status`) DO UPDATE SET `runs` = `runs` + 1; END"},
  };
  return objects;
}

// IF NOT EXISTS looks at the name alone: an index of that name with another definition is left as
// it is, without an error. The clause in on goes in unquoted because it holds a whole table and
// column list.
std::string IndexDef::CreateSql() const {
  return fmt::format("CREATE INDEX IF NOT EXISTS `{}` ON {}", name, on);
}

// SQLite keeps the statement as written, less its IF NOT EXISTS.
std::string IndexDef::StoredSql() const { return fmt::format("CREATE INDEX `{}` ON {}", name, on); }

// The longest chain is users, transfer_configs, jobs, job_histories, and then job_run_files or
// notification_deliveries. audit_events and workers declare no references, so their places are
// free. A new table has to be entered here by hand, after those it refers to. The call also builds
// whichever tables have not been used yet.
std::vector<const TableDef*> MigrationOrder() {
  return {&UsersTable().def(),
          &PasswordHistoriesTable().def(),
          &PasswordResetTokensTable().def(),
          &TransferConfigsTable().def(),
          &JobsTable().def(),
          &JobHistoriesTable().def(),
          &AuditEventsTable().def(),
          &JobRunFilesTable().def(),
          &ApiKeysTable().def(),
          &NotificationDeliveriesTable().def(),
          &WorkersTable().def()};
}

}  // namespace ferrix::db
