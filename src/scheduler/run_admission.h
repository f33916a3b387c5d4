#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace ferrix::scheduler {

// Decides when runs may start, so that a remote that hangs cannot pile runs
// up: a job has at most one run at a time (waiting for its turn or under
// way), and at most `limit` runs are under way in all; the others wait their
// turn in the order they came. Runs belong to a group (one per scheduler), so
// that stopping a scheduler releases the runs it still has waiting.
class RunAdmission {
 public:
  class Ticket;
  enum class Refusal {
    kJobBusy,  // the job already has a run, waiting or under way
    kStopped,  // the group was stopped
  };

  explicit RunAdmission(int limit);
  RunAdmission(const RunAdmission&) = delete;
  RunAdmission& operator=(const RunAdmission&) = delete;

  // A place for one run of the job, held until the ticket is destroyed. The
  // admission must outlive its tickets.
  std::expected<Ticket, Refusal> Claim(uint64_t job_id, uint64_t group);

  // A group id not handed out before.
  uint64_t NewGroup();
  // Ends a group for good: its tickets still waiting stop waiting (WaitTurn
  // answers false) and its later claims are refused. Runs under way go on.
  void StopGroup(uint64_t group);
  // A ticket of the job that has not started yet stops waiting; true when
  // there was one.
  bool CancelWaiting(uint64_t job_id);

  // Values below 1 count as 1. A larger limit lets waiting runs start at once.
  void SetLimit(int limit);
  int Limit() const;
  int Running() const;
  size_t Waiting() const;

 private:
  enum class State { kClaimed, kWaiting, kRunning, kCancelled };
  struct Place {
    uint64_t job_id;
    uint64_t group;
    State state = State::kClaimed;
  };

  bool WaitTurn(Place& place, const std::function<void(int running, int limit)>& on_wait);
  void Release(Place& place);

  mutable std::mutex mu_;
  std::condition_variable turn_;
  int limit_;
  int running_ = 0;
  std::deque<Place*> queue_;         // waiting places, first come first
  std::map<uint64_t, Place*> jobs_;  // the place each job holds
  std::set<uint64_t> stopped_groups_;
  uint64_t next_group_ = 1;
};

// One run's place: the job is taken while it exists; WaitTurn makes it a run
// under way, which frees its slot when the ticket goes.
class RunAdmission::Ticket {
 public:
  Ticket(Ticket&& other) noexcept;
  Ticket& operator=(Ticket&& other) noexcept;
  ~Ticket();

  // Returns true once the run may start: at once when a slot is free and
  // nobody waits before it. Otherwise calls on_wait (runs under way, limit)
  // once and waits. False when it was cancelled or its group stopped, before
  // or while waiting.
  bool WaitTurn(const std::function<void(int running, int limit)>& on_wait = {});

 private:
  friend class RunAdmission;
  Ticket(RunAdmission* admission, uint64_t job_id, uint64_t group);
  void Reset();

  RunAdmission* admission_ = nullptr;
  std::unique_ptr<Place> place_;
};

}  // namespace ferrix::scheduler
