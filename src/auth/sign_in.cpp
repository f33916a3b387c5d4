/*
 * Decides sign-in attempts while slowing down repeated failures. SignIn claims an in-flight slot,
 * checks the back-off of the client address and then of the account, verifies the password, and
 * records a failure or clears the account's count. Account failures live in the database; those of
 * addresses and unknown e-mails live in FailureLog objects in memory. FailureLog, WindowLimit and
 * the in-flight bookkeeping each guard their maps with their own mutex, and SignIn holds none of
 * them while it hashes or calls the database.
 */
#include "auth/sign_in.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "auth/encoding.h"
#include "auth/password.h"
#include "db/db.h"

namespace ferrix::auth {
namespace {

int64_t Nanos(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// The different first characters keep the two kinds of target apart in one list: account 7 is
// "#7", while an unknown e-mail typed as "#7" becomes "?#7".
std::string AccountKey(uint64_t id) { return "#" + std::to_string(id); }
std::string UnknownKey(std::string_view email) { return "?" + std::string(email); }

bool FailedOn(const FailureLog::Entry& e, const std::string& target) {
  // Once many_targets is set the list is empty, so the flag has to answer for every target.
  return e.many_targets || std::find(e.targets.begin(), e.targets.end(), target) != e.targets.end();
}

}  // namespace

// With the default policy 4 failures give 0, 5 give 2 s, 6 give 4 s and 13 give 512 s; 14 would
// give 1024 s and are cut to the cap of 900 s.
std::chrono::milliseconds BackoffWait(int64_t failures, const BackoffPolicy& policy) {
  if (failures < policy.threshold) return std::chrono::milliseconds{0};
  std::chrono::milliseconds wait = policy.base;
  // Stopping at the cap also keeps a very large failure count from overflowing the duration or
  // looping for long.
  for (int64_t n = policy.threshold; n < failures && wait < policy.cap; ++n) wait *= 2;
  return std::min(wait, policy.cap);
}

bool InBackoff(int64_t failures, const std::optional<base::Time>& last, const base::Time& now,
               const BackoffPolicy& policy) {
  if (!last || failures < policy.threshold) return false;
  // The comparison is strict: at exactly last + wait the key is open again.
  return now.Before(last->AddNanos(Nanos(BackoffWait(failures, policy))));
}

// Looks at the account alone. SignIn refuses on this ground only an address that has itself failed
// on the account, so an account shown as closed may still be open to its owner.
bool AccountInBackoff(const db::User& user, const BackoffPolicy& policy, const base::Time& now) {
  return InBackoff(user.FailedLoginAttempts, user.LastFailedLogin, now, policy);
}

// --- FailureLog

FailureLog::FailureLog(size_t capacity, std::chrono::milliseconds memory)
    : capacity_(std::max<size_t>(1, capacity)), memory_(memory) {}

bool FailureLog::Expired(const Entry& e, const base::Time& now) const {
  return !now.Before(e.last.AddNanos(Nanos(memory_)));
}

// Returns a copy, because the entry may be changed or erased by another thread as soon as the lock
// is released.
std::optional<FailureLog::Entry> FailureLog::Get(const std::string& key, const base::Time& now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (Expired(it->second, now)) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

// The caller must hold mu_, which is not recursive. Expired entries go first; only if that is not
// enough are live ones dropped, oldest failure first, until one more key fits. Capacity is at
// least 1, so the map is not empty when min_element runs.
void FailureLog::MakeRoom(const base::Time& now) {
  std::erase_if(entries_, [&](const auto& kv) { return Expired(kv.second, now); });
  while (entries_.size() >= capacity_) {
    auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.last.Before(b.second.last); });
    entries_.erase(oldest);
  }
}

int64_t FailureLog::Record(const std::string& key, const std::string& target,
                           const base::Time& now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // An expired entry is removed rather than continued, so the new failure counts as the first.
  if (it != entries_.end() && Expired(it->second, now)) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    // Room is made before the insertion, so the new key, whose time is not set yet, cannot be
    // picked as the oldest.
    if (entries_.size() >= capacity_) MakeRoom(now);
    it = entries_.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  ++e.count;
  e.last = now;
  if (!e.many_targets) {
    // Removing the target before appending it avoids duplicates and keeps the newest last. The
    // 17th distinct target empties the list and sets many_targets, which stays set for the life of
    // the entry.
    std::erase(e.targets, target);
    e.targets.push_back(target);
    if (e.targets.size() > kMaxTargets) {
      e.targets.clear();
      e.many_targets = true;
    }
  }
  return e.count;
}

// Drops the whole entry, including its count against other targets, and also entries with
// many_targets, which may have failed on this one.
void FailureLog::ForgetTarget(const std::string& target) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& kv) { return FailedOn(kv.second, target); });
}

