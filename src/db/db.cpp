/*
 * Stores and reads the application's records in SQLite. Most DB methods acquire a connection, then
 * hand a record to its table's mapping or run one of the SQL texts kept below as constants. A page
 * of runs takes a longer path: a filter becomes a condition with its values, the matching runs are
 * counted, the page is selected by that count, and the jobs are attached last. Many run counts
 * come from a side table of runs per job and status, which start-up rebuilds when its definition
 * differs. Initialize prepares the file, tables, indexes and counts before it hands out a DB.
 */
#include "db/db.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strings.h"
#include "db/schema.h"
#include "db/sqlite.h"
#include "db/tables.h"
#include "db/time_text.h"

namespace ferrix::db {
namespace {

// Read-only connections beside the one writer.
constexpr size_t kMaxReaders = 16;

// Conditions and orderings appended to a table's SELECT list.
constexpr std::string_view kUserByEmail = "WHERE `users`.`email` = ? ORDER BY `users`.`id` LIMIT 1";
constexpr std::string_view kUserById = "WHERE `users`.`id` = ? LIMIT 1";
constexpr std::string_view kUsersInOrder = "ORDER BY `users`.`id`";
// Ids break ties between equal instants, so the order stays fixed when two entries share a time.
// kHistoryOldest is the exact reverse.
constexpr std::string_view kHistoryNewest =
    "WHERE `password_histories`.`user_id` = ? "
    "ORDER BY julianday(`password_histories`.`created_at`) DESC, `password_histories`.`id` DESC "
    "LIMIT ?";
constexpr std::string_view kHistoryOldest =
    "WHERE `password_histories`.`user_id` = ? "
    "ORDER BY julianday(`password_histories`.`created_at`) ASC, `password_histories`.`id` ASC "
    "LIMIT ?";
// Expiry is not part of this condition: GetPasswordResetToken checks it on the rows returned,
// which is why there is no LIMIT here.
constexpr std::string_view kUnusedResetTokens =
    "WHERE `password_reset_tokens`.`token` = ? AND `password_reset_tokens`.`used` = ? "
    "ORDER BY `password_reset_tokens`.`id`";
constexpr std::string_view kConfigById = "WHERE `transfer_configs`.`id` = ? LIMIT 1";
constexpr std::string_view kConfigsInOrder = "ORDER BY `transfer_configs`.`id`";
constexpr std::string_view kConfigsByOwner =
    "WHERE `transfer_configs`.`created_by` = ? ORDER BY `transfer_configs`.`id`";
constexpr std::string_view kJobById = "WHERE `jobs`.`id` = ? LIMIT 1";
constexpr std::string_view kJobsInOrder = "ORDER BY `jobs`.`id`";
// The column names carry their table because ListJobNamesByOwner appends this same text to a join
// with `transfer_configs`, where a bare `id` or `created_by` would be ambiguous.
constexpr std::string_view kJobsByOwner = "WHERE `jobs`.`created_by` = ? ORDER BY `jobs`.`id`";
constexpr std::string_view kEnabledJobs = "WHERE `jobs`.`enabled` = ? ORDER BY `jobs`.`id`";
constexpr std::string_view kEnabledJobsOfOwner =
    "WHERE `jobs`.`enabled` = ? AND `jobs`.`created_by` = ? ORDER BY `jobs`.`id`";
constexpr std::string_view kRunById = "WHERE `job_histories`.`id` = ? LIMIT 1";
// Latest start first; julianday() compares instants whatever offset a text carries.
constexpr std::string_view kRunsNewest =
    "ORDER BY julianday(`job_histories`.`start_time`) DESC, `job_histories`.`id` DESC";

// The runs whose job or configuration name or status matches a pattern, of
// one account's jobs ({} holds the owner's condition) or of every job (runs
// whose job is gone belong to no one).
constexpr std::string_view kHistorySearch =
    "(`job_id` IN (SELECT `jobs`.`id` FROM `jobs` LEFT JOIN `transfer_configs` "
    "ON `transfer_configs`.`id` = `jobs`.`config_id` "
    "WHERE {}(`jobs`.`name` LIKE ? OR `transfer_configs`.`name` LIKE ?)) OR `status` LIKE ?)";
// Every run of a job that still exists (an administrator's view).
constexpr std::string_view kRunsOfAnyJob = "`job_id` IN (SELECT `id` FROM `jobs`)";
// A run that matched no file: completed without moving one.
constexpr std::string_view kNoFilesRun =
    "(`job_histories`.`status` = 'completed' AND `job_histories`.`files_transferred` = 0)";
// The same rows counted from the kept counts, one row per job and status; the
// configurations are read only for a search.
constexpr std::string_view kCountHistory =
    "SELECT COALESCE(SUM(`c`.`runs`), 0) FROM `job_history_counts` AS `c` "
    "JOIN `jobs` ON `jobs`.`id` = `c`.`job_id`{} WHERE 1{}";
// Starts with a space because it is inserted directly after the join on `jobs`. The LEFT JOIN
// keeps a job whose configuration is gone, so it can still match by its own name or by status.
constexpr std::string_view kCountHistoryConfigs =
    " LEFT JOIN `transfer_configs` ON `transfer_configs`.`id` = `jobs`.`config_id`";
// The three marks take the same pattern three times, in the order job name, configuration name,
// status. The parentheses keep the ORs from escaping the AND conditions around them.
constexpr std::string_view kCountHistorySearch =
    " AND (`jobs`.`name` LIKE ? OR `transfer_configs`.`name` LIKE ? OR `c`.`status` LIKE ?)";
// A page walks the start index in order (from the newest, or from the
// oldest for pages past the middle) and reads only it; when the matching
// runs are few against all runs it collects them by job and sorts instead.
constexpr std::string_view kByStartIndex = "INDEXED BY `idx_job_histories_start_job_status`";
// INDEXED BY is a demand, not a hint: SQLite refuses to prepare the statement when the named index
// is missing or unusable. Renaming or retiring either index therefore has to be matched here.
constexpr std::string_view kByJobIndex = "INDEXED BY `idx_job_histories_job_id`";
// The mirror image of kRunsNewest, ids included. PageOfRuns relies on this: the row at position n
// from one end must be the row at position total - 1 - n from the other.
constexpr std::string_view kRunsOldest =
    "ORDER BY julianday(`job_histories`.`start_time`) ASC, `job_histories`.`id` ASC";

constexpr std::string_view kCountUsers = "SELECT count(*) FROM `users`";
constexpr std::string_view kCountConfigs = "SELECT count(*) FROM `transfer_configs`";
constexpr std::string_view kCountJobs = "SELECT count(*) FROM `jobs`";
constexpr std::string_view kCountEnabledJobs = "SELECT count(*) FROM `jobs` WHERE `enabled` = ?";
constexpr std::string_view kCountJobsUsingConfig =
    "SELECT count(*) FROM `jobs` WHERE `config_id` = ?";
constexpr std::string_view kCountPasswordHistory =
    "SELECT count(*) FROM `password_histories` WHERE `user_id` = ?";
// Sums the kept counts instead of scanning the runs. SUM over no rows is NULL, hence the COALESCE
// to 0. It has no WHERE of its own, so callers append a complete one.
constexpr std::string_view kCountRuns = "SELECT COALESCE(SUM(`runs`), 0) FROM `job_history_counts`";
// Ends inside a WHERE clause, so an owner's condition is joined to it with AND. A run counts as
// active only while it has the status and no end time.
constexpr std::string_view kCountActiveRuns =
    "SELECT count(*) FROM `job_histories` "
    "WHERE `job_histories`.`status` = 'running' AND `job_histories`.`end_time` IS NULL";
// A half-open interval: a run ending exactly at the second instant belongs to the next interval,
// so adjacent intervals never count it twice. A run with no end time compares as NULL and is left
// out.
constexpr std::string_view kCountRunsEndedBetween =
    "SELECT count(*) FROM `job_histories` WHERE `status` = ? "
    "AND julianday(`end_time`) >= julianday(?) AND julianday(`end_time`) < julianday(?)";

constexpr std::string_view kDeleteUser = "DELETE FROM `users` WHERE `id` = ?";
// COALESCE makes a NULL version count as 0, so the first bump gives 1; without it NULL + 1 would
// stay NULL. RETURNING hands back the new value from the same statement, leaving no gap for
// another bump between write and read.
constexpr std::string_view kBumpTokenVersion =
    "UPDATE `users` SET `token_version` = COALESCE(`token_version`, 0) + 1, `updated_at` = ? "
    "WHERE `id` = ? RETURNING `token_version`";
// The inner COALESCE covers a user with no version, the outer one a table with no users, where MAX
// gives NULL.
constexpr std::string_view kMaxTokenVersion =
    "SELECT COALESCE(MAX(COALESCE(`token_version`, 0)), 0) FROM `users`";
// With two arguments MAX is SQLite's scalar function and works row by row. Each user ends above
// both the old version and the floor: with a floor of 7, version 3 becomes 8 and version 9 becomes
// 10.
constexpr std::string_view kEndAllTokens =
    "UPDATE `users` SET `token_version` = MAX(COALESCE(`token_version`, 0), ?) + 1";
constexpr std::string_view kJobIdsOfOwner =
    "SELECT `id` FROM `jobs` WHERE `created_by` = ? ORDER BY `id`";
// Clears `next_run` together with `enabled`, so a disabled job does not keep showing a planned
// start. `created_by` is left unchanged.
constexpr std::string_view kDisableJobsOfOwner =
    "UPDATE `jobs` SET `enabled` = 0, `next_run` = NULL, `updated_at` = ? WHERE `created_by` = ?";
// Changes the owner only; `enabled` and `next_run` stay, so a job that was enabled remains so
// under its new owner.
constexpr std::string_view kHandOverJobs =
    "UPDATE `jobs` SET `created_by` = ?, `updated_at` = ? WHERE `created_by` = ?";
constexpr std::string_view kHandOverConfigs =
    "UPDATE `transfer_configs` SET `created_by` = ?, `updated_at` = ? WHERE `created_by` = ?";
constexpr std::string_view kDeleteHistoryOfUser =
    "DELETE FROM `password_histories` WHERE `user_id` = ?";
constexpr std::string_view kDeleteResetTokensOfUser =
    "DELETE FROM `password_reset_tokens` WHERE `user_id` = ?";
constexpr std::string_view kDeleteApiKeysOfUser = "DELETE FROM `api_keys` WHERE `user_id` = ?";
constexpr std::string_view kApiKeyById = "WHERE `api_keys`.`id` = ? LIMIT 1";
constexpr std::string_view kApiKeyByDigest = "WHERE `api_keys`.`digest` = ? LIMIT 1";
constexpr std::string_view kApiKeysInOrder = "ORDER BY `api_keys`.`id`";
constexpr std::string_view kApiKeysOfUser =
    "WHERE `api_keys`.`user_id` = ? ORDER BY `api_keys`.`id`";
constexpr std::string_view kDeleteApiKey = "DELETE FROM `api_keys` WHERE `id` = ?";
// Runs of the jobs one account created (the dashboard of a non-administrator).
constexpr std::string_view kRunsOfOwner =
    "`job_id` IN (SELECT `id` FROM `jobs` WHERE `jobs`.`created_by` = ?)";
constexpr std::string_view kDeletePasswordHistory =
    "DELETE FROM `password_histories` WHERE `id` = ?";
constexpr std::string_view kDeleteConfig = "DELETE FROM `transfer_configs` WHERE `id` = ?";
constexpr std::string_view kDeleteJob = "DELETE FROM `jobs` WHERE `id` = ?";
constexpr std::string_view kClearRuns = "DELETE FROM job_histories";
constexpr std::string_view kClearRunFiles = "DELETE FROM job_run_files";
// `position` gives the order and `id` settles equal positions, without which rows could repeat or
// go missing between two pages.
constexpr std::string_view kRunFilesInOrder =
    "WHERE `job_run_files`.`job_history_id` = ? ORDER BY `job_run_files`.`position`, "
    "`job_run_files`.`id` LIMIT ? OFFSET ?";
// A comparison yields 1 or 0 in SQLite, so each SUM counts the rows with that status. The total
// also includes rows with other statuses, so it can exceed the sum of the three. COALESCE turns
// the NULL of an empty run into 0.
constexpr std::string_view kCountRunFiles =
    "SELECT count(*), COALESCE(SUM(`status` = 'moved'), 0), COALESCE(SUM(`status` = 'failed'), 0), "
    "COALESCE(SUM(`status` = 'skipped'), 0) FROM `job_run_files` WHERE `job_history_id` = ?";
constexpr std::string_view kClearDeliveries = "DELETE FROM notification_deliveries";
constexpr std::string_view kDeliveriesOfRun =
    "WHERE `notification_deliveries`.`job_history_id` = ? ORDER BY `notification_deliveries`.`id`";
constexpr std::string_view kVacuum = "VACUUM";

// The right-hand sides of an UPDATE all see the old row, so the limit is tested against the old
// count plus one. With a limit of 5 and 4 failures stored, 4 + 1 >= 5 stores 5 and sets the lock
// in the same statement. Below the limit ELSE keeps the lock as it was, so this statement never
// unlocks an account. RETURNING gives the new count.
constexpr std::string_view kRecordFailedLogin =
    "UPDATE `users` SET "
    "`failed_login_attempts` = COALESCE(`failed_login_attempts`, 0) + 1, "
    "`account_locked` = CASE WHEN COALESCE(`failed_login_attempts`, 0) + 1 >= ? "
    "THEN 1 ELSE `account_locked` END, "
    "`lockout_until` = NULL, `last_failed_login` = ?, `updated_at` = ? "
    "WHERE `id` = ? RETURNING `failed_login_attempts`";
// Tokens already used are skipped, so their `updated_at` is not moved.
constexpr std::string_view kInvalidateResetTokens =
    "UPDATE `password_reset_tokens` SET `used` = 1, `updated_at` = ? "
    "WHERE `user_id` = ? AND `used` = 0";
constexpr std::string_view kClearFailedLogins =
    "UPDATE `users` SET `failed_login_attempts` = 0, `account_locked` = 0, "
    "`lockout_until` = NULL, `last_failed_login` = NULL, `updated_at` = ? WHERE `id` = ?";
// Uses the same condition as kCountActiveRuns: a run that already has an end time is left alone
// even if its status still says running.
constexpr std::string_view kFailRunningRuns =
    "UPDATE `job_histories` SET `status` = 'failed', `end_time` = ?, `error_message` = ? "
    "WHERE `status` = 'running' AND `end_time` IS NULL";

// Opening a file does not yet make SQLite read it; counting the schema's entries does, so
// Initialize finds out here whether the file is a database.
constexpr std::string_view kProbe = "SELECT count(*) FROM sqlite_master";
constexpr std::string_view kPing = "SELECT 1 FROM sqlite_master LIMIT 1";
// Begins with a space because ListAuditEvents appends it directly to the filter's text, which may
// be empty.
constexpr std::string_view kAuditNewest =
    " ORDER BY julianday(`audit_events`.`created_at`) DESC, `audit_events`.`id` DESC"
    " LIMIT ? OFFSET ?";
// Strictly before the given instant; an event at exactly that instant stays.
constexpr std::string_view kPruneAudit =
    "DELETE FROM `audit_events` WHERE julianday(`created_at`) < julianday(?)";

// SQLite integers are signed 64-bit. The cast back to uint64_t when a row is read restores the
// same id.
SqlValue Id(uint64_t id) { return static_cast<int64_t>(id); }

// " AND <runs of owner>" (or with another joining word) when owner is set,
// its id appended to args.
std::string OwnerClause(std::string_view join, const Owner& owner, std::vector<SqlValue>& args) {
  // Without an owner both the text and args stay untouched, so the caller's statement and its
  // values still match.
  if (!owner) return {};
  // The id goes to the end of args, so the returned clause has to follow every mark whose value is
  // already there.
  args.push_back(Id(*owner));
  return fmt::format(" {} {}", join, kRunsOfOwner);
}

// Runs a statement that yields one number and returns its first column. No row at all counts as 0,
// which kPing relies on when the schema is empty; a failure to prepare or step is an error, not a
// 0.
base::Result<int64_t> Count(Connection& conn, std::string_view sql,
                            const std::vector<SqlValue>& args = {}) {
  auto st = Statement::Prepare(conn, sql);
  if (!st) return std::unexpected(st.error());
  st->BindAll(args);
  auto row = st->Step();
  if (!row) return std::unexpected(row.error());
  return *row ? st->Int(0) : 0;
}

// For statements whose rows don't matter. A write that matches nothing is still a success here:
// deleting an unknown id, for example, reports no error.
base::Status Exec(Connection& conn, std::string_view sql, const std::vector<SqlValue>& args) {
  auto st = Statement::Prepare(conn, sql);
  if (!st) return std::unexpected(st.error());
  st->BindAll(args);
  return st->Run();
}

// Attaches related rows to n items with one query instead of one per item. get_id(i) names the row
// item i refers to, and put(i, row) stores it there. An item whose row no longer exists is not
// passed to put and keeps what it had, which is not an error.
template <class R, class GetId, class Put>
base::Status PreloadInto(Connection& conn, const Table<R>& table, size_t n, GetId get_id, Put put) {
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < n; ++i) {
    // An id of 0 means the item refers to nothing.
    const uint64_t id = get_id(i);
    if (id != 0) ids.push_back(id);
  }
  // Sorting first is what lets unique find duplicates, as it drops only neighbours. The ids 7, 3,
  // 7, 0 end up as a query for 3 and 7.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return {};
  auto rows = table.ByIds(conn, ids);
  if (!rows) return std::unexpected(rows.error());
  // Holds pointers into rows, so rows must stay alive and unchanged until the last put.
  std::map<uint64_t, const R*> by_id;
  for (const auto& r : *rows) by_id[table.Id(r)] = &r;
  for (size_t i = 0; i < n; ++i) {
    auto it = by_id.find(get_id(i));
    if (it != by_id.end()) put(i, *it->second);
  }
  return {};
}

// Two jobs sharing a configuration each get their own copy of it, so changing one does not affect
// the other.
base::Status LoadConfigs(Connection& conn, std::vector<Job>& jobs) {
  return PreloadInto(
      conn, TransferConfigsTable(), jobs.size(), [&](size_t i) { return jobs[i].ConfigID; },
      [&](size_t i, const TransferConfig& c) { jobs[i].Config = c; });
}

// Loads in two passes: the runs' jobs first, then, if asked, the configurations those jobs name.
// The second pass needs the ConfigID that the first one brought in.
base::Status LoadJobs(Connection& conn, std::vector<JobHistory>& runs, bool with_config) {
  auto st = PreloadInto(
      conn, JobsTable(), runs.size(), [&](size_t i) { return runs[i].JobID; },
      [&](size_t i, const Job& j) { runs[i].Job = j; });
  if (!st || !with_config) return st;
  // LoadConfigs works on a vector of jobs, so the jobs are moved out of their runs for the call.
  // The vector keeps one entry per run, in the same order, which lets index i lead back to run i.
  std::vector<Job> jobs;
  jobs.reserve(runs.size());
  for (auto& r : runs) jobs.push_back(std::move(r.Job));
  st = LoadConfigs(conn, jobs);
  // Moves the jobs back before the result is looked at, so the runs get their jobs back even if
  // loading the configurations failed.
  for (size_t i = 0; i < runs.size(); ++i) runs[i].Job = std::move(jobs[i]);
  return st;
}

// A job's names as lists show them; the configuration may be gone.
constexpr std::string_view kJobNames =
    "SELECT `jobs`.`id`, `jobs`.`name`, `transfer_configs`.`name` FROM `jobs` "
    "LEFT JOIN `transfer_configs` ON `transfer_configs`.`id` = `jobs`.`config_id` ";

// where is appended to kJobNames and may also hold an ORDER BY; args supplies its marks in order.
// The columns are read by position, so 0, 1 and 2 must keep matching the select list of kJobNames.
base::Result<std::vector<JobName>> SelectJobNames(Connection& conn, std::string_view where,
                                                  const std::vector<SqlValue>& args) {
  auto st = Statement::Prepare(conn, fmt::format("{}{}", kJobNames, where));
  if (!st) return std::unexpected(st.error());
  st->BindAll(args);
  std::vector<JobName> jobs;
  while (true) {
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return jobs;
    jobs.push_back({static_cast<uint64_t>(st->Int(0)), st->Text(1), st->Text(2)});
  }
}

// Preload::kNames: each run's job with its names only (a copy of the whole
// job and configuration per run cost more than the rest of a page).
base::Status LoadJobNames(Connection& conn, std::vector<JobHistory>& runs) {
  // Runs of one job share a single lookup: a page of 50 runs of the same job asks for one id. Runs
  // without a job ask for none.
  std::vector<uint64_t> ids;
  for (const auto& run : runs) {
    if (run.JobID != 0) ids.push_back(run.JobID);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return {};
  // Builds one mark per distinct id, so three ids give `IN (?,?,?)`. The ids themselves are bound
  // as values and never written into the text.
  std::vector<std::string_view> marks(ids.size(), "?");
  std::vector<SqlValue> args;
  args.reserve(ids.size());
  for (uint64_t id : ids) args.push_back(Id(id));
  auto jobs =
      SelectJobNames(conn, fmt::format("WHERE `jobs`.`id` IN ({})", fmt::join(marks, ",")), args);
  if (!jobs) return std::unexpected(jobs.error());
  for (auto& run : runs) {
    for (const JobName& job : *jobs) {
      if (job.ID != run.JobID) continue;
      // Only these three fields are filled; the rest of run.Job keeps its defaults. Code that
      // needs more of the job has to ask for another preload.
      run.Job.ID = job.ID;
      run.Job.Name = job.Name;
      run.Job.Config.Name = job.ConfigName;
    }
  }
  return {};
}

// A preload that is neither kNone nor kNames loads the whole job, and only kJobConfig adds the
// configuration.
base::Status LoadRelations(Connection& conn, std::vector<JobHistory>& runs, Preload preload) {
  if (preload == Preload::kNone) return {};
  if (preload == Preload::kNames) return LoadJobNames(conn, runs);
  return LoadJobs(conn, runs, preload == Preload::kJobConfig);
}

// The run table's select list with the error text cut in SQL to one character
// more than kept, which tells CutErrors whether it was longer.
std::string RunSelectList(int64_t error_chars) {
  // Takes the columns from the table's own definition and in its order, so a new column appears
  // here without a change and the row can be read like a full select.
  const auto& table = JobHistoriesTable();
  std::vector<std::string> columns;
  for (const auto& c : table.columns()) {
    std::string column = fmt::format("`{}`.`{}`", table.name(), c.name);
    if (c.name == "error_message") {
      // With error_chars at 200 this reads up to 201 characters. A text of 200 comes back whole
      // and is left alone, while one of 201 or more shows by its extra character that something
      // was cut.
      column = fmt::format("substr({}, 1, {})", column, error_chars + 1);
    }
    columns.push_back(std::move(column));
  }
  return fmt::format("{}", fmt::join(columns, ","));
}

void CutErrors(std::vector<JobHistory>& runs, int64_t error_chars) {
  for (auto& run : runs) {
    run.ErrorMessage = base::CutText(std::move(run.ErrorMessage), static_cast<size_t>(error_chars));
  }
}

// The condition of the paged history on the run table, its values in args.
std::string HistoryCondition(const HistoryFilter& f, std::vector<SqlValue>& args) {
  // Each filter that is set adds one term, and the terms are joined with AND. Each value must be
  // pushed in the order its mark appears in the text. The list is never empty, because the owner
  // term is always there, so the caller can put WHERE in front without a check.
  std::vector<std::string> all;
  if (f.all_owners) {
    all.emplace_back(kRunsOfAnyJob);
  } else {
    all.emplace_back(kRunsOfOwner);
    args.push_back(Id(f.owner_id));
  }
  if (!f.search.empty()) {
    const std::string pattern = "%" + f.search + "%";
    all.push_back(fmt::format(kHistorySearch, f.all_owners ? "" : "`jobs`.`created_by` = ? AND "));
    // For one owner the search holds a `created_by` mark ahead of the three LIKE marks, so the id
    // is pushed a second time, before the patterns. The first copy belongs to the owner term
    // above.
    if (!f.all_owners) args.push_back(Id(f.owner_id));
    args.insert(args.end(), 3, pattern);
  }
  if (f.job_id != 0) {
    all.emplace_back("`job_id` = ?");
    args.push_back(Id(f.job_id));
  }
  if (!f.statuses.empty()) {
    std::vector<std::string> any;
    for (const std::string& status : f.statuses) {
      // "Completed" and "no files" split the stored status `completed` into two filters that don't
      // overlap: a completed run with 0 files matches the second, one with 3 files the first.
      // Choosing both gives all of these runs.
      if (status == kNoFilesFilter) {
        any.emplace_back(kNoFilesRun);
      } else if (status == kStatusCompleted) {
        any.push_back(fmt::format("(`status` = 'completed' AND NOT {})", kNoFilesRun));
      } else {
        any.emplace_back("`status` = ?");
        args.emplace_back(status);
      }
    }
    // The parentheses are needed because AND binds tighter than OR; without them a second status
    // would match runs outside the owner, job and time terms.
    all.push_back(fmt::format("({})", fmt::join(any, " OR ")));
  }
  if (f.from) {
    all.emplace_back("julianday(`start_time`) >= julianday(?)");
    args.emplace_back(FormatDbTime(*f.from));
  }
  // The end is exclusive, so a day is given as its midnight and the next one.
  if (f.until) {
    all.emplace_back("julianday(`start_time`) < julianday(?)");
    args.emplace_back(FormatDbTime(*f.until));
  }
  if (f.hide_no_files) all.push_back(fmt::format("NOT {}", kNoFilesRun));
  return fmt::format("{}", fmt::join(all, " AND "));
}

// The kept counts answer owner, search, job and plain statuses; times and
// the "no files" distinction need the runs themselves.
bool CountsAnswer(const HistoryFilter& f) {
  if (f.from || f.until || f.hide_no_files) return false;
  for (const std::string& status : f.statuses) {
    // The kept counts know only the stored status `completed`, which includes the runs that moved
    // nothing, so they would give too high a number for "completed" and none at all for "no
    // files".
    if (status == kNoFilesFilter || status == kStatusCompleted) return false;
  }
  return true;
}

// Has two ways to the same number. When the kept counts can't answer, it counts the runs with the
// very condition ListHistory pages by; otherwise it sums the counts. A new filter must be added to
// HistoryCondition and then either to the second way or to CountsAnswer, or the total and the
// pages drift apart.
base::Result<int64_t> CountHistoryRows(Connection& conn, const HistoryFilter& f) {
  std::vector<SqlValue> args;
  if (!CountsAnswer(f)) {
    const std::string condition = HistoryCondition(f, args);
    return Count(conn, fmt::format("SELECT count(*) FROM `job_histories` WHERE {}", condition),
                 args);
  }
  // Each piece starts with AND because kCountHistory ends in `WHERE 1`, which also keeps the
  // statement valid when no piece is added.
  std::string where;
  if (!f.all_owners) {
    where += " AND `jobs`.`created_by` = ?";
    args.push_back(Id(f.owner_id));
  }
  if (!f.search.empty()) {
    const std::string pattern = "%" + f.search + "%";
    where += kCountHistorySearch;
    args.insert(args.end(), 3, pattern);
  }
  if (f.job_id != 0) {
    where += " AND `c`.`job_id` = ?";
    args.push_back(Id(f.job_id));
  }
  if (!f.statuses.empty()) {
    std::vector<std::string_view> marks(f.statuses.size(), "?");
    where += fmt::format(" AND `c`.`status` IN ({})", fmt::join(marks, ", "));
    for (const std::string& status : f.statuses) args.emplace_back(status);
  }
  // The configurations are joined in just when kCountHistorySearch refers to them; otherwise the
  // statement does without that table.
  return Count(
      conn, fmt::format(kCountHistory, f.search.empty() ? "" : kCountHistoryConfigs, where), args);
}

// Rows offset .. offset + limit of the runs meeting condition (empty: all),
// latest start first, error texts cut for a list. matching is how many runs
// meet it (from the kept counts), which picks the way that reads least.
base::Result<std::vector<JobHistory>> PageOfRuns(Connection& conn, const std::string& condition,
                                                 std::vector<SqlValue> args, int64_t matching,
                                                 int64_t offset, int64_t limit) {
  offset = std::max<int64_t>(offset, 0);
  // Beyond ending empty pages early, this ensures matching is above 0 further down, where it is a
  // divisor: offset is at least 0 and must be below it.
  if (limit <= 0 || offset >= matching) return std::vector<JobHistory>{};
  auto all = Count(conn, kCountRuns);
  if (!all) return std::unexpected(all.error());
  // From the end that is nearer; limit and offset counted from there.
  const bool from_oldest = offset > matching / 2;
  // skip and take are the OFFSET and LIMIT as counted from the chosen end. With 100 matching runs,
  // offset 60 and limit 20, the page is rows 60 to 79 from the newest, which are rows 20 to 39
  // from the oldest, so skip is 100 - 60 - 20 = 20.
  int64_t skip = offset, take = limit;
  if (from_oldest) {
    skip = matching - offset - limit;
    // The last page may be shorter than limit. With 100 runs, offset 90 and limit 20, skip comes
    // to -10; take drops to 10 and skip to 0, which gives the ten oldest. Without this the page
    // would repeat ten rows of the one before.
    if (skip < 0) {
      take += skip;
      skip = 0;
    }
  }
  // Walking the index reads about (skip + take) * all / matching entries;
  // collecting reads each matching run's row (several times the cost of an
  // index entry) and sorts them.
  const double walked =
      static_cast<double>(skip + take) * static_cast<double>(*all) / static_cast<double>(matching);
  // With a million runs, 100 of them matching, and a first page of 20, walking is put at 20 *
  // 1000000 / 100 = 200000 entries against 8 * 100 = 800, so it collects. With 500000 matching,
  // walking costs about 40 and wins. Without a condition each entry matches, so walking is the
  // only sensible way.
  const bool collect = !condition.empty() && 8.0 * static_cast<double>(matching) < walked;
  const std::string where = condition.empty() ? "" : "WHERE " + condition;
  // LIMIT comes before OFFSET in the text, and both follow the condition's marks, so these two go
  // last and in this order.
  args.emplace_back(take);
  args.emplace_back(skip);
  const std::string ids = fmt::format(
      "SELECT `job_histories`.`id` FROM `job_histories` {} {} {} LIMIT ? OFFSET ?",
      collect ? kByJobIndex : kByStartIndex, where, from_oldest ? kRunsOldest : kRunsNewest);
  // The inner query picks just the ids, and full rows are read for those alone. The outer ORDER BY
  // is needed even so: IN promises no order, and a page counted from the oldest end was picked in
  // reverse.
  auto runs = JobHistoriesTable().SelectSql(
      conn,
      fmt::format("SELECT {} FROM `job_histories` WHERE `job_histories`.`id` IN ({}) {}",
                  RunSelectList(kListedErrorChars), ids, kRunsNewest),
      args);
  if (runs) CutErrors(*runs, kListedErrorChars);
  return runs;
}

// Empties the counts and fills them from the runs. Both statements must share the caller's
// transaction, otherwise a reader could see the table empty between them, or a run written in
// between could be missed. Runs without a job or status are not counted.
base::Status CountRunsAnew(Connection& conn) {
  if (auto st = conn.Exec(fmt::format("DELETE FROM `{}`", kRunCountsTable)); !st) return st;
  return conn.Exec(fmt::format(
      "INSERT INTO `{}` (`job_id`, `status`, `runs`) SELECT `job_id`, `status`, count(*) "
      "FROM `job_histories` WHERE `job_id` IS NOT NULL AND `status` IS NOT NULL "
      "GROUP BY `job_id`, `status`",
      kRunCountsTable));
}

// Inside the start-up transaction: retired indexes go, the store's indexes and
// the run counts are made when missing. Counts are rebuilt whenever their
// table or a trigger was missing or different (made by another version), so
// they match the rows from here on.
base::Status MakeDerived(Connection& conn) {
  for (const IndexDef& index : RetiredIndexes()) {
    if (auto st = conn.Exec(fmt::format("DROP INDEX IF EXISTS `{}`", index.name)); !st) return st;
  }
  for (const IndexDef& index : StoreIndexes()) {
    if (auto st = conn.Exec(index.CreateSql()); !st) return st;
  }
  // Compares the stored CREATE text with the wanted one, character for character. Even a change of
  // spacing in a definition therefore leads to a rebuild at the next start, which costs a full
  // pass over the runs but is otherwise harmless.
  bool same = true;
  for (const DerivedDef& object : RunCountObjects()) {
    auto st =
        Statement::Prepare(conn, "SELECT `sql` FROM sqlite_master WHERE type = ? AND name = ?");
    if (!st) return std::unexpected(st.error());
    st->BindAll({std::string(object.type), std::string(object.name)});
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    same = same && *row && st->Text(0) == object.sql;
  }
  if (same) return {};
  // One differing object replaces them all, since the counts can be relied on only if the table
  // and its triggers belong together. IF EXISTS covers those that were missing.
  for (const DerivedDef& object : RunCountObjects()) {
    const std::string drop =
        object.type == "table" ? "DROP TABLE IF EXISTS" : "DROP TRIGGER IF EXISTS";
    if (auto st = conn.Exec(fmt::format("{} `{}`", drop, object.name)); !st) return st;
  }
  for (const DerivedDef& object : RunCountObjects()) {
    if (auto st = conn.Exec(object.sql); !st) return st;
  }
  // Last, because the new table starts empty and the triggers only account for changes made after
  // they exist.
  return CountRunsAnew(conn);
}

// Store files hold password hashes: owner only, whatever mode an older version
// gave them. SQLite gives the journals it creates the file's own mode.
base::Status MakePrivateFile(const std::string& path) {
  // Without O_TRUNC an existing store keeps its contents. The mode given here applies only when
  // the file is created, so an existing one is set by the fchmod below.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Err("open {}: {}", path, base::ErrnoText(errno));
  const bool changed = ::fchmod(fd, 0600) == 0;
  // Saved at once, because the close that follows may overwrite errno before the message is built.
  const int err = errno;
  ::close(fd);
  if (!changed) return base::Err("chmod {}: {}", path, base::ErrnoText(err));
  // Journals left from an earlier run keep their old mode, so they are changed too. Usually some
  // or all of them don't exist; the failure is ignored for that reason.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    (void)::chmod((path + suffix).c_str(), 0600);
  }
  return {};
}

}  // namespace

