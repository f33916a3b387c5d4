#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "http/context.h"

namespace ferrix::web::handlers {

// Keeps requests away from the store while a restore swaps it. Every request
// holds a pass for its whole run (GateStep); a restore closes the gate, which
// makes new requests wait and waits itself until the passes already out have
// come back, then swaps the store and opens the gate again, possibly from
// another thread.
class StoreGate {
 public:
  // Takes a pass, waiting while the gate is closed.
  void Enter();
  // Takes a pass only when the gate is open (for code that must not wait,
  // such as a check on an I/O thread).
  bool TryEnter();
  void Leave();

  // Closes the gate and waits until no pass is out but the caller's own (when
  // it holds one). While another restore has it closed, the caller gives its
  // pass back and waits its turn, so two restores cannot wait on each other.
  // false when that took longer than timeout: the gate is then left open.
  bool Close(bool caller_holds_pass, std::chrono::milliseconds timeout);
  // Opens it again; any thread may call this.
  void Open();

  bool IsClosed() const;
  int64_t PassesOut() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t passes_ = 0;
  bool closed_ = false;
};

// The router-wide step: a pass for the rest of the chain. Marks the request so
// that a handler can tell whether it holds one (HoldsPass). Inline routes
// (which never touch the store) take none.
http::HandlerFunc GateStep(std::shared_ptr<StoreGate> gate);
bool HoldsPass(const http::Context& c);

}  // namespace ferrix::web::handlers
