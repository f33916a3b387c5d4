/*
 * Admits runs under one mutex: a claim reserves the job, WaitTurn takes a slot or queues for one,
 * and destroying the ticket gives back both. The ticket owns the place, while the job map and the
 * queue hold bare pointers to it, so Release must remove these before the place is freed. Waiting
 * threads share one condition variable and recheck their own place whenever slots, limit or
 * cancellations change.
 */
#include "scheduler/run_admission.h"

#include <algorithm>
#include <utility>

namespace ferrix::scheduler {

RunAdmission::RunAdmission(int limit) : limit_(std::max(limit, 1)) {}

std::expected<RunAdmission::Ticket, RunAdmission::Refusal> RunAdmission::Claim(uint64_t job_id,
                                                                               uint64_t group) {
  std::lock_guard lock(mu_);
  if (stopped_groups_.contains(group)) return std::unexpected(Refusal::kStopped);
  if (jobs_.contains(job_id)) return std::unexpected(Refusal::kJobBusy);
  Ticket ticket(this, job_id, group);
  // The place lives on the heap, so this pointer stays valid when the ticket is moved.
  jobs_[job_id] = ticket.place_.get();
  return ticket;
}

uint64_t RunAdmission::NewGroup() {
  std::lock_guard lock(mu_);
  return next_group_++;
}

void RunAdmission::StopGroup(uint64_t group) {
  std::lock_guard lock(mu_);
  stopped_groups_.insert(group);
  // Only queued places are marked here. A ticket claimed but not yet waiting finds its group in
  // stopped_groups_ when it calls WaitTurn.
  std::erase_if(queue_, [group](Place* p) {
    if (p->group != group) return false;
    p->state = State::kCancelled;
    return true;
  });
  turn_.notify_all();
}

bool RunAdmission::CancelWaiting(uint64_t job_id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return false;
  Place* place = it->second;
  if (place->state == State::kWaiting) std::erase(queue_, place);
  if (place->state != State::kClaimed && place->state != State::kWaiting) return false;
  // The job stays in jobs_ until its ticket goes, so a new claim is still refused as busy right
  // after a cancel.
  place->state = State::kCancelled;
  turn_.notify_all();
  return true;
}

void RunAdmission::SetLimit(int limit) {
  std::lock_guard lock(mu_);
  // Lowering the limit stops no run: going from 4 to 2 with 4 under way, the next one starts once
  // 3 have ended.
  limit_ = std::max(limit, 1);
  turn_.notify_all();
}

int RunAdmission::Limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

int RunAdmission::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

size_t RunAdmission::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool RunAdmission::WaitTurn(Place& place,
                            const std::function<void(int running, int limit)>& on_wait) {
  std::unique_lock lock(mu_);
  // A ticket already running may ask again without being counted twice.
  if (place.state == State::kRunning) return true;
  if (place.state == State::kCancelled || stopped_groups_.contains(place.group)) {
    place.state = State::kCancelled;
    return false;
  }
  // The empty-queue test keeps a newcomer from overtaking a waiting run when a slot has just come
  // free.
  if (queue_.empty() && running_ < limit_) {
    place.state = State::kRunning;
    ++running_;
    return true;
  }
  place.state = State::kWaiting;
  // Queued before the lock is dropped, so the place keeps its turn during on_wait, which may
  // itself call the admission. A cancel or a free slot in that time is seen by the first check of
  // the wait.
  queue_.push_back(&place);
  if (on_wait) {
    const int running = running_;
    const int limit = limit_;
    lock.unlock();
    on_wait(running, limit);
    lock.lock();
  }
  turn_.wait(lock, [&] {
    // Cancellation is tested first: a cancelled place has left the queue, which may then be empty,
    // and front() needs an element.
    return place.state == State::kCancelled || (queue_.front() == &place && running_ < limit_);
  });
  if (place.state == State::kCancelled) return false;
  queue_.pop_front();
  place.state = State::kRunning;
  ++running_;
  // The limit may have grown: the next one may start too.
  turn_.notify_all();
  return true;
}

void RunAdmission::Release(Place& place) {
  std::lock_guard lock(mu_);
  // Only a running place holds a slot, so a cancelled one leaves the count alone.
  if (place.state == State::kRunning) --running_;
  if (place.state == State::kWaiting) std::erase(queue_, &place);
  jobs_.erase(place.job_id);
  turn_.notify_all();
}

RunAdmission::Ticket::Ticket(RunAdmission* admission, uint64_t job_id, uint64_t group)
    : admission_(admission), place_(std::make_unique<Place>(Place{job_id, group})) {}

// The source is left without an admission, so its destructor releases nothing and its WaitTurn
// answers false.
RunAdmission::Ticket::Ticket(Ticket&& other) noexcept
    : admission_(std::exchange(other.admission_, nullptr)), place_(std::move(other.place_)) {}

RunAdmission::Ticket& RunAdmission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // Gives back the place held so far before taking over the other one.
    Reset();
    admission_ = std::exchange(other.admission_, nullptr);
    place_ = std::move(other.place_);
  }
  return *this;
}

RunAdmission::Ticket::~Ticket() { Reset(); }

void RunAdmission::Ticket::Reset() {
  if (admission_ && place_) admission_->Release(*place_);
  admission_ = nullptr;
  place_.reset();
}

bool RunAdmission::Ticket::WaitTurn(const std::function<void(int running, int limit)>& on_wait) {
  if (!admission_ || !place_) return false;
  return admission_->WaitTurn(*place_, on_wait);
}

}  // namespace ferrix::scheduler
