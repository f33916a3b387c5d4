#include "scheduler/execute_job.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "base/layout.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "db/rclone_config.h"
#include "scheduler/output_pattern.h"
#include "scheduler/scheduler.h"

namespace ferrix::scheduler {
namespace {

// Length of the white-space character at the start of s (ASCII and the Unicode
// spaces), 0 when there is none.
size_t SpaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    return d == 0x85 || d == 0xA0 ? 2 : 0;
  }
  if ((c == 0xE1 || c == 0xE2 || c == 0xE3) && s.size() >= 3) {
    uint32_t cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3Fu) << 6) |
                  (static_cast<unsigned char>(s[2]) & 0x3Fu);
    bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                 cp == 0x202F || cp == 0x205F || cp == 0x3000;
    return space ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character that ends s, 0 when there is none.
size_t SpaceAtEnd(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (SpaceAtStart(tail) == n) return n;
  }
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAtStart(s)) s.remove_prefix(n);
  while (size_t n = SpaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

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
// cleared of the secrets the remote definitions hold.
struct ToolRun {
  std::string output;
  std::optional<std::string> error;
};

ToolRun RunTool(const std::vector<std::string>& args, const std::vector<std::string>& secrets) {
  std::vector<std::string> argv{db::RclonePath()};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessResult r = base::RunCombined(argv);
  ToolRun run;
  run.output = db::RedactSecrets(r.output, secrets);
  if (r.error) run.error = db::RedactSecrets(r.error->message, secrets);
  return run;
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
  const bool archiving = config.ArchiveEnabled && !config.ArchivePath.empty();
  const std::vector<std::string> secrets = db::SecretsOfRemoteFile(db::GetConfigRclonePath(config));
  const RunCommands commands = SizeAndListingArgs(config);

  ToolRun size = RunTool(commands.size, secrets);
  Out(fmt::format("Running rclone size: {}\nOutput: {}\n", FormatList(commands.size), size.output));
  if (size.error) {
    Out(fmt::format("Error running rclone size: {}\nOutput: {}\n", *size.error, size.output));
    history.Status = std::string(db::kStatusFailed);
    history.ErrorMessage =
        fmt::format("Size Check Error: {}\nOutput: {}", *size.error, size.output);
    history.EndTime = base::Time::Now();
    save_history();
    return;
  }

  int64_t transferred = 0;
  std::vector<std::string> errors;
  if (SizeSaysEmpty(size.output) == std::optional<bool>(true)) {
    Out(fmt::format("No files to transfer for job {}\n", job_id));
  } else {
    Out(fmt::format("Listing files for job {}: rclone {}\n", job_id, Join(commands.listing, " ")));
    ToolRun listing = RunTool(commands.listing, secrets);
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
      if (!config.RcloneFlags.empty()) {
        Out(fmt::format("Added custom flags for job {}: {}\n", job_id, FormatList(flags)));
      }

      const std::vector<std::string> transfer_args = TransferArgs(config, file, dest_name);
      Out(fmt::format("Executing rclone transfer command for job {}, file {}: rclone {}\n", job_id,
                      file, Join(transfer_args, " ")));
      ToolRun transfer = RunTool(transfer_args, secrets);
      Out(fmt::format("Output for file {}: {}\n", file, transfer.output));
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
        ToolRun archive = RunTool(archive_args, secrets);
        Out(fmt::format("Output for file {}: {}\n", file, archive.output));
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
