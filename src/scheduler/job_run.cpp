/*
 * Carries one job run from its history row to its final status. Begin creates the row, starts the
 * record writer and registers the run with ServerLiveRuns; Transfer then takes a worker if the
 * config has a tag, starts a tool, lists the source and moves the files in passes, with waits
 * before the retries. The threads of a pass share files_, current_ and the stop state under mu_,
 * and the first stop recorded ends the loops. Transfer closes the run through FailRun when setup
 * or listing fails, otherwise through Finish, which tallies the files.
 */
#include "scheduler/job_run.h"

#include <algorithm>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/log.h"
#include "base/strings.h"
#include "db/rclone_config.h"
#include "db/remote_paths.h"
#include "scheduler/execute_job.h"
#include "scheduler/output_pattern.h"
#include "scheduler/scheduler.h"
#include "transfer/daemon_tool.h"
#include "transfer/process_tool.h"
#include "transfer/worker_tool.h"

namespace ferrix::scheduler {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A store locked by another process past its busy timeout, or a full disk,
// is usually a passing state: the closing save of a run is tried again for
// about three minutes (waits of 1, 2, 4, 8, 16, then 30 s), so that the row
// does not claim "running" for a run that has ended.
constexpr int kHistorySaveRetries = 9;
// The inner min keeps the shift at 5 or less, and the 32 it gives is cut to 30. Attempts 0 to 8
// sleep 31 + 4 * 30 = 151 seconds in all, plus the time the saves themselves take.
std::chrono::seconds HistorySaveRetryDelay(int attempt) {
  return std::chrono::seconds(std::min(1 << std::min(attempt, 5), 30));
}

constexpr auto kStatsEvery = std::chrono::milliseconds(500);
constexpr std::chrono::milliseconds kDaemonStartTimeout{10'000};

// The job's limit; a value outside the accepted range (written to the store
// by hand) reads as the default.
std::chrono::seconds TimeLimitOf(const db::Job& job) {
  const int64_t s = job.TimeLimitSeconds;
  return std::chrono::seconds(
      s >= 1 && s <= db::kMaxTimeLimitSeconds ? s : db::kDefaultTimeLimitSeconds);
}

// Clamped instead of replaced by a default: -3 gives no retries, and a value above the maximum
// gives the maximum.
int64_t RetriesOf(const db::Job& job) {
  return std::clamp<int64_t>(job.Retries, 0, db::kMaxRetries);
}

// Zero is out of range here and reads as the default, as a negative value does.
std::chrono::seconds RetryDelayOf(const db::Job& job) {
  const int64_t s = job.RetryDelaySeconds;
  return std::chrono::seconds(
      s >= 1 && s <= db::kMaxRetryDelaySeconds ? s : db::kDefaultRetryDelaySeconds);
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

// A reason on one line: the summary has one line per file.
std::string OneLine(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : base::TrimSpace(text)) {
    if (c == '\n' || c == '\r' || c == '\t') {
      space = true;
      continue;
    }
    // A run of breaks and tabs becomes one space, or none where a space already stands: both
    // "a\r\n\tb" and "a \nb" give "a b".
    if (space && !out.empty() && out.back() != ' ') out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::vector<std::string> NonEmpty(std::vector<std::string> items) {
  std::erase_if(items, [](const std::string& s) { return s.empty(); });
  return items;
}

}  // namespace

// The limits are brought into range once, here, so the rest of the run can use them unchecked.
// Archiving counts as on only when both the switch and a path are set.
JobRun::JobRun(db::DB& store, const db::Job& job, const TransferRules& rules)
    : store_(store),
      job_id_(job.ID),
      config_(job.Config),
      rules_(rules),
      archiving_(config_.ArchiveEnabled && !config_.ArchivePath.empty()),
      limit_(TimeLimitOf(job)),
      retries_(RetriesOf(job)),
      retry_delay_(RetryDelayOf(job)) {}

// Does nothing more for a run that has ended; one dropped half way still has its tool stopped and
// its lease given up.
JobRun::~JobRun() { Close(); }

void JobRun::Log(std::string_view text) const { base::StdoutWrite(text); }

// Without a history row the files have nothing to belong to, so that failure ends the run before
// control_ and records_ are set; this is why other methods test both for null. A failed update of
// the last run time is only logged.
bool JobRun::Begin() {
  history_.JobID = job_id_;
  history_.StartTime = base::Time::Now();
  history_.Status = std::string(db::kStatusRunning);
  if (auto st = store_.CreateJobHistory(history_); !st) {
    Log(fmt::format("Error creating job history for job {}: {}\n", job_id_, st.error()));
    return false;
  }
  if (auto st = store_.SetJobLastRun(job_id_, history_.StartTime); !st) {
    Log(fmt::format("Error updating job last run time for job {}: {}\n", job_id_, st.error()));
  }
  started_ = SteadyClock::now();
  records_ = std::make_unique<FileRecords>(store_);
  RunProgress start;
  start.HistoryID = history_.ID;
  start.JobID = job_id_;
  start.StartedAt = history_.StartTime;
  control_ = ServerLiveRuns().Add(start);
  return true;
}

void JobRun::Save() {
  // Tool output can be any size; no page shows more than this.
  history_.ErrorMessage = base::CutText(std::move(history_.ErrorMessage), db::kShownErrorChars);
  // Up to ten saves with nine waits, all on the calling thread. PlaceOnWorker saves through here
  // too, while the run's deadline is already counting.
  for (int attempt = 0;; ++attempt) {
    auto st = store_.SaveJobHistory(history_);
    if (st) return;
    Log(fmt::format("Error updating job history for job {}: {}\n", job_id_, st.error()));
    if (attempt == kHistorySaveRetries) return;
    std::this_thread::sleep_for(HistorySaveRetryDelay(attempt));
  }
}

// The tool goes first, so that nothing moves after the row says the run ended.
void JobRun::Close() {
  {
    // Of several callers only the first gets past this check, so the tool is stopped from here
    // once. ended_ also releases a thread waiting in WaitBeforeRetry.
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
  }
  cv_.notify_all();
  // The stopper captures this run and uses tool_, so it is taken away before the run is torn down.
  if (control_) control_->ClearStopper();
  if (tool_) tool_->Stop();
  // Given up last, once the tool that works on that worker has been stopped.
  lease_.reset();
}

void JobRun::FailRun(std::string message) {
  Close();
  history_.Status = std::string(db::kStatusFailed);
  history_.FilesTransferred = 0;
  history_.ErrorMessage = std::move(message);
  // A set end time also tells Transfer that the run is already closed and must not go through
  // Finish.
  history_.EndTime = base::Time::Now();
  // The file records go out before the row is saved as ended, and the live entry stays until that
  // save has returned.
  if (records_) records_->Flush();
  RecordRunMetrics(history_, 0);
  Save();
  if (control_) ServerLiveRuns().Remove(history_.ID);
}

// On false the run has already been closed by FailRun, so the caller just returns. The lease is
// stored before the path check, which lets the Close inside FailRun give it up again when the
// paths are refused.
bool JobRun::PlaceOnWorker() {
  const std::string& tag = config_.WorkerTag;
  const std::shared_ptr<WorkerPlacement> placement = ServerPlacement();
  if (!placement) {
    FailRun(fmt::format("no worker with tag {} is available", tag));
    return false;
  }
  auto lease =
      placement->Acquire(tag, deadline_, [this] { return control_ && control_->Cancelled(); });
  if (!lease) {
    FailRun(control_ && control_->Cancelled() ? "cancelled by " + control_->CancelledBy()
                                              : lease.error().message);
    return false;
  }
  lease_ = std::move(*lease);
  history_.Worker = lease_->name;
  Save();  // the row names its worker from here on
  Log(fmt::format("Running job {} on worker {}\n", job_id_, lease_->name));
  // The paths name the worker's disk, which only its roots vouch for.
  if (auto allowed = CheckWorkerLocalPaths(config_, lease_->local_roots, lease_->name); !allowed) {
    FailRun(fmt::format("Configuration refused: {}", allowed.error()));
    return false;
  }
  return true;
}

base::Status JobRun::StartWorkerTool(const std::vector<std::string>& flags) {
  transfer::WorkerToolOptions o;
  o.worker_name = lease_->name;
  o.endpoint = lease_->endpoint;
  o.run_id = history_.ID;
  o.config_path = db::GetConfigRclonePath(config_);
  o.flags = flags;
  o.secrets = secrets_;
  if (!o.endpoint.password.empty()) o.secrets.push_back(o.endpoint.password);
  o.deadline = deadline_;
  // Captures the placement and the lease's id by value and not this run, so the callback does not
  // depend on the JobRun still existing.
  o.on_lost = [placement = ServerPlacement(), id = lease_->id](const std::string& reason) {
    if (placement) placement->ReportLost(id, reason);
  };
  // A run counts as alive while ServerLiveRuns has its entry, which FailRun and Finish remove as
  // their last step.
  o.run_alive = [](uint64_t id) { return ServerLiveRuns().Get(id).has_value(); };
  auto tool = transfer::WorkerTool::Start(o);
  if (!tool) return base::Err(tool.error());
  tool_ = std::move(*tool);
  return {};
}

// A lease decides first; the engine rule matters only for runs without a worker. The process tool
// is merely constructed here, while the worker and daemon tools have a start that can fail.
base::Status JobRun::StartTool() {
  const std::vector<std::string> flags = SplitRcloneFlags(config_.RcloneFlags);
  if (lease_) return StartWorkerTool(NonEmpty(flags));
  if (rules_.Engine == config::kEngineProcess) {
    transfer::ProcessToolOptions o;
    o.tool = db::RclonePath();
    o.config_path = db::GetConfigRclonePath(config_);
    o.flags = flags;
    o.secrets = secrets_;
    o.deadline = deadline_;
    o.job_id = job_id_;
    o.log = [this](std::string_view text) { Log(text); };
    tool_ = std::make_unique<transfer::ProcessTool>(std::move(o));
    return {};
  }
  transfer::DaemonToolOptions o;
  o.tool = db::RclonePath();
  o.config_path = db::GetConfigRclonePath(config_);
  o.flags = NonEmpty(flags);
  o.secrets = secrets_;
  o.deadline = deadline_;
  // The smaller of ten seconds and the time left, rounded up to a whole millisecond: 3200.4 ms
  // left gives 3201. Past the deadline the result is 1 ms, not a negative timeout.
  o.start_timeout = std::min(
      kDaemonStartTimeout,
      std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline_ - SteadyClock::now()),
               std::chrono::milliseconds(1)));
  auto daemon = transfer::DaemonTool::Start(o);
  if (!daemon) return base::Err(daemon.error());
  Log(fmt::format("Started rclone rcd (pid {}) for job {}\n", (*daemon)->pid(), job_id_));
  tool_ = std::move(*daemon);
  return {};
}

// The first stop recorded stays; later ones change neither its kind nor its phase. The result is
// true in every case, so callers can return it, or its negation, straight away.
bool JobRun::NoteStop(StopKind kind, std::string during) {
  {
    std::lock_guard lock(mu_);
    if (stop_ == StopKind::kNone) {
      stop_ = kind;
      stop_during_ = std::move(during);
      // The tool's reason is copied at this moment, so StopText gives the same words from then on.
      if (kind == StopKind::kBroken && tool_) stop_detail_ = tool_->Broken().value_or("");
    }
  }
  cv_.notify_all();
  return true;
}

// Asking also records a cancel or a passed deadline, so the loops need no other check. A broken
// tool is not looked for here: it shows up when a call fails and StopOfFailure is asked. mu_ is
// let go before NoteStop, which takes it itself.
bool JobRun::Stopping() {
  {
    std::lock_guard lock(mu_);
    if (stop_ != StopKind::kNone) return true;
  }
  if (control_ && control_->Cancelled()) return NoteStop(StopKind::kCancelled, "the transfers");
  if (SteadyClock::now() >= deadline_) return NoteStop(StopKind::kTimedOut, "the transfers");
  return false;
}

// Tells a file's own failure from one caused by the run ending. Cancel and deadline are asked
// before the tool, so a tool that reports itself broken as well does not hide them.
JobRun::StopKind JobRun::StopOfFailure() {
  if (control_ && control_->Cancelled()) return StopKind::kCancelled;
  if (SteadyClock::now() >= deadline_) return StopKind::kTimedOut;
  if (tool_ && tool_->Broken()) return StopKind::kBroken;
  return StopKind::kNone;
}

// Callers hold mu_, since this reads stop_ and stop_detail_. With no stop the text is empty, which
// FileErrors takes to mean that no line is left out.
std::string JobRun::StopText() const {
  switch (stop_) {
    case StopKind::kTimedOut:
      return fmt::format("timed out after {}",
                         base::FormatDuration(std::chrono::nanoseconds(limit_).count()));
    case StopKind::kCancelled:
      return "cancelled by " + (control_ ? control_->CancelledBy() : std::string());
    case StopKind::kBroken:
      // A lost worker says so itself.
      return !history_.Worker.empty() ? stop_detail_ : "Transfer tool failed: " + stop_detail_;
    case StopKind::kNone:
      break;
  }
  return {};
}

// True means the run got to its end without a stop; single files may still have failed, and a
// source with no files gives true as well.
bool JobRun::Transfer(bool owner_is_admin) {
  owner_is_admin_ = owner_is_admin;
  secrets_ = db::SecretsOfRemoteFile(db::GetConfigRclonePath(config_));
  // One deadline covers all that follows: the wait for a worker, the tool's start, the passes and
  // the waits between them.
  deadline_ = SteadyClock::now() + limit_;
  if (!config_.WorkerTag.empty() && !PlaceOnWorker()) return false;
  if (auto started = StartTool(); !started) {
    Log(fmt::format("Error starting the transfer tool for job {}: {}\n", job_id_, started.error()));
    FailRun(fmt::format("Transfer tool failed to start: {}", started.error()));
    return false;
  }
  // Lets a cancel act at once: the tool is stopped under whatever call is in progress, and a retry
  // wait wakes to look at control_ again.
  control_->SetStopper([this] {
    tool_->Stop();
    cv_.notify_all();
  });
  std::thread poller;
  // The process engine gets no poller; for it, Publish works out the current file and the speed.
  if (lease_ || rules_.Engine != config::kEngineProcess) {
    polling_ = true;
    poller = std::thread([this] { PollStats(); });
  }
  // Joins the poller on every way out of the block, exceptions included, because destroying a
  // joinable std::thread ends the program. polling_ is cleared under the lock so that the poller
  // cannot miss the change between testing it and going to sleep.
  struct Joiner {
    JobRun* run;
    std::thread& t;
    ~Joiner() {
      {
        std::lock_guard lock(run->mu_);
        run->polling_ = false;
      }
      run->cv_.notify_all();
      if (t.joinable()) t.join();
    }
  };

  bool listed = false;
  {
    // The block closes before Finish is called, so no poll is running when Finish stops the tool
    // and removes the live entry.
    Joiner joiner{this, poller};
    if (CheckSize()) {
      listed = ListAndPlan();
      if (listed) {
        std::vector<size_t> all;
        for (size_t i = 0; i < files_.size(); ++i) {
          // Files refused while planning already have the failed status and are left out of the
          // pass.
          if (files_[i].record.Status.empty()) all.push_back(i);
        }
        Pass(all, 1);
        Retry();
      }
    }
  }
  // A stop or an empty source also leaves `listed` false, but without an end time, so Finish still
  // has to close the run.
  if (!listed && history_.EndTime) return false;  // FailRun closed it
  Finish();
  std::lock_guard lock(mu_);
  return stop_ == StopKind::kNone;
}

// False when the run cannot go on (FailRun or a stop), or when there is
// nothing to list (then files_ stays empty and ListAndPlan is skipped).
bool JobRun::CheckSize() {
  auto empty = tool_->Empty(db::SourceRemote(config_), config_.FilePattern);
  if (!empty) {
    if (StopKind kind = StopOfFailure(); kind != StopKind::kNone) {
      NoteStop(kind, "the size check");
      return false;
    }
    FailRun(fmt::format("Size Check Error: {}", OneLine(empty.error().message)));
    return false;
  }
  // Only a definite yes ends the run here. An empty optional means the tool could not tell, and
  // the listing decides.
  if (*empty == std::optional<bool>(true)) {
    Log(fmt::format("No files to transfer for job {}\n", job_id_));
    return false;
  }
  return true;
}

bool JobRun::ListAndPlan() {
  auto listing = tool_->List(db::SourceRemote(config_), config_.FilePattern);
  if (!listing) {
    if (StopKind kind = StopOfFailure(); kind != StopKind::kNone) {
      NoteStop(kind, "the listing");
      return false;
    }
    FailRun(fmt::format("File Listing Error: {}", OneLine(listing.error().message)));
    return false;
  }
  Log(fmt::format("Found {} files to transfer for job {}\n", listing->size(), job_id_));
  // Output names in listing order: the first file to claim one gets it.
  std::map<std::string, std::string> taken;
  for (const transfer::ListedEntry& entry : *listing) {
    if (entry.name.empty()) continue;
    // Moving a folder would move everything in it, whatever the pattern says.
    if (entry.is_dir) {
      Log(fmt::format("Skipping directory {}/ for job {}\n", entry.name, job_id_));
      continue;
    }
    Planned p;
    db::JobRunFile& rec = p.record;
    rec.JobHistoryID = history_.ID;
    rec.SourceName = entry.name;
    // A negative size counts as 0, so it cannot pull down the total that Publish adds up.
    rec.Size = std::max<int64_t>(entry.size, 0);
    rec.OutputName = config_.OutputPattern.empty()
                         ? entry.name
                         : ProcessOutputPattern(config_.OutputPattern, entry.name);
    std::string refusal;
    // If the pattern turns both a.csv and b.csv into out.csv, a.csv claims the name and b.csv is
    // refused, so two moves never aim at one output name in the same run.
    if (auto it = taken.find(rec.OutputName); it != taken.end()) {
      refusal = fmt::format("output name {} is already taken by {} in this run", rec.OutputName,
                            it->second);
    } else if (auto allowed =
                   CheckLocalDestinationFile(rules_, config_, rec.OutputName, owner_is_admin_);
               !allowed) {
      refusal = allowed.error().message;
    } else {
      taken.emplace(rec.OutputName, entry.name);
      p.retryable = true;
    }
    if (!refusal.empty()) {
      Log(fmt::format("Refusing to transfer file {} for job {}: {}\n", entry.name, job_id_,
                      refusal));
      rec.Status = std::string(db::kFileFailed);
      rec.Error = refusal;
      rec.StartedAt = rec.EndedAt = base::Time::Now();
      // files_.size() is the index this entry gets from the push_back below. Skipped folders and
      // empty names use up no index, so record keys and positions in files_ stay equal.
      SaveFile(files_.size(), rec);
    }
    files_.push_back(std::move(p));
  }
  Publish();
  return true;
}

void JobRun::Pass(const std::vector<size_t>& which, int64_t attempt) {
  {
    std::lock_guard lock(mu_);
    // The mark belongs to one pass; the loop after a stop uses it to tell which files this pass
    // never reached.
    for (size_t i : which) files_[i].attempted = false;
  }
  std::atomic<size_t> next{0};
  auto worker = [&] {
    while (!Stopping()) {
      // Each thread draws the next position from the shared counter, so no file is handed out
      // twice in a pass.
      const size_t i = next++;
      if (i >= which.size()) return;
      MoveOne(which[i], attempt);
    }
  };
  // Parallel() of 4 gives four threads for 10 files and two for 2 files. With n at 0 or 1 the
  // calling thread does the work, and an empty list ends at once.
  const size_t n = std::min<size_t>(static_cast<size_t>(tool_->Parallel()), which.size());
  if (n <= 1) {
    worker();
  } else {
    std::vector<std::thread> workers;
    for (size_t k = 0; k < n; ++k) workers.emplace_back(worker);
    for (std::thread& t : workers) t.join();
  }
  if (!Stopping()) return;
  // What the stop left untouched stays in the source, recorded as such.
  for (size_t i : which) {
    db::JobRunFile rec;
    {
      std::lock_guard lock(mu_);
      // On a retry pass an unreached file still has the failed status of its earlier attempt and
      // keeps it with its error. Only files that were never tried become skipped.
      if (files_[i].attempted || !files_[i].record.Status.empty()) continue;
      files_[i].record.Status = std::string(db::kFileSkipped);
      files_[i].record.Error = "not attempted: " + StopText();
      rec = files_[i].record;
    }
    SaveFile(i, rec);
  }
}

// Works on a copy of the record and stores it back under the lock at the end, so Publish never
// sees one half filled in. The reference stays valid because files_ no longer grows once the
// passes have begun.
void JobRun::MoveOne(size_t index, int64_t attempt) {
  Planned& file = files_[index];
  db::JobRunFile rec;
  {
    std::lock_guard lock(mu_);
    file.attempted = true;
    rec = file.record;
    current_.push_back(rec.SourceName);
  }
  const std::string& name = rec.SourceName;
  Log(fmt::format("Processing file: {} for job {}\n", name, job_id_));
  if (!config_.OutputPattern.empty()) {
    Log(fmt::format("Renaming file from {} to {} for job {}\n", name, rec.OutputName, job_id_));
  }
  if (!config_.RcloneFlags.empty()) {
    Log(fmt::format("Added custom flags for job {}: {}\n", job_id_,
                    FormatList(SplitRcloneFlags(config_.RcloneFlags))));
  }
  rec.Attempts = attempt;
  rec.StartedAt = base::Time::Now();
  // A retry starts from the record of the failed attempt, whose end time and error must not carry
  // over.
  rec.EndedAt.reset();
  rec.Error.clear();
  // During a retry files_ still holds the old failed status, so the file counts as failed until
  // this attempt is over.
  Publish();

  const std::string dest = db::DestinationRemote(config_);
  bool retryable = false;
  auto moved = tool_->MoveFile({db::SourceRemote(config_), name, dest, rec.OutputName, rec.Size});
  if (!moved) {
    const StopKind kind = StopOfFailure();
    rec.Error = OneLine(moved.error().message);
    if (kind != StopKind::kNone) {
      // The stop's reason says more than what the stopped call answered.
      NoteStop(kind, "the transfer of " + name);
      std::lock_guard lock(mu_);
      // Asked of StopText instead of derived from `kind`, because another thread may have recorded
      // a different stop first. FileErrors drops the line only if the texts are equal.
      rec.Error = StopText();
    }
    retryable = kind == StopKind::kNone;
    Log(fmt::format("Error transferring file {} for job {}: {}\n", name, job_id_, rec.Error));
    rec.Status = std::string(db::kFileFailed);
  } else {
    Log(fmt::format("Successfully transferred file {} for job {}\n", name, job_id_));
    rec.Status = std::string(db::kFileMoved);
    rec.BytesTransferred = *moved;
    if (archiving_) {
      // The move took the file out of the source, so the copy is made from
      // its new place at the destination; a failure leaves it there.
      Log(fmt::format("Archiving file {} for job {}\n", name, job_id_));
      auto copied =
          tool_->CopyFile({dest, rec.OutputName, db::ArchiveRemote(config_), name, rec.Size});
      // A failed copy leaves the file's status as moved and fills ArchiveError instead. Retry
      // picks only failed files, so the copy is not tried again.
      if (!copied) {
        const StopKind kind = StopOfFailure();
        rec.ArchiveError = OneLine(copied.error().message);
        if (kind != StopKind::kNone) {
          NoteStop(kind, "the archive copy of " + name);
          std::lock_guard lock(mu_);
          rec.ArchiveError = StopText();
        }
        Log(fmt::format("Warning: Error archiving file {} for job {}: {}\n", name, job_id_,
                        rec.ArchiveError));
      } else {
        rec.Archived = true;
        rec.ArchiveError.clear();
      }
    }
  }
  rec.EndedAt = base::Time::Now();
  SaveFile(index, rec);
  {
    std::lock_guard lock(mu_);
    // The record, the byte count and the list of current files change under one lock, so the
    // progress figures agree with each other.
    file.record = rec;
    file.retryable = retryable;
    if (rec.Status == db::kFileMoved) finished_bytes_ += rec.BytesTransferred;
    if (auto it = std::find(current_.begin(), current_.end(), name); it != current_.end()) {
      current_.erase(it);
    }
  }
  Publish();
}

void JobRun::SaveFile(size_t index, const db::JobRunFile& file) {
  if (records_) records_->Put(index, file);
}

bool JobRun::WaitBeforeRetry(std::chrono::seconds delay) {
  // The wait never runs past the deadline: with a delay of 60 s and 20 s left, it lasts 20 s and
  // the run then ends as timed out.
  const auto until = std::min(SteadyClock::now() + delay, deadline_);
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] {
    return stop_ != StopKind::kNone || ended_ || (control_ && control_->Cancelled());
  });
  // NoteStop and Stopping take mu_ themselves, so it has to be free from here on.
  lock.unlock();
  if (control_ && control_->Cancelled()) return !NoteStop(StopKind::kCancelled, "the retries");
  if (SteadyClock::now() >= deadline_)
    return !NoteStop(StopKind::kTimedOut, "the wait for a retry");
  return !Stopping();
}

