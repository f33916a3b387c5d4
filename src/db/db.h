#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "db/records.h"

struct sqlite3;

namespace ferrix::db {

// Text of every failed lookup.
inline constexpr std::string_view kRecordNotFound = "record not found";
// The error of a lookup that found no row: kRecordNotFound with its code.
inline base::Error RecordNotFound() {
  return base::Error{std::string(kRecordNotFound), base::ErrorCode::kNotFound};
}
// Text of every call on a closed handle.
inline constexpr std::string_view kDatabaseClosed = "sql: database is closed";

// Error texts as pages show them: a list the first kListedErrorChars
// characters of each, one run's page the first kShownErrorChars (also what a
// run stores). The cut is made in SQL, so a huge text is never read out.
inline constexpr int64_t kListedErrorChars = 4096;
inline constexpr int64_t kShownErrorChars = 65536;

// Which relations a history query loads with its rows.
enum class Preload {
  kNone,       // the rows only
  kJob,        // each row's Job (the job's own relations stay empty)
  kJobConfig,  // each row's Job and that job's Config
  kNames,      // what a list of runs shows: Job.ID, Job.Name and Job.Config.Name only
};

// The status filter's name for runs that matched no file ("completed" with
// no file moved); "completed" in the filter then means the others.
inline constexpr std::string_view kNoFilesFilter = "no_files";

// Filter of the paged run history: runs of jobs created by owner_id (or of
// every existing job with all_owners) whose job name, configuration name or
// status matches search (SQL LIKE, "%" and "_" keep their meaning, ASCII case
// ignored); an empty search matches every run. The rest narrow it further
// when set: one job, any of the statuses, a start time from `from`
// (inclusive) up to `until` (exclusive), runs that matched no file hidden.
struct HistoryFilter {
  uint64_t owner_id = 0;
  std::string search = {};
  bool all_owners = false;
  uint64_t job_id = 0;                     // one job only
  std::vector<std::string> statuses = {};  // any of these (and kNoFilesFilter)
  std::optional<base::Time> from = {};     // start time at or after
  std::optional<base::Time> until = {};    // start time before
  bool hide_no_files = false;
};

// Filter of the audit log: every field empty matches every event. email is
// a part of the account's address (ASCII case ignored), action exact, times
// the half-open range [from, to).
struct AuditFilter {
  std::string email;
  std::string action;
  std::optional<base::Time> from, to;
};

// Whose runs and jobs a dashboard query covers: everyone's (nullopt) or those
// of the jobs one account created.
using Owner = std::optional<uint64_t>;

// SHA-256 of a reset token as stored: 64 lower-case hex digits.
std::string ResetTokenDigest(std::string_view token);

class Pool;

// The store handle: SQLite connections shared by all threads (the file in
// write-ahead-log mode, reads on read-only connections, writes on one writer
// taken in turn; see sqlite.h). Every call takes what it needs for its
// statements and gives it back; after Close every call fails with
// kDatabaseClosed. Errors carry SQLite's own text ("UNIQUE constraint failed:
// users.email", "database is locked" when a write could not start within the
// busy timeout).
//
// Insert rule (Create*): a zero field (false, 0, "") whose column has a default
// is stored as the default and the record is updated to match; CreatedAt is set
// to now when zero, UpdatedAt always; ID (when 0) comes from the database.
// Save rule (Save*/UpdateJob): with ID != 0 every stored column is written as it
// is and UpdatedAt set; when no such row exists the record is inserted (insert
// rule, keeping its ID); with ID == 0 it is inserted.
class DB {
 public:
  explicit DB(std::string path, std::unique_ptr<Pool> pool);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes every connection (waiting for those in use to come back).
  base::Status Close();
  bool IsClosed() const;
  const std::string& Path() const { return path_; }

  // --- users
  base::Result<int64_t> CountUsers();
  base::Result<std::vector<User>> ListUsers();                // ascending ID
  base::Result<User> GetUserByEmail(std::string_view email);  // exact, lowest ID
  base::Result<User> GetUserByID(uint64_t id);
  // What checking a session needs of the account, without the rest of its row.
  struct SessionFacts {
    int64_t TokenVersion = 0;
    bool IsAdmin = false;
    bool MustChangePassword = false;
  };
  base::Result<SessionFacts> GetSessionFacts(uint64_t user_id);
  base::Status CreateUser(User& user);
  base::Status SaveUser(User& user);
  base::Status DeleteUser(uint64_t id);  // no row: still success
  // Deletes the account, its password history, reset tokens and API keys in one
  // transaction, and settles its work: with an heir its jobs and
  // configurations pass to the heir; without one its jobs are disabled (next
  // run cleared). Returns the ids of the jobs it owned, for the scheduler.
  base::Result<std::vector<uint64_t>> DeleteUserSettlingWork(uint64_t id, Owner heir);
  // Ends every token issued so far to the account; returns the new version
  // ("record not found" without a row).
  base::Result<int64_t> BumpTokenVersion(uint64_t user_id);
  // The highest token version of any account (0 without accounts).
  base::Result<int64_t> MaxTokenVersion();
  // Ends every token of every account: each version goes past floor, so no
  // token issued by this file or by one that had versions up to floor passes.
  base::Status EndAllTokens(int64_t floor);
  // One failed sign-in, counted atomically: adds 1 to failed_login_attempts,
  // sets last_failed_login to `at` and, when the new count reaches
  // max_attempts, account_locked (lockout_until is no longer used). Returns
  // the new count ("record not found" without a row).
  base::Result<int64_t> RecordFailedLogin(uint64_t user_id, int64_t max_attempts,
                                          const base::Time& at);
  // Clears the failure count, the lock and the time of the last failure.
  base::Status ClearFailedLogins(uint64_t user_id);

