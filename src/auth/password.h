#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace ferrix::auth {

// The zero value asks for nothing; DefaultPasswordPolicy is the one in force.
struct PasswordPolicy {
  int MinLength = 0;
  bool RequireUppercase = false;
  bool RequireLowercase = false;
  bool RequireNumbers = false;
  bool RequireSpecial = false;
  int ExpirationDays = 0;
  int HistoryCount = 0;
  bool DisallowCommon = false;
  int MaxLoginAttempts = 0;
  std::chrono::nanoseconds LockoutDuration{0};
};

// The one policy of the system; it is not configurable.
PasswordPolicy DefaultPasswordPolicy();

// The strength test for a new password, first failure answering: length in
// bytes, an ASCII upper-case letter, an ASCII lower-case letter, an ASCII
// digit, a character outside ASCII letters and digits, not a common password.
base::Status ValidatePassword(std::string_view password, PasswordPolicy policy);

// The e-mail address of a new account: local part "@" domain, neither
// empty, no spaces or control characters, the domain of letters, digits,
// "-" and "." ("localhost" will do), 254 bytes at most.
base::Status ValidateEmailAddress(std::string_view email);

// The 36 well-known weak passwords, lower-case ASCII letters and digits.
std::span<const std::string_view> CommonPasswords();

// Whether the password, lower-cased by Unicode rules, is one of them.
bool isCommonPassword(std::string_view password);

// True when `now` is after last_password_change + ExpirationDays × 24 hours;
// never when ExpirationDays is 0 or less.
bool IsPasswordExpired(const base::Time& last_password_change, PasswordPolicy policy);
bool IsPasswordExpired(const base::Time& last_password_change, PasswordPolicy policy,
                       const base::Time& now);

// bcrypt.
inline constexpr int kBcryptCost = 10;
inline constexpr size_t kBcryptMaxPassword = 72;

// A "$2a$10$..." hash of the password with a fresh random salt. Passwords over
// 72 bytes fail with "bcrypt: password length exceeds 72 bytes" (the
// algorithm would ignore the rest). Runs under the hashing limit below
// (kHashingBusy when it is full).
base::Result<std::string> HashPassword(std::string_view password);

// Whether the bcrypt hash ("$2a$", "$2b$" or "$2y$") matches the password,
// compared in constant time. Malformed hashes and passwords over 72 bytes
// never match. Runs at once on the caller's thread: request handlers use
// VerifyPassword, which waits for a hashing slot.
bool ComparePasswords(std::string_view hashed_password, std::string_view plain_password);

// bcrypt is the one piece of request work that is all CPU (about 65 ms a
// call), so it runs on a pool of its own: `workers` threads at a lower
// priority than the handlers, at most `queue` hashes waiting beyond the ones
// being made (each caller waits in the line at most max_wait). Anyone beyond
// gets kHashingBusy at once, so a flood of sign-ins holds at most
// workers + queue of the server's handler threads, waiting.
struct HashingLimits {
  int workers = 1;
  int queue = 1;
  std::chrono::milliseconds max_wait{5000};
};
// One worker per core, as many waiting.
HashingLimits DefaultHashingLimits();
// Set once at start-up, before requests are served.
void SetHashingLimits(HashingLimits limits);
HashingLimits CurrentHashingLimits();

inline constexpr std::string_view kHashingBusy = "password hashing is busy";
bool IsHashingBusy(const base::Error& error);

// ComparePasswords under the hashing limit; kHashingBusy when it is full.
base::Result<bool> VerifyPassword(std::string_view hashed_password,
                                  std::string_view plain_password);

}  // namespace ferrix::auth
