#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "transfer/daemon_tool.h"
#include "transfer/rc_client.h"

namespace ferrix::transfer {

// The name a remote of run `run_id`'s definitions has on a worker.
std::string WorkerRemoteName(uint64_t run_id, const std::string& section);

// The configuration's flags as the options every call on a worker carries
// (its daemon is already running, so they cannot go on its command line).
// A flag without an equivalent there fails with "flag X is not supported on
// a worker"; --retries and --retries-sleep, which the daemon never reads on
// this host either, are taken and have no effect.
base::Result<nlohmann::json> WorkerCallConfig(const std::vector<std::string>& flags);

struct WorkerToolOptions {
  std::string worker_name;
  RcEndpoint endpoint;
  uint64_t run_id = 0;               // the run's history id
  std::string config_path;           // the run's remote definitions file
  std::vector<std::string> flags;    // the configuration's flags
  std::vector<std::string> secrets;  // taken out of every error
  std::chrono::steady_clock::time_point deadline;
  // Told once, with the reason, when the worker stops answering.
  std::function<void(const std::string& reason)> on_lost;
  // Whether run `id` of this server is still under way; remotes of others
  // (left by a run that lost its worker) are removed at the start.
  std::function<bool(uint64_t id)> run_alive;
};

// A run's tool over the remote-control daemon of a worker host. At the start
// it makes the run's remotes there (config/create, the values as the
// definitions file holds them, secrets only in the TLS body) under
// WorkerRemoteName; every call goes to those names; Stop and the destructor
// delete them again. A call that gets no answer while the worker does not
// answer core/version either ends the run's calls: Broken() then says
// "worker NAME was lost: ...".
class WorkerTool final : public DaemonTool {
 public:
  static base::Result<std::unique_ptr<WorkerTool>> Start(const WorkerToolOptions& options);
  ~WorkerTool() override;

 private:
  using DaemonTool::DaemonTool;
};

}  // namespace ferrix::transfer
