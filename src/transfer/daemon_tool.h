#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transfer/daemon.h"
#include "transfer/tool.h"

namespace ferrix::transfer {

// How many files a run moves at once: the value of "--transfers N" or
// "--transfers=N" among the flags (the last one counts), else 4; kept
// within 1 to 64.
int TransfersOf(const std::vector<std::string>& flags);

struct DaemonToolOptions {
  std::string tool;                  // the tool's path or name
  std::string config_path;           // --config
  std::vector<std::string> flags;    // the configuration's flags, on the daemon's command line
  std::vector<std::string> secrets;  // taken out of every error
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds start_timeout{10'000};
};

// One remote-control daemon for the whole run. Every file call has a stats
// group of its own, so that its bytes are the tool's count for that file.
class DaemonTool : public Tool {
 public:
  // Starts the daemon (from the calling thread, which must outlive it).
  static base::Result<std::unique_ptr<DaemonTool>> Start(const DaemonToolOptions& options);

  base::Result<std::optional<bool>> Empty(const std::string& folder,
                                          const std::string& include) override;
  base::Result<std::vector<ListedEntry>> List(const std::string& folder,
                                              const std::string& include) override;
  base::Result<int64_t> MoveFile(const FileCall& call) override;
  base::Result<int64_t> CopyFile(const FileCall& call) override;
  ToolStats Stats() override;
  void Stop() override { daemon_->Stop(); }
  std::optional<std::string> Broken() override;
  int Parallel() const override { return parallel_; }

  pid_t pid() const { return daemon_->pid(); }

 private:
  DaemonTool(std::unique_ptr<Daemon> daemon, const DaemonToolOptions& options);
  base::Result<nlohmann::json> Call(std::string_view method, const nlohmann::json& params);
  base::Result<int64_t> FileOp(std::string_view method, const FileCall& call);

  std::unique_ptr<Daemon> daemon_;
  std::vector<std::string> secrets_;
  std::chrono::steady_clock::time_point deadline_;
  int parallel_;
  std::atomic<uint64_t> next_group_{1};
};

}  // namespace ferrix::transfer