// Gives the SHA-256 of the token as 64 lowercase hex characters. Both creating and looking up a
// reset token go through it, so the table holds the digest and not the token. Changing the form
// would make the stored tokens impossible to find.
std::string ResetTokenDigest(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  // The width of two keeps leading zeros: a byte of 10 becomes `0a`. Without it different digests
  // could share a text.
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

DB::DB(std::string path, std::unique_ptr<Pool> pool)
    : path_(std::move(path)), pool_(std::move(pool)) {}

DB::~DB() = default;

base::Status DB::Close() {
  pool_->Close();
  return {};
}

bool DB::IsClosed() const { return pool_->closed(); }

// --- users

base::Result<int64_t> DB::CountUsers() {
  FERRIX_ACQUIRE(conn);
  return Count(conn, kCountUsers);
}

base::Result<std::vector<User>> DB::ListUsers() {
  FERRIX_ACQUIRE(conn);
  return UsersTable().Select(conn, kUsersInOrder, {});
}

base::Result<User> DB::GetUserByEmail(std::string_view email) {
  FERRIX_ACQUIRE(conn);
  return UsersTable().First(conn, kUserByEmail, {std::string(email)});
}

base::Result<User> DB::GetUserByID(uint64_t id) {
  FERRIX_ACQUIRE(conn);
  return UsersTable().First(conn, kUserById, {Id(id)});
}

// Reads three columns in place of a whole user record. An unknown user is an error, so it can't be
// mistaken for a user whose facts are all at their defaults.
base::Result<DB::SessionFacts> DB::GetSessionFacts(uint64_t user_id) {
  FERRIX_ACQUIRE(conn);
  auto st = Statement::Prepare(
      conn,
      fmt::format("SELECT `token_version`, `is_admin`, `must_change_password` FROM `users` {}",
                  kUserById));
  if (!st) return std::unexpected(st.error());
  st->BindAll({Id(user_id)});
  auto row = st->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return base::Err(RecordNotFound());
  SessionFacts facts;
  // The numbers are positions in the select list above and must change with it. All three reads
  // run before the loop looks at the first result.
  for (auto read : {Table<User>::ReadField(*st, 0, facts.TokenVersion),
                    Table<User>::ReadField(*st, 1, facts.IsAdmin),
                    Table<User>::ReadField(*st, 2, facts.MustChangePassword)}) {
    if (!read) return base::Err("reading users: {}", read.error().message);
  }
  return facts;
}

base::Status DB::CreateUser(User& user) {
  FERRIX_ACQUIRE(conn);
  return UsersTable().Insert(conn, user);
}

base::Status DB::SaveUser(User& user) {
  FERRIX_ACQUIRE(conn);
  return UsersTable().Save(conn, user);
}

base::Status DB::DeleteUser(uint64_t id) {
  FERRIX_ACQUIRE(conn);
  return Exec(conn, kDeleteUser, {Id(id)});
}

// Removes a user with their password history, reset tokens and API keys in one transaction, and
// returns the ids of the jobs they had created. With an heir the jobs and configurations change
// owner; without one the jobs are disabled and the configurations left as they are. On failure
// nothing is changed and no ids are returned.
base::Result<std::vector<uint64_t>> DB::DeleteUserSettlingWork(uint64_t id, Owner heir) {
  FERRIX_ACQUIRE(conn);
  // IMMEDIATE takes the write lock before the first read, so no other writer can add a job between
  // the listing and the updates.
  if (auto st = conn.Exec("BEGIN IMMEDIATE"); !st) return std::unexpected(st.error());
  std::vector<uint64_t> jobs;
  // The steps sit in a lambda so that each early return leads to the one commit or rollback below,
  // and so that the listing statement is gone by then.
  base::Status done = [&]() -> base::Status {
    auto st = Statement::Prepare(conn, kJobIdsOfOwner);
    if (!st) return std::unexpected(st.error());
    st->BindAll({Id(id)});
    while (true) {
      auto row = st->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      // The ids must be gathered before the hand-over, after which `created_by` no longer names
      // this user and the query would find nothing.
      jobs.push_back(static_cast<uint64_t>(st->Int(0)));
    }
    const std::string now = FormatDbTime(base::Time::Now());
    base::Status step;
    if (heir) {
      step = Exec(conn, kHandOverJobs, {Id(*heir), now, Id(id)});
      if (step) step = Exec(conn, kHandOverConfigs, {Id(*heir), now, Id(id)});
    } else {
      step = Exec(conn, kDisableJobsOfOwner, {now, Id(id)});
    }
    // The dependent rows go before the user row. Each step runs only if the previous one
    // succeeded, so the first error is the one reported.
    if (step) step = Exec(conn, kDeleteHistoryOfUser, {Id(id)});
    if (step) step = Exec(conn, kDeleteResetTokensOfUser, {Id(id)});
    if (step) step = Exec(conn, kDeleteApiKeysOfUser, {Id(id)});
    if (step) step = Exec(conn, kDeleteUser, {Id(id)});
    return step;
  }();
  if (done) done = conn.Exec("COMMIT");
  // Also reached when COMMIT itself fails, which can leave the transaction open on the connection.
  // The rollback's own result is dropped in favour of the error that caused it.
  if (!done) {
    (void)conn.Exec("ROLLBACK");
    return std::unexpected(done.error());
  }
  return jobs;
}

base::Result<int64_t> DB::BumpTokenVersion(uint64_t user_id) {
  FERRIX_ACQUIRE(conn);
  auto st = Statement::Prepare(conn, kBumpTokenVersion);
  if (!st) return std::unexpected(st.error());
  st->BindAll({FormatDbTime(base::Time::Now()), Id(user_id)});
  auto row = st->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return base::Err(RecordNotFound());
  // Read before Run continues the statement, as a column's value belongs to the current row. Run
  // then takes the statement to its end, so that the write is finished before success is reported.
  const int64_t version = st->Int(0);
  if (auto finished = st->Run(); !finished) return std::unexpected(finished.error());
  return version;
}

base::Result<int64_t> DB::MaxTokenVersion() {
  FERRIX_ACQUIRE(conn);
  return Count(conn, kMaxTokenVersion);
}

base::Status DB::EndAllTokens(int64_t floor) {
  FERRIX_ACQUIRE(conn);
  auto st = Statement::Prepare(conn, kEndAllTokens);
  if (!st) return std::unexpected(st.error());
  st->BindAll({floor});
  return st->Run();
}

base::Result<int64_t> DB::RecordFailedLogin(uint64_t user_id, int64_t max_attempts,
                                            const base::Time& at) {
  FERRIX_ACQUIRE(conn);
  auto st = Statement::Prepare(conn, kRecordFailedLogin);
  if (!st) return std::unexpected(st.error());
  // The values follow the marks of kRecordFailedLogin: the limit, the time of the failed login,
  // the time of the update, then the user.
  st->BindAll({max_attempts, FormatDbTime(at), FormatDbTime(base::Time::Now()), Id(user_id)});
  auto row = st->Step();
  if (!row) return std::unexpected(row.error());
  // No row returned means the UPDATE matched no user.
  if (!*row) return base::Err(RecordNotFound());
  const int64_t count = st->Int(0);
  if (auto done = st->Run(); !done) return std::unexpected(done.error());
  return count;
}

base::Status DB::ClearFailedLogins(uint64_t user_id) {
  FERRIX_ACQUIRE(conn);
  return Exec(conn, kClearFailedLogins, {FormatDbTime(base::Time::Now()), Id(user_id)});
}

// --- password history

base::Status DB::CreatePasswordHistory(PasswordHistory& entry) {
  FERRIX_ACQUIRE(conn);
  return PasswordHistoriesTable().Insert(conn, entry);
}

base::Result<std::vector<PasswordHistory>> DB::ListPasswordHistory(uint64_t user_id,
                                                                   int64_t limit) {
  FERRIX_ACQUIRE(conn);
  return PasswordHistoriesTable().Select(conn, kHistoryNewest, {Id(user_id), limit});
}

base::Result<std::vector<PasswordHistory>> DB::ListOldestPasswordHistory(uint64_t user_id,
                                                                         int64_t limit) {
  FERRIX_ACQUIRE(conn);
  return PasswordHistoriesTable().Select(conn, kHistoryOldest, {Id(user_id), limit});
}

base::Result<int64_t> DB::CountPasswordHistory(uint64_t user_id) {
  FERRIX_ACQUIRE(conn);
  return Count(conn, kCountPasswordHistory, {Id(user_id)});
}

base::Status DB::DeletePasswordHistory(uint64_t id) {
  FERRIX_ACQUIRE(conn);
  return Exec(conn, kDeletePasswordHistory, {Id(id)});
}

// --- password reset tokens

base::Result<PasswordResetToken> DB::CreatePasswordResetToken(uint64_t user_id,
                                                              std::string_view token,
                                                              const base::Time& expires_at) {
  FERRIX_ACQUIRE(conn);
  PasswordResetToken row;
  row.UserID = user_id;
  // The record returned to the caller carries this digest too, so the token itself is known only
  // from the caller's own argument.
  row.Token = ResetTokenDigest(token);
  row.ExpiresAt = expires_at;
  if (auto st = PasswordResetTokensTable().Insert(conn, row); !st) {
    return std::unexpected(st.error());
  }
  return row;
}

base::Result<PasswordResetToken> DB::GetPasswordResetToken(std::string_view token) {
  FERRIX_ACQUIRE(conn);
  // The digest is matched in SQL, since the same token always gives the same one. A token that is
  // unknown, used or expired ends in the same RecordNotFound, so a caller can't tell these cases
  // apart.
  auto rows = PasswordResetTokensTable().Select(conn, kUnusedResetTokens,
                                                {ResetTokenDigest(token), int64_t{0}});
  if (!rows) return std::unexpected(rows.error());
  // Expiry is compared as instants, whatever offset each text was written with.
  const base::Time now = base::Time::Now();
  for (auto& row : *rows) {
    // Takes the first row, by id, that has not expired. A token whose expiry equals the current
    // instant is already too old.
    if (row.ExpiresAt.After(now)) return std::move(row);
  }
  return base::Err(RecordNotFound());
}

base::Status DB::MarkPasswordResetTokenAsUsed(uint64_t id) {
  FERRIX_ACQUIRE(conn);
  return PasswordResetTokensTable().UpdateColumns(conn, id, {{"used", SqlValue(int64_t{1})}});
}

base::Status DB::InvalidatePasswordResetTokens(uint64_t user_id) {
  FERRIX_ACQUIRE(conn);
  return Exec(conn, kInvalidateResetTokens, {FormatDbTime(base::Time::Now()), Id(user_id)});
}

// --- transfer configurations

base::Status DB::CreateTransferConfig(TransferConfig& config) {
  FERRIX_ACQUIRE(conn);
  return TransferConfigsTable().Insert(conn, config);
}

base::Status DB::SaveTransferConfig(TransferConfig& config) {
  FERRIX_ACQUIRE(conn);
  return TransferConfigsTable().Save(conn, config);
}

base::Result<TransferConfig> DB::GetTransferConfig(uint64_t id) {
  FERRIX_ACQUIRE(conn);
  return TransferConfigsTable().First(conn, kConfigById, {Id(id)});
}

base::Result<std::vector<TransferConfig>> DB::ListTransferConfigs() {
  FERRIX_ACQUIRE(conn);
  return TransferConfigsTable().Select(conn, kConfigsInOrder, {});
}

base::Result<std::vector<TransferConfig>> DB::ListTransferConfigsByOwner(uint64_t user_id) {
  FERRIX_ACQUIRE(conn);
  return TransferConfigsTable().Select(conn, kConfigsByOwner, {Id(user_id)});
}

base::Status DB::DeleteTransferConfig(uint64_t id) {
  FERRIX_ACQUIRE(conn);
  return Exec(conn, kDeleteConfig, {Id(id)});
}

base::Result<int64_t> DB::CountTransferConfigs() {
  FERRIX_ACQUIRE(conn);
  return Count(conn, kCountConfigs);
}

base::Result<int64_t> DB::CountJobsUsingConfig(uint64_t config_id) {
  FERRIX_ACQUIRE(conn);
  return Count(conn, kCountJobsUsingConfig, {Id(config_id)});
}

// --- jobs

base::Status DB::CreateJob(Job& job) {
  FERRIX_ACQUIRE(conn);
  return JobsTable().Insert(conn, job, "enabled");
}

base::Status DB::UpdateJob(Job& job) {
  FERRIX_ACQUIRE(conn);
  return JobsTable().Save(conn, job);
}

base::Result<Job> DB::GetJob(uint64_t id, bool with_config) {
  FERRIX_ACQUIRE(conn);
  auto job = JobsTable().First(conn, kJobById, {Id(id)});
  if (!job || !with_config) return job;
  // Wrapped in a vector of one so that LoadConfigs serves this case as well. If the configuration
  // no longer exists, the job is still returned, with Config as it was.
  std::vector<Job> jobs{std::move(*job)};
  if (auto st = LoadConfigs(conn, jobs); !st) return std::unexpected(st.error());
  return std::move(jobs.front());
}

base::Result<std::vector<Job>> DB::ListJobs(bool with_config) {
  FERRIX_ACQUIRE(conn);
  auto jobs = JobsTable().Select(conn, kJobsInOrder, {});
  if (jobs && with_config) {
    if (auto st = LoadConfigs(conn, *jobs); !st) return std::unexpected(st.error());
  }
  return jobs;
}

base::Result<std::vector<Job>> DB::ListJobsByOwner(uint64_t user_id, bool with_config) {
  FERRIX_ACQUIRE(conn);
  auto jobs = JobsTable().Select(conn, kJobsByOwner, {Id(user_id)});
  if (jobs && with_config) {
    if (auto st = LoadConfigs(conn, *jobs); !st) return std::unexpected(st.error());
  }
  return jobs;
}

base::Result<std::vector<JobName>> DB::ListJobNamesByOwner(uint64_t user_id) {
  FERRIX_ACQUIRE(conn);
  return SelectJobNames(conn, kJobsByOwner, {Id(user_id)});
}

base::Result<std::vector<Job>> DB::ListEnabledJobs(Owner owner) {
  FERRIX_ACQUIRE(conn);
  // The value 1 fills the `enabled` mark. With an owner the id follows it, in the order of the
  // marks.
  if (!owner) return JobsTable().Select(conn, kEnabledJobs, {int64_t{1}});
  return JobsTable().Select(conn, kEnabledJobsOfOwner, {int64_t{1}, Id(*owner)});
}

base::Status DB::DeleteJob(uint64_t id) {
  FERRIX_ACQUIRE(conn);
  return Exec(conn, kDeleteJob, {Id(id)});
}

base::Result<int64_t> DB::CountJobs() {
  FERRIX_ACQUIRE(conn);
  return Count(conn, kCountJobs);
}

base::Result<int64_t> DB::CountEnabledJobs() {
  FERRIX_ACQUIRE(conn);
  return Count(conn, kCountEnabledJobs, {int64_t{1}});
}

base::Status DB::SetJobLastRun(uint64_t job_id, const base::Time& when) {
  FERRIX_ACQUIRE(conn);
  return JobsTable().UpdateColumns(conn, job_id, {{"last_run", SqlValue(FormatDbTime(when))}});
}

base::Status DB::SetJobNextRun(uint64_t job_id, const base::Time& when) {
  FERRIX_ACQUIRE(conn);
  return JobsTable().UpdateColumns(conn, job_id, {{"next_run", SqlValue(FormatDbTime(when))}});
}

// --- run history

base::Status DB::CreateJobHistory(JobHistory& run) {
  FERRIX_ACQUIRE(conn);
  return JobHistoriesTable().Insert(conn, run);
}

base::Status DB::SaveJobHistory(JobHistory& run) {
  FERRIX_ACQUIRE(conn);
  return JobHistoriesTable().Save(conn, run);
}

base::Result<JobHistory> DB::GetJobHistory(uint64_t id, int64_t error_chars) {
  FERRIX_ACQUIRE(conn);
  // A limit of 0 or less means the whole error text, read by the table's normal select. A positive
  // one cuts the text in SQL, so a long one is not read in full.
  if (error_chars <= 0) return JobHistoriesTable().First(conn, kRunById, {Id(id)});
  auto runs = JobHistoriesTable().SelectSql(
      conn, fmt::format("SELECT {} FROM `job_histories` {}", RunSelectList(error_chars), kRunById),
      {Id(id)});
  if (!runs) return std::unexpected(runs.error());
  if (runs->empty()) return base::Err(RecordNotFound());
  CutErrors(*runs, error_chars);
  return std::move(runs->front());
}

// Returns the newest runs as page 0 of the same paging that ListHistory uses. Without an owner
// there is no condition on the job, whereas ListHistory for all owners leaves out runs whose job
// is gone.
base::Result<std::vector<JobHistory>> DB::ListRecentJobHistories(int64_t limit, Preload preload,
                                                                 Owner owner) {
  FERRIX_ACQUIRE(conn);
  std::vector<SqlValue> args;
  const std::string mine = OwnerClause("WHERE", owner, args);
  // The owner's condition works on the counts table as well as on the runs, since both have a
  // `job_id`. The same args are then copied into the page query, whose condition has the same
  // single mark.
  auto matching = Count(conn, fmt::format("{}{}", kCountRuns, mine), args);
  if (!matching) return std::unexpected(matching.error());
  // OwnerClause gives " WHERE <condition>"; the page wants the condition.
  const std::string condition = owner ? std::string(kRunsOfOwner) : std::string();
  auto runs = PageOfRuns(conn, condition, args, *matching, 0, limit);
  if (runs) {
    if (auto st = LoadRelations(conn, *runs, preload); !st) return std::unexpected(st.error());
  }
  return runs;
}

base::Result<int64_t> DB::CountHistory(const HistoryFilter& filter) {
  FERRIX_ACQUIRE(conn);
  return CountHistoryRows(conn, filter);
}

base::Result<std::vector<JobHistory>> DB::ListHistory(const HistoryFilter& filter, int64_t offset,
                                                      int64_t limit, Preload preload,
                                                      std::optional<int64_t> counted) {
  FERRIX_ACQUIRE(conn);
  // A count passed by the caller saves counting again for each page, but it must come from the
  // same filter and be current. A page past the middle is located by it: if 103 runs match and 100
  // is passed, that page is off by three rows.
  auto matching = counted ? base::Result<int64_t>(*counted) : CountHistoryRows(conn, filter);
  if (!matching) return std::unexpected(matching.error());
  std::vector<SqlValue> args;
  const std::string condition = HistoryCondition(filter, args);
  auto runs = PageOfRuns(conn, condition, std::move(args), *matching, offset, limit);
  if (runs) {
    if (auto st = LoadRelations(conn, *runs, preload); !st) return std::unexpected(st.error());
  }
  return runs;
}

base::Result<int64_t> DB::CountJobHistories() {
  FERRIX_ACQUIRE(conn);
  return Count(conn, kCountRuns);
}

base::Result<int64_t> DB::CountJobHistoriesByStatus(const std::vector<std::string>& statuses,
                                                    Owner owner) {
  FERRIX_ACQUIRE(conn);
  // With nothing to look for the answer is 0, without running a query.
  if (statuses.empty()) return 0;
  std::vector<std::string> marks(statuses.size(), "?");
  // The statuses come first and OwnerClause then adds the id, matching the IN list followed by the
  // owner's condition.
  std::vector<SqlValue> args(statuses.begin(), statuses.end());
  const std::string mine = OwnerClause("AND", owner, args);
  return Count(conn,
               fmt::format("{} WHERE `status` IN ({}){}", kCountRuns, fmt::join(marks, ","), mine),
               args);
}

base::Status DB::RebuildRunCounts() {
  FERRIX_ACQUIRE(conn);
  // The count must see no run added or changed while it works, so the write lock is taken before
  // the old counts are deleted.
  if (auto st = conn.Exec("BEGIN IMMEDIATE"); !st) return st;
  base::Status st = CountRunsAnew(conn);
  if (st) st = conn.Exec("COMMIT");
  if (!st) (void)conn.Exec("ROLLBACK");
  return st;
}

base::Result<int64_t> DB::CountActiveRuns(Owner owner) {
  FERRIX_ACQUIRE(conn);
  std::vector<SqlValue> args;
  const std::string mine = OwnerClause("AND", owner, args);
  return Count(conn, fmt::format("{}{}", kCountActiveRuns, mine), args);
}

base::Result<int64_t> DB::CountJobHistoriesEndedBetween(std::string_view status,
                                                        const base::Time& from,
                                                        const base::Time& to, Owner owner) {
  FERRIX_ACQUIRE(conn);
  std::vector<SqlValue> args{std::string(status), FormatDbTime(from), FormatDbTime(to)};
  const std::string mine = OwnerClause("AND", owner, args);
  return Count(conn, fmt::format("{}{}", kCountRunsEndedBetween, mine), args);
}

base::Result<int64_t> DB::FailRunningJobHistories(const base::Time& end_time,
                                                  std::string_view message) {
  FERRIX_ACQUIRE(conn);
  if (auto st = Exec(conn, kFailRunningRuns, {FormatDbTime(end_time), std::string(message)}); !st) {
    return std::unexpected(st.error());
  }
  // Read directly after the update, before another write on this connection could replace the
  // number.
  return conn.Changes();
}

base::Status DB::ClearJobHistory() {
  FERRIX_ACQUIRE(conn);
  // Without its per-row trigger for the moment: the counts go with the runs
  // in one statement each, not in one update per run (seconds at a million
  // runs, holding the writer).
  const DerivedDef* on_delete = nullptr;
  // The definition is needed twice, for the name to drop and for the text to create again, so the
  // name here must stay equal to the one RunCountObjects uses.
  for (const DerivedDef& object : RunCountObjects()) {
    if (object.name == "job_history_counts_delete") on_delete = &object;
  }
  if (auto st = conn.Exec("BEGIN IMMEDIATE"); !st) return st;
  base::Status st = conn.Exec(fmt::format("DROP TRIGGER IF EXISTS `{}`", on_delete->name));
  // The file records and deliveries go with their runs.
  if (st) st = conn.Exec(kClearRunFiles);
  if (st) st = conn.Exec(kClearDeliveries);
  if (st) st = conn.Exec(kClearRuns);
  if (st) st = conn.Exec(fmt::format("DELETE FROM `{}`", kRunCountsTable));
  // Recreated from the same text that MakeDerived compares at start-up, so the next start finds
  // the trigger unchanged and does not rebuild the counts.
  if (st) st = conn.Exec(on_delete->sql);
  if (st) st = conn.Exec("COMMIT");
  // SQLite rolls back schema changes with the data, so after a failure the trigger is back along
  // with the runs and their counts.
  if (!st) (void)conn.Exec("ROLLBACK");
  return st;
}

// --- the files of a run

base::Status DB::SaveJobRunFile(JobRunFile& file) {
  FERRIX_ACQUIRE(conn);
  return JobRunFilesTable().Save(conn, file);
}

base::Status DB::SaveJobRunFiles(std::vector<JobRunFile>& files) {
  FERRIX_ACQUIRE(conn);
  // One transaction for the whole list: either all files are stored or none, and the commit is
  // paid once instead of per file.
  if (auto st = conn.Exec("BEGIN IMMEDIATE"); !st) return st;
  base::Status done;
  for (JobRunFile& f : files) {
    done = JobRunFilesTable().Save(conn, f);
    if (!done) break;
  }
  if (done) done = conn.Exec("COMMIT");
  if (!done) (void)conn.Exec("ROLLBACK");
  return done;
}

base::Result<std::vector<JobRunFile>> DB::ListJobRunFiles(uint64_t history_id, int64_t offset,
                                                          int64_t limit) {
  FERRIX_ACQUIRE(conn);
  // A negative offset is taken as 0. The limit is passed on as it is, and SQLite reads a negative
  // one as no limit.
  return JobRunFilesTable().Select(conn, kRunFilesInOrder,
                                   {Id(history_id), limit, offset < 0 ? 0 : offset});
}

base::Result<JobRunFileCounts> DB::CountJobRunFiles(uint64_t history_id) {
  FERRIX_ACQUIRE(conn);
  auto st = Statement::Prepare(conn, kCountRunFiles);
  if (!st) return std::unexpected(st.error());
  st->BindAll({Id(history_id)});
  auto row = st->Step();
  if (!row) return std::unexpected(row.error());
  JobRunFileCounts counts;
  if (*row) {
    counts.total = st->Int(0);
    counts.moved = st->Int(1);
    counts.failed = st->Int(2);
    counts.skipped = st->Int(3);
  }
  return counts;
}

// --- API keys

base::Status DB::CreateApiKey(ApiKey& key) {
  FERRIX_ACQUIRE(conn);
  return ApiKeysTable().Insert(conn, key);
}

base::Result<ApiKey> DB::GetApiKey(uint64_t id) {
  FERRIX_ACQUIRE(conn);
  return ApiKeysTable().First(conn, kApiKeyById, {Id(id)});
}

base::Result<ApiKey> DB::GetApiKeyByDigest(std::string_view digest) {
  FERRIX_ACQUIRE(conn);
  return ApiKeysTable().First(conn, kApiKeyByDigest, {std::string(digest)});
}

base::Result<std::vector<ApiKey>> DB::ListApiKeys(Owner owner) {
  FERRIX_ACQUIRE(conn);
  if (owner) return ApiKeysTable().Select(conn, kApiKeysOfUser, {Id(*owner)});
  return ApiKeysTable().Select(conn, kApiKeysInOrder, {});
}

base::Status DB::DeleteApiKey(uint64_t id) {
  FERRIX_ACQUIRE(conn);
  return Exec(conn, kDeleteApiKey, {Id(id)});
}

base::Status DB::SetApiKeyLastUsed(uint64_t id, const base::Time& when) {
  FERRIX_ACQUIRE(conn);
  return ApiKeysTable().UpdateColumns(conn, id, {{"last_used_at", SqlValue(FormatDbTime(when))}});
}

// --- notification deliveries

base::Status DB::CreateNotificationDelivery(NotificationDelivery& delivery) {
  FERRIX_ACQUIRE(conn);
  return NotificationDeliveriesTable().Insert(conn, delivery);
}

base::Result<std::vector<NotificationDelivery>> DB::ListNotificationDeliveries(
    uint64_t history_id) {
  FERRIX_ACQUIRE(conn);
  return NotificationDeliveriesTable().Select(conn, kDeliveriesOfRun, {Id(history_id)});
}

// --- maintenance

base::Status DB::Vacuum() {
  FERRIX_ACQUIRE(conn);
  // SQLite refuses VACUUM inside a transaction, so it is run on its own here.
  return conn.Exec(kVacuum);
}

base::Status DB::BackupTo(const std::string& dest_path) {
  FERRIX_ACQUIRE(conn);
  // A reader sees one committed state of the file and its log, and never
  // waits for the writer.
  auto source = conn.Reader();
  if (!source) return std::unexpected(source.error());
  // Written beside the target and renamed over it, so a failure leaves no
  // half-written backup under the real name.
  const std::string partial = dest_path + ".partial";
  // Clears what an interrupted backup may have left, so the copy starts from an empty file.
  std::remove(partial.c_str());
  // Created owner only before SQLite, which would make it readable by all.
  if (auto st = MakePrivateFile(partial); !st) {
    std::remove(partial.c_str());
    return st;
  }
  sqlite3* dest = nullptr;
  base::Status result;
  // SQLite usually sets dest even when opening fails, to carry the message, so the handle is
  // closed below in that case too. It stays null when there was no memory for it.
  if (sqlite3_open_v2(partial.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    result = base::Err("{}", dest ? sqlite3_errmsg(dest) : "out of memory");
  } else if (sqlite3_backup* b = sqlite3_backup_init(dest, "main", *source, "main"); b == nullptr) {
    result = base::Err("{}", sqlite3_errmsg(dest));
  } else {
    // One deadline covers all attempts together, however many there are.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    int rc;
    while (true) {
      // A page count of -1 copies everything left in one step. Busy and locked are the results
      // worth trying again; any other ends the loop, be it done or a failure.
      rc = sqlite3_backup_step(b, -1);
      if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) &&
          std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      break;
    }
    // Called on success and failure alike, as it releases the backup; dest could not be closed
    // while the backup is still open. rc keeps the result of the copy itself.
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) {
      result = base::Err("{}", sqlite3_errstr(rc));
    } else if (char* err = nullptr; sqlite3_exec(dest, "PRAGMA journal_mode = DELETE", nullptr,
                                                 nullptr, &err) != SQLITE_OK) {
      // A copy in the store's log mode would need its log beside it: the copy
      // is one self-contained file instead.
      result = base::Err("{}", err ? err : sqlite3_errmsg(dest));
      // SQLite allocated the message, so it must free it, and only after the text has been copied
      // into result. Freeing a null pointer does nothing.
      sqlite3_free(err);
    }
  }
  // The handle is closed on each path that has one. A failure to close becomes the result only if
  // nothing failed earlier, so the first cause is kept.
  if (dest != nullptr && sqlite3_close(dest) != SQLITE_OK && result) {
    result = base::Err("{}", sqlite3_errmsg(dest));
  }
  // Renaming waits until the copy is complete and closed. Both names are in the same directory, so
  // the new backup replaces the old one in a single step.
  if (result && std::rename(partial.c_str(), dest_path.c_str()) != 0) {
    result = base::Err("rename {} {}: {}", partial, dest_path, base::ErrnoText(errno));
  }
  if (!result) std::remove(partial.c_str());
  return result;
}

