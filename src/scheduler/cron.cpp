/*
 * Runs functions at the times their cron schedules give. entries_ holds every entry, and queue_
 * orders those with a coming activation by time, so the runner thread only looks at its front.
 * Both are guarded by mu_, and each change wakes the runner through cv_. Start and Stop bump
 * generation_, which is how a runner learns that it has to end.
 */
#include "scheduler/cron.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

#include "base/log.h"
#include "base/metrics.h"

namespace ferrix::scheduler {

using base::Err;
using base::Result;

// ---- Cron ---------------------------------------------------------------

Cron::~Cron() { Stop(); }

Result<EntryID> Cron::AddFunc(std::string_view spec, Func fn) {
  auto schedule = ParseCron(spec);
  if (!schedule) return Err(schedule.error());
  return Schedule(std::move(*schedule), std::move(fn));
}

EntryID Cron::Schedule(SpecSchedule schedule, Func fn) {
  std::lock_guard lock(mu_);
  const EntryID id = ++last_id_;
  Rec& rec = entries_[id];
  rec.schedule = std::move(schedule);
  // Shared, so that a firing under way keeps its function alive after Remove has erased the entry.
  rec.fn = std::make_shared<const Func>(std::move(fn));
  // While stopped, the entry gets no time; Start computes it for all entries.
  if (running_) {
    SetNextLocked(id, rec, base::Time::Now());
    cv_.notify_all();
  }
  return id;
}

void Cron::Remove(EntryID id) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // Must go before the entry does: the key needs its next time, and a leftover key would make
  // entries_.at in Run throw.
  queue_.erase({it->second.next.unix_sec, id});
  entries_.erase(it);
  cv_.notify_all();
}

std::optional<EntryInfo> Cron::Entry(EntryID id) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return EntryInfo{id, it->second.next, it->second.prev};
}

std::vector<EntryInfo> Cron::Entries() const {
  std::lock_guard lock(mu_);
  std::vector<EntryInfo> out;
  out.reserve(entries_.size());
  for (const auto& [id, rec] : entries_) out.push_back(EntryInfo{id, rec.next, rec.prev});
  return out;
}

// No lock: a runner stuck while holding it must not stall the question.
std::optional<std::chrono::steady_clock::duration> Cron::SinceBeat() const {
  const auto beat = beat_.load();
  if (beat == 0) return std::nullopt;
  return std::chrono::steady_clock::now().time_since_epoch() -
         std::chrono::steady_clock::duration(beat);
}

bool Cron::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Cron::Start() {
  std::lock_guard lock(mu_);
  if (running_) return;
  running_ = true;
  beat_ = std::chrono::steady_clock::now().time_since_epoch().count();
  const uint64_t generation = ++generation_;
  queue_.clear();
  const base::Time now = base::Time::Now();
  for (auto& [id, rec] : entries_) SetNextLocked(id, rec, now);
  // A runner from an earlier Start is joined by the Stop that ended it.
  runner_ = std::thread([this, generation] { Run(generation); });
}

void Cron::Stop() {
  // The thread is moved out and joined after the lock is released, because Run needs mu_ to wake
  // and see the new generation. Joining under the lock would deadlock.
  std::thread runner;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    beat_ = 0;
    ++generation_;
    queue_.clear();
    runner = std::move(runner_);
  }
  cv_.notify_all();
  if (runner.joinable()) runner.join();
}

// Needs mu_ held. The old key is erased before next changes, as it could not be found afterwards.
// A schedule with no further activation gives a zero time and stays out of the queue.
void Cron::SetNextLocked(EntryID id, Rec& rec, const base::Time& now) {
  queue_.erase({rec.next.unix_sec, id});
  rec.next = rec.schedule.Next(now);
  if (!rec.next.IsZero()) queue_.insert({rec.next.unix_sec, id});
}

void Cron::FireLocked(EntryID id, const Rec& rec) {
  try {
    // The thread captures no this, so it may outlive the Cron. Exceptions are caught inside
    // because one leaving a thread ends the process.
    std::thread([id, fn = rec.fn] {
      try {
        (*fn)();
      } catch (const std::exception& e) {
        FERRIX_LOG("cron entry {} ended with an exception: {}", id, e.what());
      } catch (...) {
        FERRIX_LOG("cron entry {} ended with an exception", id);
      }
    }).detach();
  } catch (const std::system_error& e) {
    FERRIX_LOG("cron entry {} could not start: {}", id, e.what());
  }
}

void Cron::Run(uint64_t generation) {
  std::unique_lock lock(mu_);
  // The generation is checked under the lock before each beat, so an ending runner cannot
  // overwrite the zero that Stop stored.
  while (generation_ == generation) {
    // The loop comes round at least every kBeat, so a stuck runner shows.
    beat_ = std::chrono::steady_clock::now().time_since_epoch().count();
    if (queue_.empty()) {
      cv_.wait_for(lock, kBeat);
      continue;
    }
    const auto deadline = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(queue_.begin()->first)));
    // Waits are capped at kBeat: an entry due in 60 seconds is reached in steps of 2, which also
    // lets a changed system clock be noticed.
    if (std::chrono::system_clock::now() < deadline) {
      // Woken early by a change of entries, or by the deadline: look again.
      cv_.wait_until(lock, std::min(deadline, std::chrono::system_clock::now() + kBeat));
      continue;
    }
    const base::Time now = base::Time::Now();
    while (!queue_.empty() && queue_.begin()->first <= now.unix_sec) {
      const EntryID id = queue_.begin()->second;
      Rec& rec = entries_.at(id);
      base::metrics::Server().scheduler_lateness.Observe(static_cast<double>(now.Sub(rec.next)) /
                                                         1e9);
      FireLocked(id, rec);
      rec.prev = rec.next;
      // The next time counts from now, not from the missed one. A runner that wakes three minutes
      // late fires a minutely entry once, not three times.
      SetNextLocked(id, rec, now);
    }
  }
}

}  // namespace ferrix::scheduler
