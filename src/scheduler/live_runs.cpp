/*
 * Keeps a table of the runs under way, keyed by history id, and passes cancel requests to them. A
 * run is added with its first figures and gets back a shared control, through which it installs a
 * stopper; a cancel by id finds that same control and calls the stopper. Table and control have
 * separate mutexes, so a slow stop holds up only its own run's control.
 */
#include "scheduler/live_runs.h"

namespace ferrix::scheduler {

std::string RunControl::CancelledBy() const {
  std::lock_guard lock(mu_);
  return by_;
}

// A cancel may arrive before the stopper does, so both orders end in a call. It runs with mu_ held
// and must not call back into this control's locking methods.
void RunControl::SetStopper(std::function<void()> stop) {
  std::lock_guard lock(mu_);
  stop_ = std::move(stop);
  if (cancelled_ && stop_) stop_();
}

// Waits for a stopper call in progress, so after the return the old one is no longer running.
void RunControl::ClearStopper() {
  std::lock_guard lock(mu_);
  stop_ = nullptr;
}

void RunControl::Cancel(std::string by) {
  std::lock_guard lock(mu_);
  if (cancelled_) return;
  by_ = std::move(by);
  cancelled_ = true;
  if (stop_) stop_();
}

std::shared_ptr<RunControl> LiveRuns::Add(const RunProgress& start) {
  auto control = std::make_shared<RunControl>();
  std::lock_guard lock(mu_);
  runs_[start.HistoryID] = Live{start, control};
  return control;
}

void LiveRuns::Update(uint64_t history_id, const std::function<void(RunProgress&)>& change) {
  std::lock_guard lock(mu_);
  if (auto it = runs_.find(history_id); it != runs_.end()) change(it->second.progress);
}

void LiveRuns::Remove(uint64_t history_id) {
  std::lock_guard lock(mu_);
  runs_.erase(history_id);
}

std::optional<RunProgress> LiveRuns::Get(uint64_t history_id) const {
  std::lock_guard lock(mu_);
  auto it = runs_.find(history_id);
  if (it == runs_.end()) return std::nullopt;
  return it->second.progress;
}

std::vector<RunProgress> LiveRuns::All() const {
  std::lock_guard lock(mu_);
  std::vector<RunProgress> out;
  out.reserve(runs_.size());
  for (const auto& [id, live] : runs_) out.push_back(live.progress);
  return out;
}

bool LiveRuns::Cancel(uint64_t history_id, std::string by) {
  std::shared_ptr<RunControl> control;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(history_id);
    if (it == runs_.end()) return false;
    // The shared copy keeps the control alive if the run is removed before the call below.
    control = it->second.control;
  }
  // Outside the registry's lock: stopping the tool may take a moment.
  control->Cancel(std::move(by));
  return true;
}

LiveRuns& ServerLiveRuns() {
  // Never destroyed: a run thread may still use it while the process exits.
  static auto* runs = new LiveRuns();
  return *runs;
}

}  // namespace ferrix::scheduler