void JobRun::Retry() {
  // With a delay of 60 s the rounds wait 60, 120 and 240 s. The shift stops at 20, so a high round
  // number cannot overflow it.
  for (int64_t round = 1; round <= retries_; ++round) {
    if (Stopping()) return;
    std::vector<size_t> which;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < files_.size(); ++i) {
        // A file that failed because of a stop, or was refused while planning, is not marked
        // retryable and stays out.
        if (files_[i].retryable && files_[i].record.Status == db::kFileFailed) which.push_back(i);
      }
    }
    if (which.empty()) return;
    // The delay doubles each round, up to a day.
    const auto delay = std::min<std::chrono::seconds>(
        retry_delay_ * (int64_t{1} << std::min<int64_t>(round - 1, 20)),
        std::chrono::seconds(db::kMaxRetryDelaySeconds));
    Log(fmt::format("Retrying {} failed files of job {} in {} (retry {} of {})\n", which.size(),
                    job_id_, base::FormatDuration(std::chrono::nanoseconds(delay).count()), round,
                    retries_));
    if (!WaitBeforeRetry(delay)) return;
    // Transfer's first pass was attempt 1, so retry round 1 is attempt 2.
    Pass(which, round + 1);
  }
}

void JobRun::Publish() {
  std::lock_guard lock(mu_);
  int64_t done = 0, failed = 0, total_bytes = 0;
  for (const Planned& p : files_) {
    total_bytes += p.record.Size;
    // A failed file counts as done too: one moved, one failed and one waiting give 2 done, 1
    // failed and 3 in total.
    if (p.record.Status == db::kFileMoved) ++done;
    if (p.record.Status == db::kFileFailed) ++done, ++failed;
  }
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - started_).count();
  const int64_t files_total = static_cast<int64_t>(files_.size());
  const int64_t bytes = finished_bytes_;
  const std::string current = current_.empty() ? std::string() : current_.front();
  const bool process = history_.Worker.empty() && rules_.Engine == config::kEngineProcess;
  ServerLiveRuns().Update(history_.ID, [&](RunProgress& p) {
    p.FilesTotal = files_total;
    p.FilesDone = done;
    p.FilesFailed = failed;
    p.BytesTotal = total_bytes;
    // The daemon's figures (bytes under way included) come from PollStats.
    p.BytesDone = std::max(p.BytesDone, bytes);
    // With a daemon or worker, a name already shown is left for PollStats to replace; only a blank
    // one is filled in.
    if (process || p.CurrentFile.empty()) p.CurrentFile = current;
    if (process && seconds > 0) p.BytesPerSecond = static_cast<double>(bytes) / seconds;
  });
}

