#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "db/records.h"

namespace ferrix::db {
class DB;
}

namespace ferrix::auth {

// Failed sign-ins close an account, or a client address, for a while instead
// of for good: from the threshold-th failure on, each failure closes it for
// base · 2^(failures − threshold), at most cap. Attempts while it is closed
// are refused without looking at the password.
struct BackoffPolicy {
  int64_t threshold = 5;
  std::chrono::milliseconds base{2000};
  std::chrono::milliseconds cap{std::chrono::minutes(15)};
  // How long an address's (or an unknown e-mail's) failures are remembered
  // after its last one; longer than cap, so that waiting out one closure does
  // not start the count afresh.
  std::chrono::milliseconds memory{std::chrono::hours(24)};
};

// The closure after `failures` failures: zero below the threshold.
std::chrono::milliseconds BackoffWait(int64_t failures, const BackoffPolicy& policy);
// Whether a key with these failures, the last at `last`, is closed at `now`.
bool InBackoff(int64_t failures, const std::optional<base::Time>& last, const base::Time& now,
               const BackoffPolicy& policy);

// Failures remembered in memory by key, with what each key failed against
// (so that an account's closure can apply only to the addresses that failed
// on it). Bounded: beyond `capacity` keys the one with the oldest failure is
// forgotten, and keys are forgotten `memory` after their last failure.
class FailureLog {
 public:
  struct Entry {
    int64_t count = 0;
    base::Time last;
    std::vector<std::string> targets;  // at most kMaxTargets, newest last
    bool many_targets = false;         // more than that: counts as every target
  };
  static constexpr size_t kMaxTargets = 16;

  FailureLog(size_t capacity, std::chrono::milliseconds memory);
  std::optional<Entry> Get(const std::string& key, const base::Time& now);
  // Adds one failure against target; returns the key's new count.
  int64_t Record(const std::string& key, const std::string& target, const base::Time& now);
  // Forgets every key that failed against target.
  void ForgetTarget(const std::string& target);
  void Forget(const std::string& key);
  size_t Size();

 private:
  bool Expired(const Entry& e, const base::Time& now) const;
  void MakeRoom(const base::Time& now);

  std::mutex mu_;
  size_t capacity_;
  std::chrono::milliseconds memory_;
  std::map<std::string, Entry> entries_;
};

// At most `limit` events per key in any `window`; bounded like FailureLog.
class WindowLimit {
 public:
  WindowLimit(int limit, std::chrono::milliseconds window, size_t capacity);
  // Records an event and says whether it is within the limit; an event over
  // the limit is not recorded.
  bool Allow(const std::string& key, const base::Time& now);

 private:
  std::mutex mu_;
  int limit_;
  std::chrono::milliseconds window_;
  size_t capacity_;
  std::map<std::string, std::vector<base::Time>> events_;
};

enum class SignInResult {
  kSignedIn,
  kInvalidCredentials,
  kLocked,           // closed for this address, or reached the threshold now
  kPasswordExpired,  // right password, password past its lifetime
  kBusy,             // hashing at its limit, or this client's earlier attempts
                     // still under way: try again shortly
};

struct SignInOutcome {
  SignInResult result = SignInResult::kInvalidCredentials;
  db::User user;  // set for kSignedIn and kPasswordExpired
};

// The one sign-in of the browser form and the JSON interface.
//
// Per account (in the users table): consecutive failures and the time of the
// last one; the right password clears them. Per client address and per
// unknown e-mail (in memory, bounded): the same two, plus what the address
// failed against. An attempt is refused as locked when its address is in
// back-off, or when the account is in back-off and this address has failed
// on it; so someone else's failures never keep the owner out from an address
// of their own. Unknown e-mails go through the same steps against a fixed
// bcrypt hash, so they cost and answer the same as accounts.
class SignInGuard {
 public:
  explicit SignInGuard(BackoffPolicy policy = {}, size_t capacity = 10000);

  SignInOutcome SignIn(db::DB& store, std::string_view email, std::string_view password,
                       std::string_view client);
  // The administrators' unlock: clears the account's failures and forgets
  // the addresses that failed on it.
  base::Status Unlock(db::DB& store, uint64_t user_id);

  const BackoffPolicy& Policy() const { return policy_; }

 private:
  // One attempt at a time per (address, e-mail) and a few per address:
  // otherwise a client could send many guesses at once, all checked before
  // the first one counts.
  static constexpr int kMaxInFlightPerAddress = 4;
  bool Claim(const std::string& address, const std::string& key);
  void Release(const std::string& address, const std::string& key);

  BackoffPolicy policy_;
  FailureLog addresses_;
  FailureLog unknown_accounts_;
  std::mutex in_flight_mu_;
  std::set<std::string> in_flight_;
  std::map<std::string, int> in_flight_by_address_;
};

// The back-off of an account as the users page shows it.
bool AccountInBackoff(const db::User& user, const BackoffPolicy& policy, const base::Time& now);

// A bcrypt hash of a random password, made once per process.
const std::string& DummyHash();

}  // namespace ferrix::auth
