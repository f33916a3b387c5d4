#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "transfer/daemon.h"
#include "transfer/tool.h"

namespace ferrix::transfer {

// How many files a run moves at once: the value of "--transfers N" or
// "--transfers=N" among the flags (the last one counts), else 4; kept
// within 1 to 64.
int TransfersOf(const std::vector<std::string>& flags);

// The daemon a DaemonTool drives: one started for the run on this host, or
// one running on a worker host. Call, Stop and Broken may be used from
// several threads at once.
class RcBackend {
 public:
  virtual ~RcBackend() = default;
  // One call; errors as RcClient gives them.
  virtual base::Result<nlohmann::json> Call(std::string_view method, const nlohmann::json& params,
                                            std::chrono::milliseconds timeout) = 0;
  // Ends the calls under way and refuses later ones; idempotent.
  virtual void Stop() = 0;
  // Why the daemon can take no more calls when that did not come from Stop.
  virtual std::optional<std::string> Broken() = 0;
  // A "remote:path" of the run's definitions as the daemon knows it.
  virtual std::string Folder(const std::string& folder) const { return folder; }
  // What every call carries besides its own parameters.
  virtual void AddOptions(nlohmann::json& params) const { (void)params; }
  // Stats groups of this run start with it (a worker's daemon serves others too).
  virtual std::string GroupPrefix() const { return {}; }
};

struct DaemonToolOptions {
  std::string tool;                  // the tool's path or name
  std::string config_path;           // --config
  std::vector<std::string> flags;    // the configuration's flags, on the daemon's command line
  std::vector<std::string> secrets;  // taken out of every error
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds start_timeout{10'000};
};

// A run's tool over one remote-control daemon. Every file call has a stats
// group of its own, so that its bytes are the tool's count for that file.
class DaemonTool : public Tool {
 public:
  // Starts a daemon for the run on this host (from the calling thread, which
  // must outlive it).
  static base::Result<std::unique_ptr<DaemonTool>> Start(const DaemonToolOptions& options);

  DaemonTool(std::unique_ptr<RcBackend> backend, std::vector<std::string> secrets,
             std::chrono::steady_clock::time_point deadline, int parallel);

  base::Result<std::optional<bool>> Empty(const std::string& folder,
                                          const std::string& include) override;
  base::Result<std::vector<ListedEntry>> List(const std::string& folder,
                                              const std::string& include) override;
  base::Result<int64_t> MoveFile(const FileCall& call) override;
  base::Result<int64_t> CopyFile(const FileCall& call) override;
  ToolStats Stats() override;
  void Stop() override { backend_->Stop(); }
  std::optional<std::string> Broken() override { return backend_->Broken(); }
  int Parallel() const override { return parallel_; }

  // The local daemon's process; -1 for one on a worker.
  pid_t pid() const { return pid_; }

 protected:
  RcBackend& backend() { return *backend_; }

 private:
  base::Result<nlohmann::json> Call(std::string_view method, nlohmann::json params);
  base::Result<int64_t> FileOp(std::string_view method, const FileCall& call);

  std::unique_ptr<RcBackend> backend_;
  std::vector<std::string> secrets_;
  std::chrono::steady_clock::time_point deadline_;
  int parallel_;
  pid_t pid_ = -1;
  std::atomic<uint64_t> next_group_{1};
};

}  // namespace ferrix::transfer