void JobRun::PollStats() {
  std::unique_lock lock(mu_);
  while (polling_) {
    cv_.wait_for(lock, kStatsEvery, [&] { return !polling_; });
    if (!polling_) return;
    // mu_ is let go while the tool answers, so that moves can finish and store their records
    // meanwhile.
    lock.unlock();
    const transfer::ToolStats stats = tool_->Stats();
    lock.lock();
    const int64_t bytes = finished_bytes_ + stats.bytes;
    const std::string current = !stats.transferring.empty() ? stats.transferring.front()
                                : current_.empty()          ? std::string()
                                                            : current_.front();
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - started_).count();
    // Without a speed from the tool the average since the start stands in: 50,000,000 bytes after
    // 10 s show as 5,000,000 per second.
    const double speed = stats.speed > 0 ? stats.speed
                         : seconds > 0   ? static_cast<double>(bytes) / seconds
                                         : 0;
    ServerLiveRuns().Update(history_.ID, [&](RunProgress& p) {
      p.BytesDone = bytes;
      p.CurrentFile = current;
      p.BytesPerSecond = speed;
    });
  }
}

// One line per failed file and per failed archive copy, in listing order.
// A file stopped by the run's own stop says no more than the stop itself,
// which heads the message.
std::string JobRun::FileErrors(const std::string& stop_text) const {
  std::vector<std::string> lines;
  // Read without mu_: Finish calls this after the threads of the passes have been joined.
  for (const Planned& p : files_) {
    const db::JobRunFile& r = p.record;
    if (r.Status == db::kFileFailed && (stop_text.empty() || r.Error != stop_text)) {
      lines.push_back(fmt::format("File {}: {}", r.SourceName, r.Error));
    }
    if (!r.ArchiveError.empty() && (stop_text.empty() || r.ArchiveError != stop_text)) {
      lines.push_back(fmt::format("Archive error for file {}: {}", r.SourceName, r.ArchiveError));
    }
  }
  return Join(lines, "\n");
}

