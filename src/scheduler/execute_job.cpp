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

std::string SourceRoot(const db::TransferConfig& c) {
  return fmt::format("source_{}:{}", c.ID, c.SourcePath);
}

std::string DestFile(const db::TransferConfig& c, const std::string& dest_name) {
  return fmt::format("dest_{}:{}/{}", c.ID, c.DestinationPath, dest_name);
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
  args.push_back(fmt::format("{}/{}", SourceRoot(c), file));
  args.push_back(DestFile(c, dest_name));
  return args;
}

std::vector<std::string> ArchiveArgs(const db::TransferConfig& c, const std::string& file,
                                     const std::string& dest_name) {
  return {"--config", db::GetConfigRclonePath(c), "copyto", DestFile(c, dest_name),
          fmt::format("source_{}:{}/{}", c.ID, c.ArchivePath, file)};
}

base::Status Scheduler::CheckBeforeRun(const db::TransferConfig& config,
                                       bool* owner_is_admin) const {
  // The owner's rights as they stand now; an account that is gone has none.
  auto owner = db_->GetUserByID(config.CreatedBy);
  *owner_is_admin = owner && owner->IsAdmin;
  return CheckTransferConfig(rules_, config, *owner_is_admin);
}

void Scheduler::executeJob(uint64_t job_id) {
  Out(fmt::format("Starting execution of job {}\n", job_id));

  auto loaded = db_->GetJob(job_id, /*with_config=*/true);
  if (!loaded) {
    Out(fmt::format("Error loading job {}: {}\n", job_id, loaded.error()));
    return;
  }
  const db::Job& job = *loaded;
  if (job.Config.ID == 0) {
    Out(fmt::format("Error: job {} has no associated config\n", job_id));
    return;
  }
  const db::TransferConfig& config = job.Config;
  Out(fmt::format("Loaded job {} with config: source={}:{}, dest={}:{}\n", job_id,
                  config.SourceType, config.SourcePath, config.DestinationType,
                  config.DestinationPath));

  db::JobHistory history;
  history.JobID = job_id;
  history.StartTime = base::Time::Now();
  history.Status = std::string(db::kStatusRunning);
  if (auto st = db_->CreateJobHistory(history); !st) {
    Out(fmt::format("Error creating job history for job {}: {}\n", job_id, st.error()));
    return;
  }
  if (auto st = db_->SetJobLastRun(job_id, history.StartTime); !st) {
    Out(fmt::format("Error updating job last run time for job {}: {}\n", job_id, st.error()));
  }

  auto save_history = [&] {
    // Tool output can be any size; no page shows more than this.
    history.ErrorMessage = base::CutText(std::move(history.ErrorMessage), db::kShownErrorChars);
    for (int attempt = 0;; ++attempt) {
      auto st = db_->SaveJobHistory(history);
      if (st) return;
      Out(fmt::format("Error updating job history for job {}: {}\n", job_id, st.error()));
      if (attempt == kHistorySaveRetries) return;
      std::this_thread::sleep_for(HistorySaveRetryDelay(attempt));
    }
  };
  // Checked again here: the store may have been edited, a symlink planted or
  // the owner's rights changed since the configuration was saved.
  bool owner_is_admin = false;
  if (auto allowed = CheckBeforeRun(config, &owner_is_admin); !allowed) {
    Out(fmt::format("Refusing to run job {}: {}\n", job_id, allowed.error()));
    history.Status = std::string(db::kStatusFailed);
    history.ErrorMessage = fmt::format("Configuration refused: {}", allowed.error());
    history.EndTime = base::Time::Now();
    save_history();
    return;
  }
  const bool archiving = config.ArchiveEnabled && !config.ArchivePath.empty();
  const std::vector<std::string> secrets = db::SecretsOfRemoteFile(db::GetConfigRclonePath(config));
  const RunCommands commands = SizeAndListingArgs(config);

  const std::chrono::seconds limit = TimeLimitOf(job);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto run_tool = [&](const std::vector<std::string>& args) {
    return RunTool(args, secrets, deadline);
  };
  int64_t transferred = 0;
  std::vector<std::string> errors;
  // Past the limit the run ends at once; files moved so far stay counted, the
  // file in flight stays where the stopped tool left it.
  const auto end_timed_out = [&](std::string_view during) {
    const std::string text = fmt::format(
        "timed out after {}", base::FormatDuration(std::chrono::nanoseconds(limit).count()));
    Out(fmt::format("Job {} {} during {}\n", job_id, text, during));
    history.Status = std::string(db::kStatusFailed);
    history.FilesTransferred = transferred;
    history.ErrorMessage = errors.empty() ? text : text + "\n" + Join(errors, "\n");
    history.EndTime = base::Time::Now();
    save_history();
  };

  ToolRun size = run_tool(commands.size);
  Out(fmt::format("Running rclone size: {}\nOutput: {}\n", FormatList(commands.size), size.output));
  if (size.timed_out) return end_timed_out("the size check");
  if (size.error) {
    Out(fmt::format("Error running rclone size: {}\nOutput: {}\n", *size.error, size.output));
    history.Status = std::string(db::kStatusFailed);
    history.ErrorMessage =
        fmt::format("Size Check Error: {}\nOutput: {}", *size.error, size.output);
    history.EndTime = base::Time::Now();
    save_history();
    return;
  }

  if (SizeSaysEmpty(size.output) == std::optional<bool>(true)) {
    Out(fmt::format("No files to transfer for job {}\n", job_id));
  } else {
    Out(fmt::format("Listing files for job {}: rclone {}\n", job_id, Join(commands.listing, " ")));
    ToolRun listing = run_tool(commands.listing);
    if (listing.timed_out) return end_timed_out("the listing");
    if (listing.error) {
      Out(fmt::format("Error listing files for job {}: {}\n", job_id, *listing.error));
      history.Status = std::string(db::kStatusFailed);
      history.ErrorMessage =
          fmt::format("File Listing Error: {}\nOutput: {}", *listing.error, listing.output);
      history.EndTime = base::Time::Now();
      save_history();
      return;
    }
    const std::vector<std::string> files = SplitListing(listing.output);
    Out(fmt::format("Found {} files to transfer for job {}\n", files.size(), job_id));

    const std::vector<std::string> flags = SplitRcloneFlags(config.RcloneFlags);
    for (const std::string& file : files) {
      if (file.empty()) continue;
      // The listing names subdirectories too ("sub/"); moving one would move
      // everything in it, whatever the file pattern says.
      if (file.back() == '/') {
        Out(fmt::format("Skipping directory {} for job {}\n", file, job_id));
        continue;
      }
      Out(fmt::format("Processing file: {} for job {}\n", file, job_id));
      std::string dest_name = file;
      if (!config.OutputPattern.empty()) {
        dest_name = ProcessOutputPattern(config.OutputPattern, file);
        Out(fmt::format("Renaming file from {} to {} for job {}\n", file, dest_name, job_id));
      }
      if (auto allowed = CheckLocalDestinationFile(rules_, config, dest_name, owner_is_admin);
          !allowed) {
        Out(fmt::format("Refusing to transfer file {} for job {}: {}\n", file, job_id,
                        allowed.error()));
        errors.push_back(fmt::format("File {}: {}", file, allowed.error()));
        continue;
      }
      if (!config.RcloneFlags.empty()) {
        Out(fmt::format("Added custom flags for job {}: {}\n", job_id, FormatList(flags)));
      }

      const std::vector<std::string> transfer_args = TransferArgs(config, file, dest_name);
      Out(fmt::format("Executing rclone transfer command for job {}, file {}: rclone {}\n", job_id,
                      file, Join(transfer_args, " ")));
      ToolRun transfer = run_tool(transfer_args);
      Out(fmt::format("Output for file {}: {}\n", file, transfer.output));
      if (transfer.timed_out) return end_timed_out("the transfer of " + file);
      if (transfer.error) {
        Out(fmt::format("Error transferring file {} for job {}: {}\n", file, job_id,
                        *transfer.error));
        errors.push_back(fmt::format("File {}: {}", file, *transfer.error));
        continue;
      }
      Out(fmt::format("Successfully transferred file {} for job {}\n", file, job_id));

      if (archiving) {
        // The move took the file out of the source, so the copy is made from
        // its new place at the destination; a failure leaves it there.
        Out(fmt::format("Archiving file {} for job {}\n", file, job_id));
        const std::vector<std::string> archive_args = ArchiveArgs(config, file, dest_name);
        Out(fmt::format("Executing rclone archive command for job {}, file {}: rclone {}\n", job_id,
                        file, Join(archive_args, " ")));
        ToolRun archive = run_tool(archive_args);
        Out(fmt::format("Output for file {}: {}\n", file, archive.output));
        if (archive.timed_out) {
          ++transferred;  // it did reach the destination
          return end_timed_out("the archive copy of " + file);
        }
        if (archive.error) {
          Out(fmt::format("Warning: Error archiving file {} for job {}: {}\n", file, job_id,
                          *archive.error));
          errors.push_back(fmt::format("Archive error for file {}: {}", file, *archive.error));
        }
      }
      ++transferred;
    }
  }

  history.FilesTransferred = transferred;
  if (!errors.empty()) {
    history.ErrorMessage =
        fmt::format("Transfer completed with {} errors:\n{}", errors.size(), Join(errors, "\n"));
  }
  history.EndTime = base::Time::Now();
  if (history.ErrorMessage.empty()) {
    history.Status = std::string(db::kStatusCompleted);
  } else if (archiving) {
    history.Status = std::string(db::kStatusCompletedWithArchiveError);
  } else {
    history.Status = std::string(db::kStatusCompletedWithErrors);
  }
  save_history();

  // The entry table is read under the lock; the store is written after it.
  std::optional<base::Time> next = NextRunOf(job_id);
  if (next && !next->IsZero()) {
    if (auto st = db_->SetJobNextRun(job_id, *next); !st) {
      Out(fmt::format("Error updating next run time for job {}: {}\n", job_id, st.error()));
    } else {
      Out(fmt::format("Next run time for job {}: {}\n", job_id, base::FormatRFC3339(*next)));
    }
  }
}

}  // namespace ferrix::scheduler
