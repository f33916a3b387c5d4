#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "db/records.h"
#include "scheduler/placement.h"
#include "transfer/rc_client.h"
#include "workers/secret_box.h"

namespace ferrix::db {
class DB;
}

namespace ferrix::workers {

inline constexpr std::string_view kStateUp = "up", kStateDown = "down";
// LastError of a worker no poll has reached yet.
inline constexpr std::string_view kNotCheckedYet = "not checked yet";

// One worker as the registry last saw it.
struct WorkerStatus {
  db::Worker worker;  // as stored: the password sealed
  std::string state = std::string(kStateDown);
  std::optional<base::Time> down_since;  // unset before the first poll and while up
  std::optional<base::Time> last_seen;   // the last answer of the daemon
  std::string version;                   // of the daemon's tool, from its last answer
  std::string last_error;                // why it is down (empty while up)
  int64_t running = 0;                   // transfers under way there (core/stats)
  int64_t runs_held = 0;                 // runs of this server placed there
};

struct RegistryOptions {
  std::chrono::milliseconds poll_interval{15'000};
  std::chrono::milliseconds call_timeout{5'000};
};

// The registered workers and their health: each is asked core/version and
// core/stats every poll interval (all at once, each call with a short
// limit). Runs take a slot on the up worker of their tag with the most free
// slots (MaxRuns less the slots held); a lost worker counts as down until a
// poll finds it answering again.
class Registry : public scheduler::WorkerPlacement, public std::enable_shared_from_this<Registry> {
 public:
  static std::shared_ptr<Registry> New(std::shared_ptr<SecretBox> box,
                                       RegistryOptions options = {});
  ~Registry() override;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Takes the store's workers as the new set (after every change, and on a
  // store of its own after a restore). A worker whose address or credentials
  // changed starts unchecked; new and changed ones are polled at once.
  base::Status Load(db::DB& store);
  // Starts and stops the poller; Stop also ends every wait in Acquire.
  void Start();
  void Stop();
  // Polls one worker now, on the calling thread, and returns what it found.
  std::optional<WorkerStatus> PollNow(uint64_t id);

  std::vector<WorkerStatus> Statuses() const;  // ascending ID
  std::optional<WorkerStatus> StatusOf(uint64_t id) const;

  base::Result<std::unique_ptr<scheduler::WorkerLease>> Acquire(
      const std::string& tag, std::chrono::steady_clock::time_point deadline,
      const std::function<bool()>& stopped) override;
  void ReportLost(uint64_t worker_id, const std::string& reason) override;

 private:
  struct Entry {
    WorkerStatus status;
    transfer::RcEndpoint endpoint;  // the password opened, in memory only
    std::string seal_error;         // the password could not be opened
    std::shared_ptr<transfer::RcClient> client;
    uint64_t generation = 0;  // raised when the endpoint changes
    std::chrono::steady_clock::time_point lost_at{};
    bool fresh = true;  // not polled since it was loaded
  };
  struct PollResult {
    bool up = false;
    std::string version, error;
    int64_t running = 0;
  };

  Registry(std::shared_ptr<SecretBox> box, RegistryOptions options);
  void PollLoop();
  void PollSome(const std::vector<uint64_t>& ids);
  PollResult Ask(transfer::RcClient& client) const;
  void Release(uint64_t id);

  const std::shared_ptr<SecretBox> box_;
  const RegistryOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a slot freed, a worker came up, the set changed
  std::condition_variable poll_wake_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_generation_ = 1;
  bool poll_soon_ = false;
  bool stopping_ = false;
  std::thread poller_;
};

}  // namespace ferrix::workers
