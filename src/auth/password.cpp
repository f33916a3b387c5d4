#include "auth/password.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <crypt.h>
#include <openssl/crypto.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/strings.h"

namespace ferrix::auth {
namespace {

constexpr std::array<std::string_view, 36> kCommonPasswords = {
    // digit runs and repetitions
    "1234", "12345", "123456", "1234567", "12345678", "123456789", "111111", "000000", "123123",
    "654321",
    // keyboard rows and columns
    "qwerty", "asdfgh", "zxcvbn", "asdfghjkl", "qwerty123", "1qaz2wsx",
    // words and first names
    "password", "letmein", "welcome", "monkey", "dragon", "sunshine", "football", "iloveyou",
    "princess", "michael", "jessica", "charlie",
    // administrator and superuser accounts, and their reversals
    "admin", "nimda", "root", "toor",
    // simple variants
    "password1", "passw0rd", "admin123", "welcome1"};

bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

template <typename Pred>
bool Any(std::string_view s, Pred pred) {
  for (char c : s) {
    if (pred(c)) return true;
  }
  return false;
}

// The code point of the UTF-8 sequence at s[i] (advancing i), or -1 for a byte
// that does not start a valid sequence.
int32_t NextRune(std::string_view s, size_t& i) {
  const base::Rune r = base::DecodeRune(s, i);
  i += r.length;
  return r.valid ? static_cast<int32_t>(r.value) : -1;
}

// Constant-time equality of two texts (their lengths are not secret).
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "$2a$", "$2b$" or "$2y$", a two-digit cost, "$", then 53 characters of
// bcrypt's base64 alphabet (22 of salt, 31 of hash).
bool WellFormedBcrypt(std::string_view h) {
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (!IsAsciiDigit(h[4]) || !IsAsciiDigit(h[5])) return false;
  const int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (char c : h.substr(7)) {
    if (!IsAsciiUpper(c) && !IsAsciiLower(c) && !IsAsciiDigit(c) && c != '.' && c != '/') {
      return false;
    }
  }
  return true;
}

// The hashing pool: `workers` threads of their own, at a lower scheduling
// priority than the handlers, so that pages and files keep the CPU while
// hashes queue. A caller hands its hash over and waits (at most `queue`
// callers beyond the ones being served, each at most max_wait in the line).
class HashPool {
 public:
  void Configure(HashingLimits limits) {
    std::lock_guard lock(mu_);
    limits_ = limits;
    limits_.workers = std::max(1, limits_.workers);
    limits_.queue = std::max(0, limits_.queue);
    work_.notify_all();
  }
  HashingLimits Limits() {
    std::lock_guard lock(mu_);
    return limits_;
  }

  base::Status Run(const std::function<void()>& fn) {
    Job job;
    job.fn = &fn;
    std::unique_lock lock(mu_);
    const int idle = std::max(0, limits_.workers - running_);
    if (static_cast<int>(line_.size()) >= idle + limits_.queue) {
      return base::Err("{}", kHashingBusy);
    }
    while (static_cast<int>(threads_) < limits_.workers) {
      std::thread([this] { Work(); }).detach();
      ++threads_;
    }
    line_.push_back(&job);
    work_.notify_one();
    if (!job.cv.wait_for(lock, limits_.max_wait, [&] { return job.started; })) {
      std::erase(line_, &job);
      return base::Err("{}", kHashingBusy);
    }
    job.cv.wait(lock, [&] { return job.done; });
    return {};
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool started = false;
    bool done = false;
    std::condition_variable cv;
  };