// Lends the writer's raw handle to fn while the connection is held. The pointer is meant for the
// duration of the call and should not be kept by fn.
base::Status DB::WithConnection(const std::function<base::Status(sqlite3*)>& fn) {
  FERRIX_ACQUIRE(conn);
  auto writer = conn.Writer();
  if (!writer) return std::unexpected(writer.error());
  return fn(*writer);
}

// --- audit log

namespace {

// "WHERE ..." of an audit filter, its values appended to args.
std::string AuditWhere(const AuditFilter& f, std::vector<SqlValue>& args) {
  std::vector<std::string> terms;
  if (!f.email.empty()) {
    terms.emplace_back("`audit_events`.`email` LIKE ? ESCAPE '\\'");
    std::string pattern = "%";
    for (char ch : f.email) {
      // The wildcards and the escape character itself are escaped, so an email is searched as
      // typed: `a_b` becomes `%a\_b%` and does not match `axb`. This works only together with the
      // ESCAPE clause of the term above.
      if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
      pattern += ch;
    }
    args.emplace_back(pattern + "%");
  }
  if (!f.action.empty()) {
    terms.emplace_back("`audit_events`.`action` = ?");
    args.emplace_back(f.action);
  }
  if (f.from) {
    terms.emplace_back("julianday(`audit_events`.`created_at`) >= julianday(?)");
    args.emplace_back(FormatDbTime(*f.from));
  }
  if (f.to) {
    terms.emplace_back("julianday(`audit_events`.`created_at`) < julianday(?)");
    args.emplace_back(FormatDbTime(*f.to));
  }
  // With no filter set the result is empty rather than a bare WHERE, so callers can append it as
  // it is.
  return terms.empty() ? std::string() : fmt::format("WHERE {}", fmt::join(terms, " AND "));
}

}  // namespace

