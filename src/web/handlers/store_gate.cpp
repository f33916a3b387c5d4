#include "web/handlers/store_gate.h"

namespace ferrix::web::handlers {
namespace {

constexpr std::string_view kPassKey = "ferrix.storePass";

}  // namespace

void StoreGate::Enter() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !closed_; });
  ++passes_;
}

bool StoreGate::TryEnter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++passes_;
  return true;
}

void StoreGate::Leave() {
  std::lock_guard lock(mu_);
  --passes_;
  cv_.notify_all();
}

bool StoreGate::Close(bool caller_holds_pass, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (closed_) {
    if (caller_holds_pass) {
      --passes_;
      cv_.notify_all();
    }
    const bool opened = cv_.wait_until(lock, deadline, [this] { return !closed_; });
    if (caller_holds_pass) ++passes_;
    if (!opened) return false;
  }
  closed_ = true;
  const int64_t own = caller_holds_pass ? 1 : 0;
  if (!cv_.wait_until(lock, deadline, [this, own] { return passes_ == own; })) {
    closed_ = false;
    cv_.notify_all();
    return false;
  }
  return true;
}

void StoreGate::Open() {
  std::lock_guard lock(mu_);
  closed_ = false;
  cv_.notify_all();
}

bool StoreGate::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

int64_t StoreGate::PassesOut() const {
  std::lock_guard lock(mu_);
  return passes_;
}

http::HandlerFunc GateStep(std::shared_ptr<StoreGate> gate) {
  return [gate = std::move(gate)](http::Context& c) {
    // Routes that run on the I/O thread never touch the store, and must not
    // wait for a restore there; an attempt that may read kept values takes a
    // pass only when one is free at once, and is deferred otherwise.
    if (c.RunsInline() && !c.MayDefer()) return;
    if (!c.MayDefer()) {
      gate->Enter();
    } else if (!gate->TryEnter()) {
      c.Defer();
      return;
    }
    // Given back however the rest of the chain ends, a thrown failure included.
    struct Release {
      StoreGate& gate;
      ~Release() { gate.Leave(); }
    } release{*gate};
    c.Set(std::string(kPassKey), true);
    c.Next();
  };
}

bool HoldsPass(const http::Context& c) { return c.GetAs<bool>(kPassKey) != nullptr; }

}  // namespace ferrix::web::handlers