  // --- password history
  base::Status CreatePasswordHistory(PasswordHistory& entry);
  // Newest first (created_at desc), at most limit rows (limit < 0: all).
  base::Result<std::vector<PasswordHistory>> ListPasswordHistory(uint64_t user_id, int64_t limit);
  // Oldest first (created_at asc), at most limit rows.
  base::Result<std::vector<PasswordHistory>> ListOldestPasswordHistory(uint64_t user_id,
                                                                       int64_t limit);
  base::Result<int64_t> CountPasswordHistory(uint64_t user_id);
  base::Status DeletePasswordHistory(uint64_t id);

  // --- password reset tokens
  // Stores a new unused token row for user_id; only the digest of token is kept.
  base::Result<PasswordResetToken> CreatePasswordResetToken(uint64_t user_id,
                                                            std::string_view token,
                                                            const base::Time& expires_at);
  // The unused, unexpired row whose digest matches token (lowest ID).
  base::Result<PasswordResetToken> GetPasswordResetToken(std::string_view token);
  base::Status MarkPasswordResetTokenAsUsed(uint64_t id);
  // Marks every unused token of the account as used.
  base::Status InvalidatePasswordResetTokens(uint64_t user_id);

  // --- transfer configurations (the four secret fields are never stored)
  base::Status CreateTransferConfig(TransferConfig& config);
  base::Status SaveTransferConfig(TransferConfig& config);
  base::Result<TransferConfig> GetTransferConfig(uint64_t id);
  base::Result<std::vector<TransferConfig>> ListTransferConfigs();  // ascending ID
  base::Result<std::vector<TransferConfig>> ListTransferConfigsByOwner(uint64_t user_id);
  base::Status DeleteTransferConfig(uint64_t id);
  base::Result<int64_t> CountTransferConfigs();
  base::Result<int64_t> CountJobsUsingConfig(uint64_t config_id);

  // --- jobs (Config is never written; with_config loads it, ID 0 when missing)
  base::Status CreateJob(Job& job);  // Enabled stored exactly as set
  base::Status UpdateJob(Job& job);  // save rule
  base::Result<Job> GetJob(uint64_t id, bool with_config = false);
  base::Result<std::vector<Job>> ListJobs(bool with_config = false);  // ascending ID
  base::Result<std::vector<Job>> ListJobsByOwner(uint64_t user_id, bool with_config = false);
  base::Result<std::vector<Job>> ListEnabledJobs(Owner owner = std::nullopt);
  // The account's jobs in ascending ID, their names only: for choosing a job.
  base::Result<std::vector<JobName>> ListJobNamesByOwner(uint64_t user_id);
  base::Status DeleteJob(uint64_t id);
  base::Result<int64_t> CountJobs();
  base::Result<int64_t> CountEnabledJobs();
  // Write one column (and updated_at) of a job row.
  base::Status SetJobLastRun(uint64_t job_id, const base::Time& when);
  base::Status SetJobNextRun(uint64_t job_id, const base::Time& when);

