#include "db/tables.h"

#include <variant>

#include <fmt/format.h>

#include "db/config_fields.h"

namespace ferrix::db {
namespace {

constexpr ForeignKey kUserFk{"users", "user"};
constexpr Default kTimeLimit{kDefaultTimeLimitSeconds};
constexpr Default kRetryDelay{kDefaultRetryDelaySeconds};

}  // namespace

const Table<User>& UsersTable() {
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
               });
  return table;
}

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
  static const Table<T> table("transfer_configs", [] {
    std::vector<Column<T>> columns = {{"id", &T::ID, kPrimaryKey}};
    for (const ConfigField& f : kConfigFields) {
      if (f.secret) continue;
      std::visit(
          [&](auto member) {
            columns.emplace_back(f.key, member, f.not_null ? kNotNull : kPlain, f.def);
          },
          f.member);
    }
    columns.emplace_back("created_by", &T::CreatedBy, kPlain, Default{}, kUserFk);
    columns.emplace_back("created_at", &T::CreatedAt);
    columns.emplace_back("updated_at", &T::UpdatedAt);
    return columns;
  }());
  return table;
}

const Table<Job>& JobsTable() {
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
              });
  return table;
}

const Table<JobHistory>& JobHistoriesTable() {
  using T = JobHistory;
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

const Table<JobRunFile>& JobRunFilesTable() {
  using T = JobRunFile;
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
      });
  return table;
}

// Without these, the history pages, the dashboard and its counts read the whole
// run table on every request. Instants sort by julianday() (texts may carry
// different offsets), so the time indexes are on that expression; each index
// also holds the row id, which breaks ties in the same order as the queries.
const std::vector<IndexDef>& StoreIndexes() {
  static const std::vector<IndexDef> indexes = {
      {"idx_job_histories_start_time", "`job_histories`(julianday(`start_time`))"},
      {"idx_job_histories_job_id", "`job_histories`(`job_id`)"},
      {"idx_job_histories_status_end_time", "`job_histories`(`status`, julianday(`end_time`))"},
      {"idx_job_run_files_job_history_id", "`job_run_files`(`job_history_id`)"},
  };
  return indexes;
}

std::string IndexDef::CreateSql() const {
  return fmt::format("CREATE INDEX IF NOT EXISTS `{}` ON {}", name, on);
}

// SQLite keeps the statement as written, less its IF NOT EXISTS.
std::string IndexDef::StoredSql() const { return fmt::format("CREATE INDEX `{}` ON {}", name, on); }

std::vector<const TableDef*> MigrationOrder() {
  return {&UsersTable().def(),
          &PasswordHistoriesTable().def(),
          &PasswordResetTokensTable().def(),
          &TransferConfigsTable().def(),
          &JobsTable().def(),
          &JobHistoriesTable().def(),
          &JobRunFilesTable().def()};
}

}  // namespace ferrix::db
