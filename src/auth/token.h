#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace ferrix::auth {

// The token cookie and how long a token lives.
inline constexpr std::string_view kTokenCookie = "jwt_token";
inline constexpr std::chrono::seconds kTokenLifetime{24 * 60 * 60};
inline constexpr int kTokenCookieMaxAge = 86400;

// Request-context keys set by the guards, with the types of Identity below.
inline constexpr std::string_view kContextUserID = "userID";      // uint64_t
inline constexpr std::string_view kContextEmail = "email";        // std::string
inline constexpr std::string_view kContextUsername = "username";  // std::string
inline constexpr std::string_view kContextIsAdmin = "isAdmin";    // bool

// The HMAC family, the only algorithms a token may verify with.
enum class SigningMethod { kHS256, kHS384, kHS512 };
std::string_view AlgName(SigningMethod method);

// The raw HMAC of text under key, or "" when the hash function is
// unavailable. Each thread keeps its keyed contexts for a few keys: OpenSSL's
// one-shot call looks the algorithm up under a process-wide lock every time.
std::string Hmac(SigningMethod method, std::string_view key, std::string_view text);

// What ValidateToken decodes a token into. The registered claims are empty or
// absent unless the token carries them; "username" and "is_admin" are not part
// of it (Authenticate reads those).
struct Claims {
  uint64_t UserID = 0;  // "user_id"
  std::string Email;    // "email"

  std::string Issuer;                 // "iss"
  std::string Subject;                // "sub"
  std::vector<std::string> Audience;  // "aud" (a text or a list of texts)
  std::optional<int64_t> ExpiresAt;   // "exp", seconds since the epoch
  std::optional<int64_t> NotBefore;   // "nbf"
  std::optional<int64_t> IssuedAt;    // "iat", decoded but never checked
  std::string ID;                     // "jti"
};

// Compact token: base64url (no padding) of the header {"alg":..,"typ":"JWT"}
// and of the claim object, joined by ".", then "." and the base64url MAC over
// that text keyed with the secret's bytes. Both objects are written as Go's
// encoder writes a map: keys sorted, "<", ">", "&" escaped. An empty secret is
// refused ("key is invalid"): anyone could sign with it.
base::Result<std::string> SignToken(const nlohmann::json& claims, std::string_view secret,
                                    SigningMethod method = SigningMethod::kHS256);

// The claim object both issuers write: user_id, email, username, is_admin,
// ver (the account's token version at issue time) and exp = now + 24 hours
// (whole seconds).
nlohmann::json IssuedClaims(uint64_t user_id, std::string_view email, std::string_view username,
                            bool is_admin, int64_t version,
                            std::chrono::system_clock::time_point now);

// Browser sign-in: "username" is the part of the e-mail before its first "@"
// (the whole address when it has none).
base::Result<std::string> GenerateLoginToken(
    uint64_t user_id, std::string_view email, bool is_admin, int64_t version,
    std::string_view secret,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// JSON sign-in and registration: "email" and "username" both carry `username`.
base::Result<std::string> GenerateJWT(
    uint64_t user_id, std::string_view username, bool is_admin, int64_t version,
    std::string_view secret,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Parses and verifies a token and returns its claim object: three segments,
// header and claims JSON objects, "alg" one of HS256/HS384/HS512 (any other
// fails with "...: unexpected signing method: <alg>"), the MAC under `secret`
// (compared in constant time), "exp" (when present) after now and "nbf" (when
// present) not after now, whole seconds, no leeway. "iat" is not examined.
base::Result<nlohmann::json> VerifyToken(
    std::string_view token, std::string_view secret,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// VerifyToken, then the claim object decoded into Claims; a declared claim of
// the wrong type (a "user_id" that is not an unsigned integer, a non-text
// "email", ...) fails.
base::Result<Claims> ValidateToken(
    std::string_view token, std::string_view secret,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The caller's identity as the guards put it into the request context.
struct Identity {
  uint64_t user_id = 0;
  std::string email;
  std::string username;
  bool is_admin = false;  // the token's copy: the guards replace it with the store's
  int64_t token_version = 0;
};

// The identity from a verified claim object: "user_id" a JSON number
// (truncated toward zero; negative or beyond 64 bits is refused), "email" and
// "username" texts, "is_admin" a boolean, "ver" a non-negative integer.
// Anything missing or of another type gives nullopt.
std::optional<Identity> IdentityFromClaims(const nlohmann::json& claims);

// The guards' decision on a token. A token must carry "exp": one without it
// would never end. The store check (account, version, flag) comes after.
enum class AuthFailure {
  kInvalidToken,   // bad signature, wrong algorithm, expired, no expiry, malformed
  kInvalidClaims,  // verified, but the identity claims are missing or ill-typed
};
std::expected<Identity, AuthFailure> Authenticate(
    std::string_view token, std::string_view secret,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The token of an "Authorization" header. The value is split on single spaces
// and must give exactly "Bearer" and one more part (which may be empty and
// then fails verification). Errors carry the 401 texts: "Authorization header
// is required" for an empty value, "Authorization header format must be
// Bearer {token}" for any other shape.
base::Result<std::string> ExtractBearer(std::string_view header);

}  // namespace ferrix::auth
