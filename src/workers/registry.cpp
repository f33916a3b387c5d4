#include "workers/registry.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "db/db.h"

namespace ferrix::workers {
namespace {

using Clock = std::chrono::steady_clock;

// A worker answers to the same daemon as before: the same address, account
// and trust.
bool SameDaemon(const db::Worker& a, const db::Worker& b) {
  return a.URL == b.URL && a.User == b.User && a.PasswordSealed == b.PasswordSealed &&
         a.CACert == b.CACert;
}

bool HasTag(const db::Worker& w, const std::string& tag) {
  return std::find(w.Tags.begin(), w.Tags.end(), tag) != w.Tags.end();
}

}  // namespace

std::shared_ptr<Registry> Registry::New(std::shared_ptr<SecretBox> box, RegistryOptions options) {
  return std::shared_ptr<Registry>(new Registry(std::move(box), options));
}

Registry::Registry(std::shared_ptr<SecretBox> box, RegistryOptions options)
    : box_(std::move(box)), options_(options) {}

Registry::~Registry() { Stop(); }

base::Status Registry::Load(db::DB& store) {
  auto workers = store.ListWorkers();
  if (!workers) return base::Wrap("failed to load the workers", workers.error());
  std::lock_guard lock(mutex_);
  std::map<uint64_t, Entry> next;
  for (db::Worker& w : *workers) {
    auto old = entries_.find(w.ID);
    if (old != entries_.end() && SameDaemon(old->second.status.worker, w)) {
      Entry e = std::move(old->second);
      e.status.worker = std::move(w);
      next.emplace(e.status.worker.ID, std::move(e));
      continue;
    }
    Entry e;
    e.generation = next_generation_++;
    e.status.last_error = std::string(kNotCheckedYet);
    if (old != entries_.end()) e.status.runs_held = old->second.status.runs_held;
    e.endpoint = {w.URL, w.User, "", w.CACert};
    if (!w.PasswordSealed.empty()) {
      if (auto plain = box_->Unseal(w.PasswordSealed)) {
        e.endpoint.password = std::move(*plain);
      } else {
        e.seal_error = fmt::format("the saved password cannot be opened: {}", plain.error());
        e.status.last_error = e.seal_error;
      }
    }
    e.client = std::make_shared<transfer::RcClient>(e.endpoint);
    e.status.worker = std::move(w);
    next.emplace(e.status.worker.ID, std::move(e));
  }
  entries_ = std::move(next);
  poll_soon_ = true;
  poll_wake_.notify_all();
  changed_.notify_all();
  return {};
}

void Registry::Start() {
  std::lock_guard lock(mutex_);
  if (poller_.joinable() || stopping_) return;
  poller_ = std::thread([this] { PollLoop(); });
}

void Registry::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  poll_wake_.notify_all();
  changed_.notify_all();
  if (poller_.joinable() && poller_.get_id() != std::this_thread::get_id()) poller_.join();
}

void Registry::PollLoop() {
  std::unique_lock lock(mutex_);
  auto next_round = Clock::now();
  while (!stopping_) {
    // A full round when it is due; between rounds only the workers loaded
    // since (a new or changed one should not wait a whole interval).
    const bool full = Clock::now() >= next_round;
    std::vector<uint64_t> ids;
    for (const auto& [id, e] : entries_) {
      if (full || e.fresh) ids.push_back(id);
    }
    poll_soon_ = false;
    if (full) next_round = Clock::now() + options_.poll_interval;
    lock.unlock();
    PollSome(ids);
    lock.lock();
    poll_wake_.wait_until(lock, next_round, [this] { return stopping_ || poll_soon_; });
  }
}

Registry::PollResult Registry::Ask(transfer::RcClient& client) const {
  PollResult r;
  auto version = client.Call("core/version", nlohmann::json::object(), options_.call_timeout);
  if (!version) {
    r.error = version.error().message;
    return r;
  }
  auto stats = client.Call("core/stats", nlohmann::json::object(), options_.call_timeout);
  if (!stats) {
    r.error = stats.error().message;
    return r;
  }
  r.up = true;
  if (auto v = version->find("version"); v != version->end() && v->is_string()) r.version = *v;
  if (auto t = stats->find("transferring"); t != stats->end() && t->is_array()) {
    r.running = static_cast<int64_t>(t->size());
  }
  return r;
}

