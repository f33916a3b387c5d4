/*
 * Signs, verifies and decodes compact HMAC tokens, and turns a verified one into the caller's
 * identity. Issuing runs from IssuedClaims into SignToken. Checking runs through VerifyToken,
 * which settles shape, algorithm and MAC before it looks at times, and then into DecodeClaims for
 * ValidateToken or IdentityFromClaims for Authenticate. Both directions take their MAC from Hmac,
 * which reuses keyed contexts held per thread, so that part needs no lock. Authenticate also keeps
 * tokens that passed in a process-wide cache with one mutex per shard.
 */
#include "auth/token.h"

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "auth/encoding.h"
#include "base/json.h"

namespace ferrix::auth {
namespace {

using nlohmann::json;

// Leading words of the verification errors, with the cause after a colon. The tests compare whole
// messages, so a changed word here is visible to callers.
constexpr std::string_view kMalformed = "token is malformed";
constexpr std::string_view kUnverifiable = "token is unverifiable";
constexpr std::string_view kSignatureInvalid = "token signature is invalid";
constexpr std::string_view kInvalidClaims = "token has invalid claims";

// The match is exact and case-sensitive: "hs256" and "none" both give nullopt, so a token's own
// header can't select anything outside the three methods.
std::optional<SigningMethod> MethodFromAlg(std::string_view alg) {
  if (alg == "HS256") return SigningMethod::kHS256;
  if (alg == "HS384") return SigningMethod::kHS384;
  if (alg == "HS512") return SigningMethod::kHS512;
  return std::nullopt;
}

const char* DigestName(SigningMethod method) {
  switch (method) {
    case SigningMethod::kHS256:
      return "SHA256";
    case SigningMethod::kHS384:
      return "SHA384";
    case SigningMethod::kHS512:
      return "SHA512";
  }
  // Reached only with a value outside the enumerators.
  return "";
}

// A thread's keyed HMAC contexts, the most recently made replacing the oldest.
class KeyedMacs {
 public:
  // Runs at thread exit, since Hmac holds the object as thread_local. OpenSSL's free functions
  // accept null, so slots that were not used need no test.
  ~KeyedMacs() {
    for (Slot& s : slots_) EVP_MAC_CTX_free(s.ctx);
    EVP_MAC_free(mac_);
  }
  // A context ready for update, or null when it cannot be made.
  EVP_MAC_CTX* For(SigningMethod method, std::string_view key) {
    // Method and key must both match, as a context is bound to its digest as well as its key. The
    // returned context stays owned by its slot: the caller must not free it, and a later call on
    // this thread may replace it.
    for (Slot& s : slots_) {
      if (s.ctx != nullptr && s.method == method && s.key == key) {
        // A null key restarts the MAC with the key already set. This drops the state left by the
        // previous message while saving the key setup.
        if (EVP_MAC_init(s.ctx, nullptr, 0, nullptr) != 1) return nullptr;
        return s.ctx;
      }
    }
    if (mac_ == nullptr) mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac_ == nullptr) return nullptr;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac_);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(
                               OSSL_MAC_PARAM_DIGEST, const_cast<char*>(DigestName(method)), 0),
                           OSSL_PARAM_construct_end()};
    // Never a null key: that would mean "the key set before", and there is none.
    static const unsigned char kEmpty = 0;
    // An empty string_view may carry a null data pointer, so kEmpty supplies a real address to go
    // with the length of zero.
    const auto* bytes = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
    // Nothing is stored until the new context is keyed, so a failure here leaves the slots as they
    // were.
    if (ctx == nullptr || EVP_MAC_init(ctx, bytes, key.size(), params) != 1) {
      EVP_MAC_CTX_free(ctx);
      return nullptr;
    }
    // next_ counts up without reset, so slots fill as 0, 1, 2, 3 and then 0 again. A fifth key
    // replaces the first one made, even if that one was used a moment ago.
    Slot& s = slots_[next_++ % slots_.size()];
    // A Slot does not free its context, so the old one must go before the assignment overwrites
    // its pointer.
    EVP_MAC_CTX_free(s.ctx);
    s = Slot{method, std::string(key), ctx};
    return ctx;
  }

 private:
  // The key is a copy, because the caller's view may not outlive the call. A null ctx marks an
  // unused slot. The lookup tests it first, as the default method and empty key would otherwise
  // match an HS256 request with an empty key.
  struct Slot {
    SigningMethod method = SigningMethod::kHS256;
    std::string key;
    EVP_MAC_CTX* ctx = nullptr;
  };
  EVP_MAC* mac_ = nullptr;
  std::array<Slot, 4> slots_;
  size_t next_ = 0;
};

