#include "auth/password.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <crypt.h>
#include <openssl/crypto.h>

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

}  // namespace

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

base::Result<std::string> HashPassword(std::string_view password) {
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