  void Work() {
    // Nice 10 for this thread only; failing to lower it changes nothing else.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !line_.empty() && running_ < limits_.workers; });
      Job* job = line_.front();
      line_.pop_front();
      job->started = true;
      ++running_;
      job->cv.notify_one();
      lock.unlock();
      (*job->fn)();
      lock.lock();
      --running_;
      job->done = true;
      job->cv.notify_one();
      work_.notify_one();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::deque<Job*> line_;
  HashingLimits limits_ = DefaultHashingLimits();
  int running_ = 0;
  size_t threads_ = 0;
};

// Never destroyed: its threads live as long as the process.
HashPool& Pool() {
  static HashPool* pool = new HashPool;
  return *pool;
}

base::Result<std::string> HashNow(std::string_view password);

}  // namespace

HashingLimits DefaultHashingLimits() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return HashingLimits{.workers = cores, .queue = cores};
}

void SetHashingLimits(HashingLimits limits) { Pool().Configure(limits); }
HashingLimits CurrentHashingLimits() { return Pool().Limits(); }

bool IsHashingBusy(const base::Error& error) { return error.message == kHashingBusy; }

base::Result<bool> VerifyPassword(std::string_view hashed_password,
                                  std::string_view plain_password) {
  bool match = false;
  if (auto ran = Pool().Run([&] { match = ComparePasswords(hashed_password, plain_password); });
      !ran) {
    return std::unexpected(ran.error());
  }
  return match;
}

base::Result<std::string> HashPassword(std::string_view password) {
  base::Result<std::string> hash = base::Err("bcrypt: hashing failed");
  if (auto ran = Pool().Run([&] { hash = HashNow(password); }); !ran) {
    return std::unexpected(ran.error());
  }
  return hash;
}

PasswordPolicy DefaultPasswordPolicy() {
  return PasswordPolicy{
      .MinLength = 8,
      .RequireUppercase = true,
      .RequireLowercase = true,
      .RequireNumbers = true,
      .RequireSpecial = true,
      .ExpirationDays = 90,
      .HistoryCount = 5,
      .DisallowCommon = true,
      .MaxLoginAttempts = 5,
      .LockoutDuration = std::chrono::minutes(15),
  };
}

base::Status ValidatePassword(std::string_view password, PasswordPolicy policy) {
  if (static_cast<int64_t>(password.size()) < policy.MinLength) {
    return base::Err("password must be at least {} characters long", policy.MinLength);
  }
  if (policy.RequireUppercase && !Any(password, IsAsciiUpper)) {
    return base::Err("password must contain at least one uppercase letter");
  }
  if (policy.RequireLowercase && !Any(password, IsAsciiLower)) {
    return base::Err("password must contain at least one lowercase letter");
  }
  if (policy.RequireNumbers && !Any(password, IsAsciiDigit)) {
    return base::Err("password must contain at least one number");
  }
  if (policy.RequireSpecial && !Any(password, [](char c) {
        return !IsAsciiUpper(c) && !IsAsciiLower(c) && !IsAsciiDigit(c);
      })) {
    return base::Err("password must contain at least one special character");
  }
  if (policy.DisallowCommon && isCommonPassword(password)) {
    return base::Err("password is too common or easily guessable");
  }
  return {};
}

base::Status ValidateEmailAddress(std::string_view email) {
  if (email.empty()) return base::Err("email is required");
  const size_t at = email.rfind('@');
  if (email.size() > 254 || at == std::string_view::npos || at == 0 || at + 1 == email.size()) {
    return base::Err("email must look like name@example.com");
  }
  for (char c : email.substr(0, at)) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7F || c == '@' || c == '<' || c == '>' || c == '"' || c == ',') {
      return base::Err("email must look like name@example.com");
    }
  }
  const std::string_view domain = email.substr(at + 1);
  if (domain.front() == '.' || domain.back() == '.' ||
      domain.find("..") != std::string_view::npos) {
    return base::Err("email must look like name@example.com");
  }
  for (char c : domain) {
    if (!IsAsciiUpper(c) && !IsAsciiLower(c) && !IsAsciiDigit(c) && c != '-' && c != '.') {
      return base::Err("email must look like name@example.com");
    }
  }
  return {};
}

std::span<const std::string_view> CommonPasswords() { return kCommonPasswords; }

bool isCommonPassword(std::string_view password) {
  // Every entry is ASCII, so only code points whose lower case is ASCII can
  // take part in a match: ASCII itself, U+0130 (to "i") and U+212A KELVIN SIGN
  // (to "k"). Anything else (invalid UTF-8 included) rules a match out.
  std::string lower;
  lower.reserve(password.size());
  for (size_t i = 0; i < password.size();) {
    const int32_t r = NextRune(password, i);
    if (r >= 'A' && r <= 'Z') {
      lower.push_back(static_cast<char>(r - 'A' + 'a'));
    } else if (r >= 0 && r < 0x80) {
      lower.push_back(static_cast<char>(r));
    } else if (r == 0x130) {
      lower.push_back('i');
    } else if (r == 0x212A) {
      lower.push_back('k');
    } else {
      return false;
    }
  }
  for (std::string_view entry : kCommonPasswords) {
    if (lower == entry) return true;
  }
  return false;
}

bool IsPasswordExpired(const base::Time& last_password_change, PasswordPolicy policy) {
  return IsPasswordExpired(last_password_change, policy, base::Time::Now());
}

bool IsPasswordExpired(const base::Time& last_password_change, PasswordPolicy policy,
                       const base::Time& now) {
  if (policy.ExpirationDays <= 0) return false;
  base::Time deadline = last_password_change;
  deadline.unix_sec += static_cast<int64_t>(policy.ExpirationDays) * 24 * 60 * 60;
  return now.After(deadline);
}

namespace {

base::Result<std::string> HashNow(std::string_view password) {
  if (password.size() > kBcryptMaxPassword) {
    return base::Err("bcrypt: password length exceeds 72 bytes");
  }
  // The C interface ends the password at its first NUL byte, so the rest
  // would not count.
  if (password.find('\0') != std::string_view::npos) {
    return base::Err("bcrypt: password contains a NUL byte");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Salt and hash are made under "$2b$" and labelled "$2a$": the two name the
  // same algorithm everywhere but here, where "$2a$" adds a guard against an
  // old sign-extension bug that changes the hash of some 8-bit passwords.
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return base::Err("bcrypt: cannot make a salt: {}", std::strerror(errno));
  }
  const std::string plain(password);
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_r(plain.c_str(), setting, data.get());
  std::string result = (hash != nullptr && hash[0] != '*') ? std::string(hash) : std::string();
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  if (!WellFormedBcrypt(result)) return base::Err("bcrypt: hashing failed");
  result[2] = 'a';
  return result;
}

}  // namespace

bool ComparePasswords(std::string_view hashed_password, std::string_view plain_password) {
  if (!WellFormedBcrypt(hashed_password)) return false;
  if (plain_password.size() > kBcryptMaxPassword ||
      plain_password.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string plain(plain_password);
  // All three prefixes are read as the one correct algorithm (see HashPassword).
  std::string setting(hashed_password);
  setting[2] = 'b';
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_r(plain.c_str(), setting.c_str(), data.get());
  const bool match = hash != nullptr && SameText(hash, setting);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return match;
}

}  // namespace ferrix::auth
