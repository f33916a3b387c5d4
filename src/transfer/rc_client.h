#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace ferrix::transfer {

// Where a remote-control daemon of the transfer tool answers, and how to
// sign in to it.
struct RcEndpoint {
  std::string base_url;  // "http://127.0.0.1:5572" or "https://host:5572"; no trailing "/"
  std::string user;
  std::string password;
  // PEM of the CA that signed an https daemon's certificate; empty: the
  // system's store. Host names are always checked.
  std::string ca_pem;
};

// Calls on one daemon over kept-alive HTTP connections. Call may be used
// from several threads at once: each caller takes a connection of its own
// from a small pool. Credentials travel in the Authorization header only,
// never in a URL. No proxy is used: daemons are reached directly.
class RcClient {
 public:
  explicit RcClient(RcEndpoint endpoint);
  ~RcClient();
  RcClient(const RcClient&) = delete;
  RcClient& operator=(const RcClient&) = delete;

  // POSTs params to <base_url>/<method> and returns the parsed answer. An
  // answer other than 200 gives an error with the daemon's own "error" text;
  // a failed exchange gives "calling <method>: <reason>". A timeout of 0
  // sets no limit on the exchange. An exchange that got no answer has the
  // code kUnreachable.
  base::Result<nlohmann::json> Call(std::string_view method, const nlohmann::json& params,
                                    std::chrono::milliseconds timeout = {});

  // Ends the calls under way (their connections close, which makes the
  // daemon cancel what they started) within about a second, and fails later
  // ones with "calling <method>: stopped". Any thread; idempotent.
  void Cancel() { cancelled_ = true; }
  bool Cancelled() const { return cancelled_; }

  const RcEndpoint& endpoint() const { return endpoint_; }

 private:
  base::Result<nlohmann::json> Exchange(void* curl, std::string_view method,
                                        const nlohmann::json& params, long timeout_ms);

  const RcEndpoint endpoint_;
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::vector<void*> idle_;  // CURL*
};

}  // namespace ferrix::transfer