void Registry::PollSome(const std::vector<uint64_t>& ids) {
  struct Job {
    uint64_t id = 0, generation = 0;
    std::shared_ptr<transfer::RcClient> client;
    Clock::time_point started;
    PollResult result;
  };
  std::vector<Job> jobs;
  {
    std::lock_guard lock(mutex_);
    for (uint64_t id : ids) {
      auto it = entries_.find(id);
      if (it == entries_.end()) continue;
      it->second.fresh = false;
      // Without its password there is nothing to ask; the reason stays shown.
      if (!it->second.seal_error.empty()) continue;
      jobs.push_back({id, it->second.generation, it->second.client, Clock::now(), {}});
    }
  }
  // Every worker at once: one that does not answer holds up no other.
  std::vector<std::thread> threads;
  threads.reserve(jobs.size());
  for (Job& job : jobs) threads.emplace_back([this, &job] { job.result = Ask(*job.client); });
  for (std::thread& t : threads) t.join();

  std::lock_guard lock(mutex_);
  for (Job& job : jobs) {
    auto it = entries_.find(job.id);
    if (it == entries_.end() || it->second.generation != job.generation) continue;
    Entry& e = it->second;
    // An answer from before the worker was reported lost says nothing new.
    if (job.result.up && job.started < e.lost_at) continue;
    WorkerStatus& s = e.status;
    const bool was_up = s.state == kStateUp;
    if (job.result.up) {
      if (!was_up) FERRIX_LOG("Worker {} is up ({})", s.worker.Name, job.result.version);
      s.state = std::string(kStateUp);
      s.down_since.reset();
      s.last_seen = base::Time::Now();
      s.version = job.result.version;
      s.running = job.result.running;
      s.last_error.clear();
      changed_.notify_all();
    } else {
      if (was_up || !s.down_since) {
        FERRIX_LOG("Worker {} is down: {}", s.worker.Name, job.result.error);
        s.down_since = base::Time::Now();
      }
      s.state = std::string(kStateDown);
      s.running = 0;
      s.last_error = job.result.error;
    }
  }
}

std::optional<WorkerStatus> Registry::PollNow(uint64_t id) {
  PollSome({id});
  return StatusOf(id);
}

std::vector<WorkerStatus> Registry::Statuses() const {
  std::lock_guard lock(mutex_);
  std::vector<WorkerStatus> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(e.status);
  return out;
}

std::optional<WorkerStatus> Registry::StatusOf(uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.status;
}

base::Result<std::unique_ptr<scheduler::WorkerLease>> Registry::Acquire(
    const std::string& tag, Clock::time_point deadline, const std::function<bool()>& stopped) {
  // stopped() has no one to signal it: look at it every so often.
  constexpr auto kRecheck = std::chrono::milliseconds(250);
  std::unique_lock lock(mutex_);
  while (true) {
    Entry* best = nullptr;
    int64_t best_free = 0;
    for (auto& [id, e] : entries_) {
      const WorkerStatus& s = e.status;
      if (s.state != kStateUp || !HasTag(s.worker, tag)) continue;
      const int64_t free = s.worker.MaxRuns - s.runs_held;
      if (free > best_free) {
        best = &e;
        best_free = free;
      }
    }
    if (best != nullptr) {
      ++best->status.runs_held;
      auto lease = std::make_unique<scheduler::WorkerLease>();
      lease->id = best->status.worker.ID;
      lease->name = best->status.worker.Name;
      lease->endpoint = best->endpoint;
      lease->local_roots = best->status.worker.LocalRoots;
      std::weak_ptr<Registry> self = weak_from_this();
      lease->release = [self, id = lease->id] {
        if (auto r = self.lock()) r->Release(id);
      };
      return lease;
    }
    if (stopping_ || (stopped && stopped()) || Clock::now() >= deadline) break;
    changed_.wait_until(lock, std::min(deadline, Clock::now() + kRecheck));
  }
  return base::Err("no worker with tag {} is available", tag);
}

void Registry::Release(uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.status.runs_held > 0) --it->second.status.runs_held;
  changed_.notify_all();
}

void Registry::ReportLost(uint64_t worker_id, const std::string& reason) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(worker_id);
  if (it == entries_.end()) return;
  WorkerStatus& s = it->second.status;
  FERRIX_LOG("Worker {} was lost: {}", s.worker.Name, reason);
  if (s.state == kStateUp || !s.down_since) s.down_since = base::Time::Now();
  s.state = std::string(kStateDown);
  s.running = 0;
  s.last_error = reason;
  it->second.lost_at = Clock::now();
}

}  // namespace ferrix::workers