// Turns Hmac's empty string into an error. A real MAC can't be empty: it has 32, 48 or 64 bytes,
// depending on the method.
base::Result<std::string> Mac(SigningMethod method, std::string_view key, std::string_view text) {
  std::string out = Hmac(method, key, text);
  if (out.empty()) return base::Err("the requested hash function is unavailable");
  return out;
}

}  // namespace

std::string Hmac(SigningMethod method, std::string_view key, std::string_view text) {
  // A context carries state from init through update to final, so two threads must not share one.
  // Keeping one set per thread gives that without locking.
  thread_local KeyedMacs macs;
  EVP_MAC_CTX* ctx = macs.For(method, key);
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  // The null test has to come first, as the other two calls use ctx. After a failed update or
  // final the context may stay in its slot, and the next use starts it afresh through init.
  if (ctx == nullptr ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1 ||
      EVP_MAC_final(ctx, out, &len, sizeof out) != 1) {
    return "";
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

namespace {

// floor rather than a plain cast, so that times before the epoch also round down: -0.5 s becomes
// -1, not 0.
int64_t NowSeconds(std::chrono::system_clock::time_point now) {
  return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
}

// A JSON number as whole seconds, rounded down and clamped to 64 bits.
int64_t Seconds(const json& v) {
  // is_number_integer() is also true for unsigned values, so this test must come first. Otherwise
  // a value above 2^63 - 1 would be read as signed instead of being clamped.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  const double f = std::floor(v.get<double>());
  // Both limits are tested before the cast, because casting a double that doesn't fit is undefined
  // behaviour. As a double the upper literal is 2^63, one past the largest int64_t, hence >=. In
  // the normal case 1800000000.9 gives 1800000000.
  if (f >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

std::unexpected<base::Error> Malformed(std::string_view what, const base::Error& cause) {
  return base::Err("{}: {}: {}", kMalformed, what, cause.message);
}

// A segment decoded and parsed as a JSON object.
base::Result<json> DecodeObject(std::string_view segment, std::string_view name) {
  auto bytes = Base64Decode(segment, Base64Encoding::kRawUrl);
  if (!bytes) return Malformed(fmt::format("could not base64 decode {}", name), bytes.error());
  // With exceptions off, a syntax error yields a discarded value, which has to be tested before
  // the value is used.
  json value = json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    return Malformed(fmt::format("could not JSON decode {}", name), {"invalid JSON text"});
  }
  // An array or a bare number is valid JSON too, but it has no names to look claims up by.
  if (!value.is_object()) {
    return Malformed(fmt::format("could not JSON decode {}", name), {"not a JSON object"});
  }
  return value;
}

// Text claims: absent or null read as empty.
base::Status ReadText(const json& claims, const char* key, std::string& out) {
  const auto it = claims.find(key);
  // out stays as the caller set it, so a newly made Claims keeps its default.
  if (it == claims.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Err("{} is not a text", key);
  out = it->get<std::string>();
  return {};
}

base::Status ReadDate(const json& claims, const char* key, std::optional<int64_t>& out) {
  const auto it = claims.find(key);
  if (it == claims.end() || it->is_null()) return {};
  if (!it->is_number()) return base::Err("{} is not a number", key);
  out = Seconds(*it);
  return {};
}

// Stops at the first claim of the wrong type, so with several such claims the order of the reads
// decides which one is reported. Names that are not read here are ignored.
base::Result<Claims> DecodeClaims(const json& object) {
  Claims c;
  if (const auto it = object.find("user_id"); it != object.end() && !it->is_null()) {
    // Stricter than IdentityFromClaims: -7, 7.0 and "7" are all refused here, while that function
    // accepts a fraction and truncates it.
    if (!it->is_number_unsigned()) return base::Err("user_id is not an unsigned integer");
    c.UserID = it->get<uint64_t>();
  }
  if (auto s = ReadText(object, "email", c.Email); !s) return std::unexpected(s.error());
  if (auto s = ReadText(object, "iss", c.Issuer); !s) return std::unexpected(s.error());
  if (auto s = ReadText(object, "sub", c.Subject); !s) return std::unexpected(s.error());
  if (auto s = ReadText(object, "jti", c.ID); !s) return std::unexpected(s.error());
  if (auto s = ReadDate(object, "exp", c.ExpiresAt); !s) return std::unexpected(s.error());
  if (auto s = ReadDate(object, "nbf", c.NotBefore); !s) return std::unexpected(s.error());
  if (auto s = ReadDate(object, "iat", c.IssuedAt); !s) return std::unexpected(s.error());
  if (const auto it = object.find("aud"); it != object.end() && !it->is_null()) {
    // A single text becomes a list of one, so readers of Audience have one shape to handle.
    if (it->is_string()) {
      c.Audience.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const json& a : *it) {
        if (!a.is_string()) return base::Err("aud is not a text or a list of texts");
        c.Audience.push_back(a.get<std::string>());
      }
    } else {
      return base::Err("aud is not a text or a list of texts");
    }
  }
  return c;
}

}  // namespace

std::string_view AlgName(SigningMethod method) {
  switch (method) {
    case SigningMethod::kHS256:
      return "HS256";
    case SigningMethod::kHS384:
      return "HS384";
    case SigningMethod::kHS512:
      return "HS512";
  }
  return "";
}

base::Result<std::string> SignToken(const json& claims, std::string_view secret,
                                    SigningMethod method) {
  if (secret.empty()) return base::Err("key is invalid");
  const json header = {{"alg", AlgName(method)}, {"typ", "JWT"}};
  std::string text = Base64Encode(base::WriteJson(header), Base64Encoding::kRawUrl);
  text += '.';
  text += Base64Encode(base::WriteJson(claims), Base64Encoding::kRawUrl);
  // At this point text is "header.claims", exactly the part the MAC covers. The second dot and the
  // signature must be added after it is computed.
  auto mac = Mac(method, secret, text);
  if (!mac) return std::unexpected(mac.error());
  text += '.';
  text += Base64Encode(*mac, Base64Encoding::kRawUrl);
  return text;
}

// The fraction of a second is dropped before the lifetime is added: issued at 1700000000.999, a
// token gets exp 1700086400.
json IssuedClaims(uint64_t user_id, std::string_view email, std::string_view username,
                  bool is_admin, int64_t version, std::chrono::system_clock::time_point now) {
  return json{
      {"user_id", user_id},   {"email", email}, {"username", username},
      {"is_admin", is_admin}, {"ver", version}, {"exp", NowSeconds(now) + kTokenLifetime.count()},
  };
}

base::Result<std::string> GenerateLoginToken(uint64_t user_id, std::string_view email,
                                             bool is_admin, int64_t version,
                                             std::string_view secret,
                                             std::chrono::system_clock::time_point now) {
  // Without an "@" find gives npos, and substr then takes the whole text.
  const std::string_view username = email.substr(0, email.find('@'));
  return SignToken(IssuedClaims(user_id, email, username, is_admin, version, now), secret);
}

base::Result<std::string> GenerateJWT(uint64_t user_id, std::string_view username, bool is_admin,
                                      int64_t version, std::string_view secret,
                                      std::chrono::system_clock::time_point now) {
  return SignToken(IssuedClaims(user_id, username, username, is_admin, version, now), secret);
}

// The first stage that fails decides the error; only the time checks at the end gather several
// problems. The claims are parsed before the MAC is checked but are returned only after it
// matched.
base::Result<json> VerifyToken(std::string_view token, std::string_view secret,
                               std::chrono::system_clock::time_point now) {
  const size_t dot1 = token.find('.');
  // A missing first dot is passed on as npos, so the single test of dot2 below covers both no dot
  // and one dot. The same condition looks for a third.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return base::Err("{}: token contains an invalid number of segments", kMalformed);
  }
  // The MAC is computed over the text as received, not over JSON written anew, so a token with
  // other spacing or key order still verifies.
  const std::string_view signed_text = token.substr(0, dot2);
  auto header = DecodeObject(token.substr(0, dot1), "header");
  if (!header) return std::unexpected(header.error());
  auto claims = DecodeObject(token.substr(dot1 + 1, dot2 - dot1 - 1), "claim");
  if (!claims) return std::unexpected(claims.error());

  const auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) {
    return base::Err("{}: signing method (alg) is unspecified", kUnverifiable);
  }
  auto signature = Base64Decode(token.substr(dot2 + 1), Base64Encoding::kRawUrl);
  if (!signature) return Malformed("could not base64 decode signature", signature.error());

  const std::string alg_name = alg->get<std::string>();
  const std::optional<SigningMethod> method = MethodFromAlg(alg_name);
  if (!method) {
    return base::Err("{}: error while executing keyfunc: unexpected signing method: {}",
                     kUnverifiable, alg_name);
  }
  if (secret.empty()) return base::Err("{}: key is invalid", kSignatureInvalid);
  auto expected = Mac(*method, secret, signed_text);
  if (!expected) return base::Wrap(kSignatureInvalid, expected.error());
  // The sizes must match first, as CRYPTO_memcmp reads the same number of bytes from both sides: a
  // 32-byte signature under "HS512" would be read past its end against 64 bytes. The size gives
  // nothing away, since it follows from the algorithm.
  if (signature->size() != expected->size() ||
      CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0) {
    return base::Err("{}: signature is invalid", kSignatureInvalid);
  }

  const int64_t now_sec = NowSeconds(now);
  std::string problems;
  const auto add = [&](std::string_view p) {
    if (!problems.empty()) problems += ", ";
    problems += p;
  };
  // The two limits treat equality differently: with exp 1700000100 a token passes at 1700000099
  // and fails at 1700000100, while one with that value as nbf starts to pass at 1700000100. A null
  // is refused here as a wrong type, although ReadDate reads it as absent.
  if (const auto exp = claims->find("exp"); exp != claims->end()) {
    if (!exp->is_number()) {
      add("invalid type for claim: exp is invalid");
    } else if (now_sec >= Seconds(*exp)) {
      add("token is expired");
    }
  }
  if (const auto nbf = claims->find("nbf"); nbf != claims->end()) {
    if (!nbf->is_number()) {
      add("invalid type for claim: nbf is invalid");
    } else if (now_sec < Seconds(*nbf)) {
      add("token is not valid yet");
    }
  }
  if (!problems.empty()) return base::Err("{}: {}", kInvalidClaims, problems);
  return std::move(*claims);
}

base::Result<Claims> ValidateToken(std::string_view token, std::string_view secret,
                                   std::chrono::system_clock::time_point now) {
  auto object = VerifyToken(token, secret, now);
  if (!object) return std::unexpected(object.error());
  auto claims = DecodeClaims(*object);
  if (!claims) return Malformed("could not JSON decode claim", claims.error());
  return claims;
}

std::optional<Identity> IdentityFromClaims(const json& claims) {
  if (!claims.is_object()) return std::nullopt;
  const auto user_id = claims.find("user_id");
  const auto email = claims.find("email");
  const auto username = claims.find("username");
  const auto is_admin = claims.find("is_admin");
  const auto version = claims.find("ver");
  // The order of the chain matters: each iterator is compared with end() before it is
  // dereferenced. "ver" is tested in both integer forms, since parsing makes non-negative numbers
  // unsigned while IssuedClaims stores a signed one. Above 2^63 - 1 it is refused, as it would not
  // fit token_version.
  if (user_id == claims.end() || !user_id->is_number() || email == claims.end() ||
      !email->is_string() || username == claims.end() || !username->is_string() ||
      is_admin == claims.end() || !is_admin->is_boolean() || version == claims.end() ||
      !version->is_number_integer() ||
      (!version->is_number_unsigned() && version->get<int64_t>() < 0) ||
      (version->is_number_unsigned() &&
       version->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
    return std::nullopt;
  }
  Identity id;
  if (user_id->is_number_unsigned()) {
    id.user_id = user_id->get<uint64_t>();
  } else if (user_id->is_number_integer()) {
    return std::nullopt;  // negative
  } else {
    // 9.9 gives 9, while -0.5 is refused before truncation could make it 0. Writing the test as
    // !(f >= 0.0) also refuses NaN, and the upper limit is 2^64, so the cast below stays in range.
    const double f = user_id->get<double>();
    // Truncation toward zero; only values that fit an unsigned 64-bit id.
    if (!(f >= 0.0) || f >= 18446744073709551616.0) return std::nullopt;
    id.user_id = static_cast<uint64_t>(f);
  }
  id.email = email->get<std::string>();
  id.username = username->get<std::string>();
  id.is_admin = is_admin->get<bool>();
  id.token_version = version->get<int64_t>();
  return id;
}

namespace {

// Tokens that passed lately, with what the check found: the same token
// presented again (every page of a session) is known without decoding and
// verifying it anew. Only its times still need comparing.
class PassedTokens {
 public:
  // The secret is kept because a token counts as known only under the secret it was verified with.
  // exp is plain, not optional, as a token without one is not stored.
  struct Entry {
    std::string secret;
    Identity identity;
    int64_t exp = 0;
    std::optional<int64_t> nbf;
  };

  std::optional<Identity> Find(std::string_view token, std::string_view secret, int64_t now) {
    Shard& s = ShardOf(token);
    std::lock_guard lock(s.mu);
    auto it = s.entries.find(token);
    if (it == s.entries.end() || it->second.secret != secret) return std::nullopt;
    // The same bounds as in VerifyToken. An entry outside them is dropped and Authenticate goes on
    // to the full check, which gives the refusal.
    if (now >= it->second.exp || (it->second.nbf && now < *it->second.nbf)) {
      s.entries.erase(it);
      return std::nullopt;
    }
    // A copy, because another thread may erase the entry once the lock is released.
    return it->second.identity;
  }

  void Keep(std::string_view token, Entry entry) {
    Shard& s = ShardOf(token);
    std::lock_guard lock(s.mu);
    // A full shard is emptied as a whole, so no order of use has to be tracked. The cost is that
    // up to 256 tokens are verified once more. Over 16 shards the cache holds at most 4096.
    if (s.entries.size() >= kPerShard) s.entries.clear();
    // Two threads may verify the same new token at once; the later result then overwrites the
    // earlier one.
    s.entries.insert_or_assign(std::string(token), std::move(entry));
  }

 private:
  static constexpr size_t kShards = 16;
  static constexpr size_t kPerShard = 256;
  // is_transparent, together with std::equal_to<>, lets find take the string_view directly,
  // without building a string for each lookup.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries;
  };
  // Find and Keep must choose the shard by the same hash, or a kept token would not be found
  // again.
  Shard& ShardOf(std::string_view token) { return shards_[Hash{}(token) % kShards]; }
  std::array<Shard, kShards> shards_;
};

PassedTokens& Passed() {
  // Built on first use, which the language makes thread-safe for a local static.
  static PassedTokens passed;
  return passed;
}

}  // namespace

std::expected<Identity, AuthFailure> Authenticate(std::string_view token, std::string_view secret,
                                                  std::chrono::system_clock::time_point now) {
  if (auto known = Passed().Find(token, secret, NowSeconds(now))) return std::move(*known);
  auto claims = VerifyToken(token, secret, now);
  if (!claims) return std::unexpected(AuthFailure::kInvalidToken);
  // Runs before the test for a missing exp, so a token that lacks both exp and a username is
  // reported as kInvalidClaims.
  auto identity = IdentityFromClaims(*claims);
  if (!identity) return std::unexpected(AuthFailure::kInvalidClaims);
  const auto exp = claims->find("exp");
  if (exp == claims->end()) return std::unexpected(AuthFailure::kInvalidToken);
  PassedTokens::Entry entry{.secret = std::string(secret),
                            .identity = *identity,
                            .exp = Seconds(*exp),
                            .nbf = std::nullopt};
  // Seconds needs a number, and VerifyToken has already refused an exp or nbf of another type.
  if (const auto nbf = claims->find("nbf"); nbf != claims->end()) entry.nbf = Seconds(*nbf);
  // Reached only after every check has passed, so refusals are not remembered.
  Passed().Keep(token, std::move(entry));
  return std::move(*identity);
}

base::Result<std::string> ExtractBearer(std::string_view header) {
  if (header.empty()) return base::Err("Authorization header is required");
  const size_t space = header.find(' ');
  // The search for a second space starts right after the first, so "Bearer  abc" is refused, while
  // "Bearer " passes with an empty token.
  if (space == std::string_view::npos || header.substr(0, space) != "Bearer" ||
      header.find(' ', space + 1) != std::string_view::npos) {
    // The doubled braces are fmt's escape: the message reads {token}.
    return base::Err("Authorization header format must be Bearer {{token}}");
  }
  return std::string(header.substr(space + 1));
}

}  // namespace ferrix::auth