base::Status DB::CreateAuditEvent(AuditEvent& event) {
  FERRIX_ACQUIRE(conn);
  return AuditEventsTable().Insert(conn, event);
}

base::Result<int64_t> DB::CountAuditEvents(const AuditFilter& filter) {
  FERRIX_ACQUIRE(conn);
  std::vector<SqlValue> args;
  const std::string where = AuditWhere(filter, args);
  // Counts with the same AuditWhere as ListAuditEvents, so the total fits the pages.
  return Count(conn, fmt::format("SELECT count(*) FROM `audit_events` {}", where), args);
}

base::Result<std::vector<AuditEvent>> DB::ListAuditEvents(const AuditFilter& filter, int64_t offset,
                                                          int64_t limit) {
  FERRIX_ACQUIRE(conn);
  std::vector<SqlValue> args;
  std::string tail = AuditWhere(filter, args);
  tail += kAuditNewest;
  // Limit and offset go after the filter's values because kAuditNewest stands at the end of the
  // text, LIMIT first.
  args.emplace_back(limit);
  args.emplace_back(offset);
  return AuditEventsTable().Select(conn, tail, args);
}

base::Result<int64_t> DB::PruneAuditEvents(const base::Time& before) {
  FERRIX_ACQUIRE(conn);
  if (auto st = Exec(conn, kPruneAudit, {FormatDbTime(before)}); !st) {
    return std::unexpected(st.error());
  }
  return conn.Changes();
}