void FailureLog::Forget(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

size_t FailureLog::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// --- WindowLimit

WindowLimit::WindowLimit(int limit, std::chrono::milliseconds window, size_t capacity)
    : limit_(limit), window_(window), capacity_(std::max<size_t>(1, capacity)) {}

// A sliding window: each key keeps the times of its accepted events, and those at least window_
// old are removed before counting. The vector therefore never grows beyond limit_.
bool WindowLimit::Allow(const std::string& key, const base::Time& now) {
  std::lock_guard lock(mu_);
  const auto stale = [&](const base::Time& t) { return !now.Before(t.AddNanos(Nanos(window_))); };
  auto it = events_.find(key);
  if (it == events_.end()) {
    if (events_.size() >= capacity_) {
      // Sweeps all keys only when a new one finds the map full. erase returns the next iterator,
      // so the loop goes on safely after a removal.
      for (auto at = events_.begin(); at != events_.end();) {
        std::erase_if(at->second, stale);
        at = at->second.empty() ? events_.erase(at) : std::next(at);
      }
    }
    // Still full of live keys: refuse rather than forget someone's count.
    if (events_.size() >= capacity_) return false;
    it = events_.emplace(key, std::vector<base::Time>{}).first;
  }
  std::erase_if(it->second, stale);
  if (static_cast<int>(it->second.size()) >= limit_) return false;
  it->second.push_back(now);
  return true;
}

// --- SignInGuard

const std::string& DummyHash() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait for it.
  static const std::string hash = [] {
    std::string seed = "unused";
    // 18 random bytes give 24 Base64 characters, well within bcrypt's 72. If no random bytes are
    // to be had, the fixed seed is hashed instead.
    if (auto bytes = RandomBytes(18)) seed = Base64Encode(*bytes, Base64Encoding::kUrl);
    for (int tries = 0; tries < 1000; ++tries) {
      auto h = HashPassword(seed);
      if (h) return *h;
      // Only a full hashing queue is worth waiting for; another error would come back on each try,
      // so the loop gives up at once.
      if (!IsHashingBusy(h.error())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Matches no password; costs the same to compare against.
    return std::string("$2a$10$0123456789abcdefghijkuN5o0v5Hq2tTp1pRVv0pG7kqvR3o9xUO");
  }();
  return hash;
}

// Calling DummyHash here makes the hash at construction. Otherwise the first sign-in with an
// unknown e-mail would pay for an extra hash and take noticeably longer.
SignInGuard::SignInGuard(BackoffPolicy policy, size_t capacity)
    : policy_(policy),
      addresses_(capacity, policy.memory),
      unknown_accounts_(capacity, policy.memory) {
  (void)DummyHash();
}

SignInOutcome SignInGuard::SignIn(db::DB& store, std::string_view email, std::string_view password,
                                  std::string_view client) {
  const std::string address(client);
  const std::string claim = address + "\n" + std::string(email);
  if (!Claim(address, claim)) return {SignInResult::kBusy, {}};
  // Gives the slot back on every way out, exceptions included. It holds references to address and
  // claim, so it must be declared after them, and only once Claim has succeeded.
  struct Unclaim {
    SignInGuard* guard;
    const std::string& address;
    const std::string& key;
    ~Unclaim() { guard->Release(address, key); }
  } unclaim{this, address, claim};

  // One time serves all checks and records of the attempt, so a failure is dated from its start,
  // not from the end of hashing.
  const base::Time now = base::Time::Now();
  const auto from_address = addresses_.Get(address, now);
  // Checked first, so a closed address costs neither a database query nor a hash.
  if (from_address && InBackoff(from_address->count, from_address->last, now, policy_)) {
    return {SignInResult::kLocked, {}};
  }

  auto found = store.GetUserByEmail(email);
  std::string target;
  int64_t failures = 0;
  std::optional<base::Time> last_failure;
  if (found) {
    target = AccountKey(found->ID);
    failures = found->FailedLoginAttempts;
    last_failure = found->LastFailedLogin;
  } else {
    target = UnknownKey(email);
    if (auto e = unknown_accounts_.Get(target, now)) {
      failures = e->count;
      last_failure = e->last;
    }
  }
  // Both conditions are needed: the account is in back-off and this address has failed on it.
  // Without the first part anyone could shut an owner out by failing on purpose.
  if (from_address && FailedOn(*from_address, target) &&
      InBackoff(failures, last_failure, now, policy_)) {
    return {SignInResult::kLocked, {}};
  }

  auto match = VerifyPassword(found ? found->PasswordHash : DummyHash(), password);
  // No verdict on the password was reached, so nothing is recorded as a failure.
  if (!match) return {SignInResult::kBusy, {}};
  if (!found || !*match) {
    const int64_t by_address = addresses_.Record(address, target, now);
    // Stands in for the stored count when RecordFailedLogin fails, so the answer still reflects
    // this failure.
    int64_t by_account = failures + 1;
    if (found) {
      if (auto counted = store.RecordFailedLogin(found->ID, policy_.threshold, now)) {
        by_account = *counted;
      }
    } else {
      by_account = unknown_accounts_.Record(target, target, now);
    }
    // The failure that reaches the threshold already answers as locked. With a threshold of 5, one
    // failure on each of five accounts from one address does so through by_address.
    const bool locked = by_account >= policy_.threshold || by_address >= policy_.threshold;
    return {locked ? SignInResult::kLocked : SignInResult::kInvalidCredentials, {}};
  }

  db::User user = std::move(*found);
  // Skips the write when there is nothing to clear. The fields are reset in the copy as well, so
  // the caller gets the cleared state; the address's entry in addresses_ stays as it is.
  if (user.FailedLoginAttempts != 0 || user.AccountLocked || user.LastFailedLogin) {
    (void)store.ClearFailedLogins(user.ID);  // a failed write-back changes nothing for this attempt
    user.FailedLoginAttempts = 0;
    user.AccountLocked = false;
    user.LockoutUntil.reset();
    user.LastFailedLogin.reset();
  }
  // Tested only after the password has matched, so expiry is revealed only to someone who knows
  // the password.
  if (IsPasswordExpired(user.LastPasswordChange, DefaultPasswordPolicy())) {
    return {SignInResult::kPasswordExpired, std::move(user)};
  }
  return {SignInResult::kSignedIn, std::move(user)};
}

bool SignInGuard::Claim(const std::string& address, const std::string& key) {
  std::lock_guard lock(in_flight_mu_);
  int& from_address = in_flight_by_address_[address];
  // The cap is tested before the insertion, so a fifth attempt from an address leaves no key
  // behind. operator[] above may have created a zero entry, which a refusal must remove again.
  if (from_address >= kMaxInFlightPerAddress || !in_flight_.insert(key).second) {
    if (from_address == 0) in_flight_by_address_.erase(address);
    return false;
  }
  ++from_address;
  return true;
}

// To be called exactly once per successful Claim. Erasing the counter at zero keeps the map to
// addresses with attempts under way.
void SignInGuard::Release(const std::string& address, const std::string& key) {
  std::lock_guard lock(in_flight_mu_);
  in_flight_.erase(key);
  if (--in_flight_by_address_[address] <= 0) in_flight_by_address_.erase(address);
}

base::Status SignInGuard::Unlock(db::DB& store, uint64_t user_id) {
  // The database goes first: if it fails, the addresses keep their entries and the error is
  // returned.
  if (auto st = store.ClearFailedLogins(user_id); !st) return st;
  addresses_.ForgetTarget(AccountKey(user_id));
  return {};
}

}  // namespace ferrix::auth