void JobRun::Finish() {
  Close();
  RunTally tally;
  int64_t bytes = 0;
  size_t error_lines = 0;
  {
    std::lock_guard lock(mu_);
    for (const Planned& p : files_) {
      const db::JobRunFile& r = p.record;
      // Five files moved, one of them with a failed archive copy, and two failed give moved 5,
      // failed 2 and three error lines. Skipped files enter neither count.
      if (r.Status == db::kFileMoved) {
        ++tally.moved;
        bytes += r.BytesTransferred;
        if (!r.ArchiveError.empty()) ++tally.archive_errors, ++error_lines;
      } else if (r.Status == db::kFileFailed) {
        ++tally.failed;
        ++error_lines;
      }
    }
    tally.stopped = stop_ != StopKind::kNone;
  }
  std::string text;
  if (tally.stopped) {
    std::lock_guard lock(mu_);
    text = StopText();
  }
  const std::string errors = FileErrors(text);
  history_.FilesTransferred = tally.moved;
  history_.BytesTransferred = bytes;
  if (tally.stopped) {
    Log(fmt::format("Job {} {} during {}\n", job_id_, text, stop_during_));
    // The stop's text comes first and is there even when no file has an error of its own.
    history_.ErrorMessage = errors.empty() ? text : text + "\n" + errors;
  } else if (!errors.empty()) {
    history_.ErrorMessage =
        fmt::format("Transfer completed with {} errors:\n{}", error_lines, errors);
  }
  history_.EndTime = base::Time::Now();
  history_.Status = std::string(FinalStatus(tally, archiving_));
  // Waits until the pending file records have been handed to the store, ahead of the save that
  // gives the row its final status.
  records_->Flush();
  RecordRunMetrics(history_, static_cast<int64_t>(tally.failed));
  Save();
  ServerLiveRuns().Remove(history_.ID);
}

}  // namespace ferrix::scheduler
