#pragma once
// Long-lived keys for scripts: "fxk_" and 32 random bytes in URL-safe base64.
// Only the key's SHA-256 is stored; the key itself is shown once.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "auth/token.h"
#include "base/error.h"
#include "base/time.h"
#include "db/records.h"

namespace ferrix::db {
class DB;
}

namespace ferrix::web::handlers {

inline constexpr std::string_view kApiKeyPrefix = "fxk_";

bool LooksLikeApiKey(std::string_view token);

// The checks of a new key's name and expiry; the refusal text otherwise.
base::Status CheckApiKeyRequest(std::string_view name, const std::optional<base::Time>& expires,
                                const base::Time& now);

// A new key for the account, stored; `key_text` receives the key, which is
// never stored nor shown again. Accounts hold at most kMaxApiKeys keys.
inline constexpr size_t kMaxApiKeys = 100;
base::Result<db::ApiKey> CreateApiKey(db::DB& store, const db::User& owner, std::string name,
                                      std::optional<base::Time> expires, std::string& key_text);

// Who a key speaks for: the key must be stored and unexpired and its account
// must exist; a key made by an administrator stops once the account is no
// longer one. The last use is recorded (at most once a minute).
enum class KeyRefusal { kInvalid, kStoreFailed };
std::expected<auth::Identity, KeyRefusal> AuthorizeApiKey(db::DB& store, std::string_view key,
                                                          const base::Time& now);

}  // namespace ferrix::web::handlers
