#include "scheduler/execute_job.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "base/duration.h"
#include "base/layout.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "db/rclone_config.h"
#include "db/remote_paths.h"
#include "scheduler/output_pattern.h"
#include "scheduler/scheduler.h"
#include "scheduler/transfer_rules.h"

namespace ferrix::scheduler {
namespace {

using base::TrimSpace;

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

void Out(std::string_view text) { base::StdoutWrite(text); }

// A store locked by another process past its busy timeout, or a full disk,
// is usually a passing state: the closing save of a run is tried again for
// about three minutes (waits of 1, 2, 4, 8, 16, then 30 s), so that the row
// does not claim "running" for a run that has ended.
constexpr int kHistorySaveRetries = 9;
std::chrono::seconds HistorySaveRetryDelay(int attempt) {
  return std::chrono::seconds(std::min(1 << std::min(attempt, 5), 30));
}

std::string SourceRoot(const db::TransferConfig& c) { return db::SourceRemote(c); }

std::string DestFile(const db::TransferConfig& c, const std::string& dest_name) {
  return db::RemoteFile(db::DestinationRemote(c), dest_name);
}

// One tool call: the path is read anew each time; output and error text are
// cleared of the secrets the remote definitions hold. A call still going at
// the run's deadline is stopped and reports timed_out.
struct ToolRun {
  std::string output;
  std::optional<std::string> error;
  bool timed_out = false;
};

ToolRun RunTool(const std::vector<std::string>& args, const std::vector<std::string>& secrets,
                std::chrono::steady_clock::time_point deadline) {
  std::vector<std::string> argv{db::RclonePath()};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessResult r = base::RunCombined(argv, base::RunLimits{deadline});
  ToolRun run;
  run.output = db::RedactSecrets(r.output, secrets);
  if (r.error) run.error = db::RedactSecrets(r.error->message, secrets);
  run.timed_out = r.timed_out;
  return run;
}

// The job's limit; a value outside the accepted range (written to the store
// by hand) reads as the default.
std::chrono::seconds TimeLimitOf(const db::Job& job) {
  const int64_t s = job.TimeLimitSeconds;
  return std::chrono::seconds(
      s >= 1 && s <= db::kMaxTimeLimitSeconds ? s : db::kDefaultTimeLimitSeconds);
}

}  // namespace

std::vector<std::string> SplitRcloneFlags(std::string_view flags) {
  std::vector<std::string> out;
  if (flags.empty()) return out;
  for (;;) {
    size_t sp = flags.find(' ');
    out.emplace_back(flags.substr(0, sp));
    if (sp == std::string_view::npos) break;
    flags.remove_prefix(sp + 1);
  }
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  return "[" + Join(items, " ") + "]";
}

std::optional<bool> SizeSaysEmpty(std::string_view size_output) {
  std::string_view first = size_output.substr(0, size_output.find('\n'));
  first = TrimSpace(first);
  size_t colon = first.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view second = first.substr(colon + 1);
  second = second.substr(0, second.find(':'));
  return TrimSpace(second) == "0";
}

std::vector<std::string> SplitListing(std::string_view listing_output) {
  std::string_view text = TrimSpace(listing_output);
  std::vector<std::string> pieces;
  for (;;) {
    size_t nl = text.find('\n');
    pieces.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return pieces;
}

RunCommands SizeAndListingArgs(const db::TransferConfig& c) {
  const std::string path = db::GetConfigRclonePath(c);
  return {
      {"--config", path, "size", "--include", c.FilePattern, SourceRoot(c)},
      {"--config", path, "lsf", "--include", c.FilePattern, SourceRoot(c)},
  };
}

std::vector<std::string> TransferArgs(const db::TransferConfig& c, const std::string& file,
                                      const std::string& dest_name) {
  std::vector<std::string> args{"--config",         db::GetConfigRclonePath(c),
                                "moveto",           "--progress",
                                "--stats-one-line", "--verbose",
                                "--stats",          "1s"};
  for (std::string& flag : SplitRcloneFlags(c.RcloneFlags)) args.push_back(std::move(flag));
  args.push_back(db::RemoteFile(SourceRoot(c), file));
  args.push_back(DestFile(c, dest_name));
  return args;
}

std::vector<std::string> ArchiveArgs(const db::TransferConfig& c, const std::string& file,
                                     const std::string& dest_name) {
  return {"--config", db::GetConfigRclonePath(c), "copyto", DestFile(c, dest_name),
          db::RemoteFile(db::ArchiveRemote(c), file)};
}

base::Status Scheduler::CheckBeforeRun(const db::TransferConfig& config,
                                       bool* owner_is_admin) const {
  // The owner's rights as they stand now; an account that is gone has none.
  auto owner = db_->GetUserByID(config.CreatedBy);
  *owner_is_admin = owner && owner->IsAdmin;
  return CheckTransferConfig(rules_, config, *owner_is_admin);
}

std::string_view FinalStatus(const RunTally& tally, bool archiving) {
  if (tally.stopped) return db::kStatusFailed;
  if (tally.failed == 0 && tally.archive_errors == 0) return db::kStatusCompleted;
  // Any error of an archiving run, a failed move included, reads as an
  // archive error: the status the run history has always shown for it.
  if (archiving) return db::kStatusCompletedWithArchiveError;
  return db::kStatusCompletedWithErrors;
}

namespace {

// The job with its configuration, or nullopt (with its log line) when the job
// or its configuration cannot be had.
std::optional<db::Job> LoadRunnableJob(db::DB& store, uint64_t job_id) {
  auto loaded = store.GetJob(job_id, /*with_config=*/true);
  if (!loaded) {
    Out(fmt::format("Error loading job {}: {}\n", job_id, loaded.error()));
    return std::nullopt;
  }
  if (loaded->Config.ID == 0) {
    Out(fmt::format("Error: job {} has no associated config\n", job_id));
    return std::nullopt;
  }
  const db::TransferConfig& config = loaded->Config;
  Out(fmt::format("Loaded job {} with config: source={}:{}, dest={}:{}\n", job_id,
                  config.SourceType, config.SourcePath, config.DestinationType,
                  config.DestinationPath));
  return std::move(*loaded);
}

// What became of one entry of the listing.
enum class FileOutcome {
  kSkipped,            // a directory: nothing done, nothing counted
  kFailed,             // refused or its move failed: still in the source
  kMoved,              // at the destination (and archived when asked)
  kArchiveFailed,      // at the destination, its archive copy failed
  kTimedOutInMove,     // the time limit stopped the move
  kTimedOutInArchive,  // the time limit stopped the archive copy (the file moved)
};

// One run of a job from its history row to its closing save.
class JobRun {
 public:
  JobRun(db::DB& store, uint64_t job_id, const db::Job& job, const TransferRules& rules)
      : store_(store),
        job_id_(job_id),
        config_(job.Config),
        rules_(rules),
        archiving_(config_.ArchiveEnabled && !config_.ArchivePath.empty()),
        limit_(TimeLimitOf(job)) {}

  // Makes the history row ("running") and stamps the job's last run; false
  // when the row cannot be made.
  bool Begin();
  // Ends the run as failed with this text.
  void FailRun(std::string message);
  // The size check, the listing and every file, then the closing save; false
  // when the run ended early (FailRun or the time limit).
  bool Transfer(bool owner_is_admin);
  const db::JobHistory& History() const { return history_; }

 private:
  ToolRun Tool(const std::vector<std::string>& args) const {
    return RunTool(args, secrets_, deadline_);
  }
  std::optional<std::vector<std::string>> ListFiles(const std::vector<std::string>& listing_args);
  bool TransferAll(const std::vector<std::string>& files);
  FileOutcome TransferOne(const std::string& file);
  FileOutcome ArchiveOne(const std::string& file, const std::string& dest_name);
  void EndTimedOut(std::string_view during);
  void Finish();
  void Save();

  db::DB& store_;
  const uint64_t job_id_;
  const db::TransferConfig& config_;
  const TransferRules& rules_;
  const bool archiving_;
  const std::chrono::seconds limit_;
  bool owner_is_admin_ = false;
  std::vector<std::string> secrets_;
  std::chrono::steady_clock::time_point deadline_;
  db::JobHistory history_;
  RunTally tally_;
  std::vector<std::string> errors_;  // one line per failed file, in order
};

bool JobRun::Begin() {
  history_.JobID = job_id_;
  history_.StartTime = base::Time::Now();
  history_.Status = std::string(db::kStatusRunning);
  if (auto st = store_.CreateJobHistory(history_); !st) {
    Out(fmt::format("Error creating job history for job {}: {}\n", job_id_, st.error()));
    return false;
  }
  if (auto st = store_.SetJobLastRun(job_id_, history_.StartTime); !st) {
    Out(fmt::format("Error updating job last run time for job {}: {}\n", job_id_, st.error()));
  }
  return true;
}

void JobRun::Save() {
  // Tool output can be any size; no page shows more than this.
  history_.ErrorMessage = base::CutText(std::move(history_.ErrorMessage), db::kShownErrorChars);
  for (int attempt = 0;; ++attempt) {
    auto st = store_.SaveJobHistory(history_);
    if (st) return;
    Out(fmt::format("Error updating job history for job {}: {}\n", job_id_, st.error()));
    if (attempt == kHistorySaveRetries) return;
    std::this_thread::sleep_for(HistorySaveRetryDelay(attempt));
  }
}

void JobRun::FailRun(std::string message) {
  tally_.stopped = true;
  history_.Status = std::string(FinalStatus(tally_, archiving_));
  history_.FilesTransferred = tally_.moved;
  history_.ErrorMessage = std::move(message);
  history_.EndTime = base::Time::Now();
  Save();
}

// Past the limit the run ends at once; files moved so far stay counted, the
// file in flight stays where the stopped tool left it.
void JobRun::EndTimedOut(std::string_view during) {
  const std::string text = fmt::format(
      "timed out after {}", base::FormatDuration(std::chrono::nanoseconds(limit_).count()));
  Out(fmt::format("Job {} {} during {}\n", job_id_, text, during));
  FailRun(errors_.empty() ? text : text + "\n" + Join(errors_, "\n"));
}

bool JobRun::Transfer(bool owner_is_admin) {
  owner_is_admin_ = owner_is_admin;
  secrets_ = db::SecretsOfRemoteFile(db::GetConfigRclonePath(config_));
  const RunCommands commands = SizeAndListingArgs(config_);
  deadline_ = std::chrono::steady_clock::now() + limit_;

  ToolRun size = Tool(commands.size);
  Out(fmt::format("Running rclone size: {}\nOutput: {}\n", FormatList(commands.size), size.output));
  if (size.timed_out) {
    EndTimedOut("the size check");
    return false;
  }
  if (size.error) {
    Out(fmt::format("Error running rclone size: {}\nOutput: {}\n", *size.error, size.output));
    FailRun(fmt::format("Size Check Error: {}\nOutput: {}", *size.error, size.output));
    return false;
  }
  if (SizeSaysEmpty(size.output) == std::optional<bool>(true)) {
    Out(fmt::format("No files to transfer for job {}\n", job_id_));
  } else {
    std::optional<std::vector<std::string>> files = ListFiles(commands.listing);
    if (!files || !TransferAll(*files)) return false;
  }
  Finish();
  return true;
}

std::optional<std::vector<std::string>> JobRun::ListFiles(
    const std::vector<std::string>& listing_args) {
  Out(fmt::format("Listing files for job {}: rclone {}\n", job_id_, Join(listing_args, " ")));
  ToolRun listing = Tool(listing_args);
  if (listing.timed_out) {
    EndTimedOut("the listing");
    return std::nullopt;
  }
  if (listing.error) {
    Out(fmt::format("Error listing files for job {}: {}\n", job_id_, *listing.error));
    FailRun(fmt::format("File Listing Error: {}\nOutput: {}", *listing.error, listing.output));
    return std::nullopt;
  }
  std::vector<std::string> files = SplitListing(listing.output);
  Out(fmt::format("Found {} files to transfer for job {}\n", files.size(), job_id_));
  return files;
}

bool JobRun::TransferAll(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    switch (TransferOne(file)) {
      case FileOutcome::kSkipped:
        break;
      case FileOutcome::kFailed:
        ++tally_.failed;
        break;
      case FileOutcome::kMoved:
        ++tally_.moved;
        break;
      case FileOutcome::kArchiveFailed:
        ++tally_.moved;
        ++tally_.archive_errors;
        break;
      case FileOutcome::kTimedOutInMove:
        EndTimedOut("the transfer of " + file);
        return false;
      case FileOutcome::kTimedOutInArchive:
        ++tally_.moved;  // it did reach the destination
        EndTimedOut("the archive copy of " + file);
        return false;
    }
  }
  return true;
}

FileOutcome JobRun::TransferOne(const std::string& file) {
  if (file.empty()) return FileOutcome::kSkipped;
  // The listing names subdirectories too ("sub/"); moving one would move
  // everything in it, whatever the file pattern says.
  if (file.back() == '/') {
    Out(fmt::format("Skipping directory {} for job {}\n", file, job_id_));
    return FileOutcome::kSkipped;
  }
  Out(fmt::format("Processing file: {} for job {}\n", file, job_id_));
  std::string dest_name = file;
  if (!config_.OutputPattern.empty()) {
    dest_name = ProcessOutputPattern(config_.OutputPattern, file);
    Out(fmt::format("Renaming file from {} to {} for job {}\n", file, dest_name, job_id_));
  }
  if (auto allowed = CheckLocalDestinationFile(rules_, config_, dest_name, owner_is_admin_);
      !allowed) {
    Out(fmt::format("Refusing to transfer file {} for job {}: {}\n", file, job_id_,
                    allowed.error()));
    errors_.push_back(fmt::format("File {}: {}", file, allowed.error()));
    return FileOutcome::kFailed;
  }
  if (!config_.RcloneFlags.empty()) {
    Out(fmt::format("Added custom flags for job {}: {}\n", job_id_,
                    FormatList(SplitRcloneFlags(config_.RcloneFlags))));
  }

  const std::vector<std::string> transfer_args = TransferArgs(config_, file, dest_name);
  Out(fmt::format("Executing rclone transfer command for job {}, file {}: rclone {}\n", job_id_,
                  file, Join(transfer_args, " ")));
  ToolRun transfer = Tool(transfer_args);
  Out(fmt::format("Output for file {}: {}\n", file, transfer.output));
  if (transfer.timed_out) return FileOutcome::kTimedOutInMove;
  if (transfer.error) {
    Out(fmt::format("Error transferring file {} for job {}: {}\n", file, job_id_, *transfer.error));
    errors_.push_back(fmt::format("File {}: {}", file, *transfer.error));
    return FileOutcome::kFailed;
  }
  Out(fmt::format("Successfully transferred file {} for job {}\n", file, job_id_));
  return archiving_ ? ArchiveOne(file, dest_name) : FileOutcome::kMoved;
}

// The move took the file out of the source, so the copy is made from its new
// place at the destination; a failure leaves it there.
FileOutcome JobRun::ArchiveOne(const std::string& file, const std::string& dest_name) {
  Out(fmt::format("Archiving file {} for job {}\n", file, job_id_));
  const std::vector<std::string> archive_args = ArchiveArgs(config_, file, dest_name);
  Out(fmt::format("Executing rclone archive command for job {}, file {}: rclone {}\n", job_id_,
                  file, Join(archive_args, " ")));
  ToolRun archive = Tool(archive_args);
  Out(fmt::format("Output for file {}: {}\n", file, archive.output));
  if (archive.timed_out) return FileOutcome::kTimedOutInArchive;
  if (archive.error) {
    Out(fmt::format("Warning: Error archiving file {} for job {}: {}\n", file, job_id_,
                    *archive.error));
    errors_.push_back(fmt::format("Archive error for file {}: {}", file, *archive.error));
    return FileOutcome::kArchiveFailed;
  }
  return FileOutcome::kMoved;
}

void JobRun::Finish() {
  history_.FilesTransferred = tally_.moved;
  if (!errors_.empty()) {
    history_.ErrorMessage =
        fmt::format("Transfer completed with {} errors:\n{}", errors_.size(), Join(errors_, "\n"));
  }
  history_.EndTime = base::Time::Now();
  history_.Status = std::string(FinalStatus(tally_, archiving_));
  Save();
}

// Stores the entry's next activation, when the job has an entry.
void SaveNextRun(db::DB& store, uint64_t job_id, std::optional<base::Time> next) {
  if (!next || next->IsZero()) return;
  if (auto st = store.SetJobNextRun(job_id, *next); !st) {
    Out(fmt::format("Error updating next run time for job {}: {}\n", job_id, st.error()));
  } else {
    Out(fmt::format("Next run time for job {}: {}\n", job_id, base::FormatRFC3339(*next)));
  }
}

}  // namespace

void Scheduler::executeJob(uint64_t job_id) {
  Out(fmt::format("Starting execution of job {}\n", job_id));
  std::optional<db::Job> job = LoadRunnableJob(*db_, job_id);
  if (!job) return;
  JobRun run(*db_, job_id, *job, rules_);
  if (!run.Begin()) return;
  struct Ended {
    const Scheduler& scheduler;
    const JobRun& run;
    ~Ended() {
      if (run.History().EndTime) scheduler.RunEnded(run.History());
    }
  } ended{*this, run};

  // Checked again here: the store may have been edited, a symlink planted or
  // the owner's rights changed since the configuration was saved.
  bool owner_is_admin = false;
  if (auto allowed = CheckBeforeRun(job->Config, &owner_is_admin); !allowed) {
    Out(fmt::format("Refusing to run job {}: {}\n", job_id, allowed.error()));
    run.FailRun(fmt::format("Configuration refused: {}", allowed.error()));
    return;
  }
  if (!run.Transfer(owner_is_admin)) return;
  // The entry table is read under the lock; the store is written after it.
  SaveNextRun(*db_, job_id, NextRunOf(job_id));
}

}  // namespace ferrix::scheduler
