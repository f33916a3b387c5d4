#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "transfer/rc_client.h"

namespace ferrix::transfer {

struct DaemonOptions {
  // The transfer tool; empty means $RCLONE_PATH, or "rclone" through PATH.
  std::string tool;
  // The remote definitions file the daemon reads (--config); empty means
  // /dev/null, so that the daemon never falls back to a user's own file.
  std::string config_path;
  // Further flags for the daemon's command line, already checked by the caller.
  std::vector<std::string> flags;
  // How long the daemon has to answer its first call.
  std::chrono::milliseconds start_timeout{10'000};
  // Between SIGTERM and SIGKILL when stopping.
  std::chrono::milliseconds stop_grace{5'000};
};

// One remote-control daemon of the transfer tool (`rclone rcd`), listening
// on a loopback port of its own with a user and password made up for it.
// The credentials reach the child through its environment only, never its
// command line. The child is killed when the thread that started it ends
// (and so when this process dies, even by SIGKILL): start it from the thread
// that owns it for its whole life.
//
// Call may be used from several threads at once: each caller takes a
// kept-alive connection of its own from a small pool. Stop may be called from
// any thread, also during a call, which then fails. The child starts with the
// tool mask of base::SetChildUmask, when one is set.
class Daemon {
 public:
  // Starts the daemon and waits until it answers core/version. A tool that
  // cannot be run, exits, or does not answer within the start timeout gives
  // an error holding what the tool wrote, and leaves no process behind.
  static base::Result<std::unique_ptr<Daemon>> Start(const DaemonOptions& options);

  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon();

  // POSTs params to /<method> and returns the parsed answer. An answer other
  // than 200 gives an error with the daemon's own "error" text; a failed
  // exchange gives "calling <method>: <reason>".
  base::Result<nlohmann::json> Call(std::string_view method, const nlohmann::json& params);
  // The same with a limit on the whole exchange (0: none); past it the call
  // fails with "calling <method>: ... timed out ...".
  base::Result<nlohmann::json> Call(std::string_view method, const nlohmann::json& params,
                                    std::chrono::milliseconds timeout);

  // Why the daemon is gone when it ended by itself (killed, crashed), as
  // "signal: killed" or "exit status 2"; nullopt while it runs or after Stop.
  std::optional<std::string> EndReason();
  // Stop has been called.
  bool Stopped() const { return stopped_; }

  // SIGTERM to the daemon's process group, SIGKILL after the grace, then
  // reaps it. Idempotent; the destructor calls it.
  void Stop();

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // What the daemon has written to its standard output and error (the last
  // 64 KiB of it).
  std::string Output() const;

 private:
  Daemon() = default;
  base::Status Launch(const std::string& program, const DaemonOptions& options);
  base::Status AwaitAnswer(const DaemonOptions& options);
  base::Result<nlohmann::json> Post(std::string_view method, const nlohmann::json& params,
                                    long timeout_ms);
  void ReadOutput();
  bool Drain();
  bool Ended();
  std::string StartError(std::string_view what) const;

  pid_t pid_ = -1;
  int port_ = 0;
  std::string user_;
  std::string password_;
  std::chrono::milliseconds grace_{5'000};

  std::unique_ptr<RcClient> client_;  // set before the first call

  std::mutex life_mutex_;  // pid reaping and the stop
  std::atomic<bool> stopped_{false};
  bool ended_ = false;
  bool reaped_ = false;
  int end_code_ = 0;
  int end_status_ = 0;

  int output_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::thread reader_;
  mutable std::mutex output_mutex_;
  std::string output_;
};

}  // namespace ferrix::transfer