  // --- run history
  base::Status CreateJobHistory(JobHistory& run);
  base::Status SaveJobHistory(JobHistory& run);
  // error_chars > 0: the error text cut to that many characters (CutText).
  base::Result<JobHistory> GetJobHistory(uint64_t id, int64_t error_chars = 0);
  // Lists are for showing: their error texts are cut to kListedErrorChars.
  // Latest start_time first, at most limit rows.
  base::Result<std::vector<JobHistory>> ListRecentJobHistories(int64_t limit, Preload preload,
                                                               Owner owner = std::nullopt);
  // The paged history: matching rows, latest start_time first, Job.Config
  // loaded (or only the names with Preload::kNames). `matching`, when the
  // caller has just counted, is CountHistory's figure and saves counting again.
  base::Result<int64_t> CountHistory(const HistoryFilter& filter);
  base::Result<std::vector<JobHistory>> ListHistory(const HistoryFilter& filter, int64_t offset,
                                                    int64_t limit,
                                                    Preload preload = Preload::kJobConfig,
                                                    std::optional<int64_t> matching = {});
  base::Result<int64_t> CountJobHistories();
  base::Result<int64_t> CountJobHistoriesByStatus(const std::vector<std::string>& statuses,
                                                  Owner owner = std::nullopt);
  // status "running" and no end time.
  base::Result<int64_t> CountActiveRuns(Owner owner = std::nullopt);
  // Rows with that status whose end time lies in [from, to).
  base::Result<int64_t> CountJobHistoriesEndedBetween(std::string_view status,
                                                      const base::Time& from, const base::Time& to,
                                                      Owner owner = std::nullopt);
  // Closes every row still "running" without end time as "failed" with the
  // given end time and message; returns how many rows it closed.
  base::Result<int64_t> FailRunningJobHistories(const base::Time& end_time,
                                                std::string_view message);
  // Deletes every run with its file records and notification deliveries.
  base::Status ClearJobHistory();
  // Counts every job's runs anew (the counts are kept by triggers; a file
  // from elsewhere may hold any counts).
  base::Status RebuildRunCounts();

  // --- audit log
  base::Status CreateAuditEvent(AuditEvent& event);
  base::Result<int64_t> CountAuditEvents(const AuditFilter& filter);
  // Newest first (created_at, then id).
  base::Result<std::vector<AuditEvent>> ListAuditEvents(const AuditFilter& filter, int64_t offset,
                                                        int64_t limit);
  // Deletes events created before `before`; returns how many.
  base::Result<int64_t> PruneAuditEvents(const base::Time& before);

  // --- the files of a run
  // Inserts when ID is 0 (and sets it), else updates (save rule).
  base::Status SaveJobRunFile(JobRunFile& file);
  // SaveJobRunFile for each, in one transaction: all or none.
  base::Status SaveJobRunFiles(std::vector<JobRunFile>& files);
  // The run's files in ascending ID, at most limit from offset.
  base::Result<std::vector<JobRunFile>> ListJobRunFiles(uint64_t history_id, int64_t offset,
                                                        int64_t limit);
  base::Result<JobRunFileCounts> CountJobRunFiles(uint64_t history_id);

  // --- API keys (only the digest of a key is stored)
  base::Status CreateApiKey(ApiKey& key);
  base::Result<ApiKey> GetApiKey(uint64_t id);
  base::Result<ApiKey> GetApiKeyByDigest(std::string_view digest);
  // Oldest first; one account's (owner set) or everyone's.
  base::Result<std::vector<ApiKey>> ListApiKeys(Owner owner);
  base::Status DeleteApiKey(uint64_t id);  // no row: still success
  base::Status SetApiKeyLastUsed(uint64_t id, const base::Time& when);

  // --- notification deliveries
  base::Status CreateNotificationDelivery(NotificationDelivery& delivery);
  // The run's deliveries in the order they were made (by ID).
  base::Result<std::vector<NotificationDelivery>> ListNotificationDeliveries(uint64_t history_id);

  // --- worker hosts (db/workers.cpp); names are unique: a second one is
  // refused with kConflict
  base::Result<std::vector<Worker>> ListWorkers();  // ascending ID
  base::Result<Worker> GetWorker(uint64_t id);
  base::Status CreateWorker(Worker& worker);
  base::Status UpdateWorker(Worker& worker);  // save rule
  base::Status DeleteWorker(uint64_t id);     // no row: still success

  // --- maintenance
  // A number that changes whenever the store's contents may have changed
  // (a commit of this process or of another one), unique to this handle's
  // contents: what was read under one generation may be kept and shown
  // again while the generation stays the same.
  base::Result<uint64_t> Generation();
  // The same without waiting for anything (for an I/O thread): empty when it
  // cannot be had at once.
  std::optional<uint64_t> TryGeneration();
  // A cheap sign of life for health checks: the file can still be opened
  // and a connection answers a query on the schema.
  base::Status Ping();
  base::Status Vacuum();
  // A consistent copy of the whole database into dest_path (SQLite's online
  // backup), taken while other connections keep working.
  base::Status BackupTo(const std::string& dest_path);
  // Runs fn with the writer connection, its turn taken (for what has no
  // accessor here). fn must not keep the pointer nor call back into this handle.
  base::Status WithConnection(const std::function<base::Status(sqlite3*)>& fn);

 private:
  std::string path_;
  std::unique_ptr<Pool> pool_;
};

// Creates the directory of path (0755, parents too), opens the database
// (write-ahead log, busy timeout 5000 ms, foreign keys off) and brings the
// tables, the run indexes and the run counts in line with the records.
// Errors: "failed to create database directory: ...", "failed to connect to
// database: ...", "failed to migrate database: ...".
base::Result<std::shared_ptr<DB>> Initialize(const std::string& path);

}  // namespace ferrix::db