base::Result<uint64_t> DB::Generation() {
  FERRIX_ACQUIRE(conn);
  return conn.Generation();
}

// Asks the pool directly, where Generation first acquires a connection. An empty result means the
// pool gave no number.
std::optional<uint64_t> DB::TryGeneration() { return pool_->TryGeneration(); }

base::Status DB::Ping() {
  // A connection already open keeps answering after its file is gone or
  // closed to us; opening the file anew is what the next connection, backup
  // or restore will have to do.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  // Opened without O_CREAT, so a missing file is reported here and not silently replaced by an
  // empty one.
  if (fd < 0) return base::Err("open {}: {}", path_, base::ErrnoText(errno));
  ::close(fd);
  FERRIX_ACQUIRE(conn);
  // The number itself is ignored: what counts is that the schema could be read.
  auto n = Count(conn, kPing);
  if (!n) return std::unexpected(n.error());
  return {};
}

#undef FERRIX_ACQUIRE

// Opens the store and brings it up to date, creating it if needed. The order matters: directory,
// private file, pool, probe, tables, then indexes and counts. Any failure is returned with a
// prefix naming the stage, and no DB is made.
base::Result<std::shared_ptr<DB>> Initialize(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent, so there is no directory to create.
  if (!dir.empty()) {
    if (auto st = base::MkdirAll(dir, 0700); !st) {
      return base::Wrap("failed to create database directory", st.error());
    }
  }
  // Must come before the pool opens the path: a file that SQLite created itself would get its
  // default mode and be readable by others until changed.
  if (auto st = MakePrivateFile(path); !st) {
    return base::Wrap("failed to connect to database", st.error());
  }
  auto pool = Pool::Open(path, kMaxReaders);
  if (!pool) return base::Wrap("failed to connect to database", pool.error());
  {
    // The lease lives in this block only, so the connection is given back before the pool is moved
    // into the DB.
    auto lease = (*pool)->Acquire();
    if (!lease) return base::Wrap("failed to connect to database", lease.error());
    Connection& conn = **lease;
    // Reading the schema is what tells a database from any other file.
    if (auto probe = Count(conn, kProbe); !probe) {
      return base::Wrap("failed to connect to database", probe.error());
    }
    // All tables are migrated before MakeDerived runs, because its indexes and counts refer to
    // their columns.
    for (const TableDef* table : MigrationOrder()) {
      if (auto st = MigrateTable(conn, *table); !st) {
        return base::Wrap("failed to migrate database", st.error());
      }
    }
    // One transaction for all of them: a first start pays one sync, not several.
    base::Status derived = conn.Exec("BEGIN");
    if (derived) derived = MakeDerived(conn);
    if (derived) derived = conn.Exec("COMMIT");
    // Undoes the derived objects as a whole, so a failed start leaves no half-made set of counts
    // and triggers. The table migrations above are outside this transaction.
    if (!derived) {
      (void)conn.Exec("ROLLBACK");
      return base::Wrap("failed to migrate database", derived.error());
    }
  }
  return std::make_shared<DB>(path, std::move(*pool));
}

}  // namespace ferrix::db
