/*
 * Issues, checks, lists and revokes API keys for both the JSON endpoints and the forms on the
 * profile page. Both creating handlers pass the name and expiry through CheckApiKeyRequest before
 * CreateApiKey, which does not repeat those checks. CreateApiKey stores a digest of the full key
 * text, and AuthorizeApiKey finds the row by digesting whatever the caller presents, so both must
 * hash the same string. Revoking deletes the row, after which that lookup finds nothing.
 */
#include "web/handlers/api_keys.h"

#include <time.h>

#include <cstdio>

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/encoding.h"
#include "base/encoding.h"
#include "base/json.h"
#include "db/db.h"
#include "web/handlers/api_common.h"
#include "web/handlers/audit.h"
#include "web/handlers/handlers.h"
#include "web/handlers/json_body.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {
namespace {

// 32 bytes are 256 bits, which take 43 characters of unpadded base64 at 6 bits each; with "fxk_" a
// whole key is 47 characters.
constexpr size_t kKeyBytes = 32;
constexpr size_t kShownPrefix = 8;  // characters after "fxk_" kept to tell keys apart
constexpr size_t kMaxNameBytes = 100;
constexpr int64_t kLastUseEverySeconds = 60;

// Creating and authorizing share this one function: only digests are kept, so a different digest
// here would leave the keys already stored unmatched.
std::string KeyDigest(std::string_view key) { return db::ResetTokenDigest(key); }

}  // namespace

// Tests the prefix alone, not the length or the store; "fxk_" by itself passes here and is left
// for AuthorizeApiKey to refuse.
bool LooksLikeApiKey(std::string_view token) { return token.starts_with(kApiKeyPrefix); }

base::Status CheckApiKeyRequest(std::string_view name, const std::optional<base::Time>& expires,
                                const base::Time& now) {
  if (name.empty()) return base::Err("Name is required");
  // The limit counts bytes, so 50 two-byte letters already fill it.
  if (name.size() > kMaxNameBytes) return base::Err("Name is longer than {} bytes", kMaxNameBytes);
  // The bytes are read as unsigned: as signed chars, the bytes of UTF-8 letters would be negative,
  // fall below 0x20 and be refused as control characters.
  for (unsigned char ch : name) {
    if (ch < 0x20 || ch == 0x7f) return base::Err("Name holds a control character");
  }
  // An expiry equal to the current second is already past, the same comparison AuthorizeApiKey
  // makes, so a key accepted here is not born expired.
  if (expires && expires->unix_sec <= now.unix_sec)
    return base::Err("ExpiresAt is not in the future");
  return {};
}

base::Result<db::ApiKey> CreateApiKey(db::DB& store, const db::User& owner, std::string name,
                                      std::optional<base::Time> expires, std::string& key_text) {
  auto existing = store.ListApiKeys(owner.ID);
  if (!existing) return std::unexpected(existing.error());
  // With 99 keys stored the 100th is still made; with 100 the request stops before random bytes
  // are drawn.
  if (existing->size() >= kMaxApiKeys) {
    return base::Err("an account holds at most {} API keys: revoke one first", kMaxApiKeys);
  }
  auto bytes = auth::RandomBytes(kKeyBytes);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string secret = base::Base64Encode(*bytes, base::Base64Encoding::kRawUrl);
  db::ApiKey key;
  key.UserID = owner.ID;
  key.Name = std::move(name);
  // Eight base64 characters reveal 48 of the 256 random bits: enough to recognise a key in a list,
  // not to rebuild it.
  key.Prefix = secret.substr(0, kShownPrefix);
  // The digest covers "fxk_" as well, because AuthorizeApiKey hashes the token whole, as it was
  // presented.
  key.Digest = KeyDigest(std::string(kApiKeyPrefix) + secret);
  // Records the owner's standing at creation, which AuthorizeApiKey later compares with the
  // account's current one.
  key.AdminKey = owner.IsAdmin;
  key.ExpiresAt = std::move(expires);
  if (auto st = store.CreateApiKey(key); !st) return std::unexpected(st.error());
  // Set only once the row is stored, so after a failure the caller has no key text to show.
  key_text = std::string(kApiKeyPrefix) + secret;
  return key;
}

// An unknown, expired, ownerless or demoted key gives kInvalid, while trouble reading the store
// gives kStoreFailed, so the caller can tell a bad key from an outage.
std::expected<auth::Identity, KeyRefusal> AuthorizeApiKey(db::DB& store, std::string_view key,
                                                          const base::Time& now) {
  auto found = store.GetApiKeyByDigest(KeyDigest(key));
  if (!found) {
    return std::unexpected(found.error().Is(base::ErrorCode::kNotFound) ? KeyRefusal::kInvalid
                                                                        : KeyRefusal::kStoreFailed);
  }
  if (found->ExpiresAt && found->ExpiresAt->unix_sec <= now.unix_sec) {
    return std::unexpected(KeyRefusal::kInvalid);
  }
  // The account is read on each use, so the identity below carries its present email, admin flag
  // and token version rather than those from when the key was made.
  auto user = store.GetUserByID(found->UserID);
  if (!user) {
    return std::unexpected(user.error().Is(base::ErrorCode::kNotFound) ? KeyRefusal::kInvalid
                                                                       : KeyRefusal::kStoreFailed);
  }
  // Only a key made as administrator is tied to that role; one made by an ordinary user passes
  // whatever the role is now, and is_admin below follows the account.
  if (found->AdminKey && !user->IsAdmin) return std::unexpected(KeyRefusal::kInvalid);
  // Spares a write on each request: after a use noted at 12:00:00, one at 12:00:59 changes nothing
  // and one at 12:01:00 is noted. A key with no recorded use is noted at once.
  if (!found->LastUsedAt || now.unix_sec - found->LastUsedAt->unix_sec >= kLastUseEverySeconds) {
    (void)store.SetApiKeyLastUsed(found->ID, now);  // a failed note of use refuses nothing
  }
  auth::Identity id;
  id.user_id = user->ID;
  id.email = user->Email;
  // Takes what stands before the first '@'; without one, find returns npos and substr keeps the
  // whole email.
  id.username = user->Email.substr(0, user->Email.find('@'));
  id.is_admin = user->IsAdmin;
  id.token_version = user->TokenVersion;
  return id;
}

// ---- the endpoints: /api/keys and the profile page's section

namespace {

using Json = nlohmann::ordered_json;

// Neither the digest nor AdminKey is answered. Prefix is joined with "fxk_" again, so 12
// characters of the key are shown.
Json ApiKeyAnswerJson(const db::ApiKey& k) {
  Json j = Json::object();
  j["ID"] = k.ID;
  j["UserID"] = k.UserID;
  j["Name"] = k.Name;
  j["Prefix"] = std::string(kApiKeyPrefix) + k.Prefix;
  j["CreatedAt"] = TimeAnswer(k.CreatedAt);
  j["LastUsedAt"] = TimeAnswer(k.LastUsedAt);
  j["ExpiresAt"] = TimeAnswer(k.ExpiresAt);
  return j;
}

// An empty expires means the key has no end date.
struct KeyRequest {
  std::string name;
  std::optional<base::Time> expires;
};

// Member names are matched after folding, a null counts as absent, and an unknown member is passed
// over because st stays a success. A missing name is left empty here for CheckApiKeyRequest to
// refuse.
base::Result<KeyRequest> DecodeKeyRequest(std::string_view body) {
  auto doc = ParseObject(body);
  if (!doc) return std::unexpected(doc.error());
  KeyRequest out;
  for (const auto& [key, value] : doc->items()) {
    if (value.is_null()) continue;
    const std::string folded = base::FoldKey(key);
    base::Status st;
    if (folded == "name") {
      st = ReadText(value, "Name", out.name);
    } else if (folded == "expiresat") {
      // emplace gives ReadTime a value to fill; if reading fails, the whole request is dropped, so
      // the placeholder time never gets out.
      st = ReadTime(value, "ExpiresAt", out.expires.emplace());
    }
    if (!st) return std::unexpected(st.error());
  }
  return out;
}

// The key named by the path, when the caller may revoke it (its owner or an
// administrator); otherwise the answer is written.
std::optional<db::ApiKey> LookUpKey(http::Context& c, db::DB& store) {
  auto key = LoadFromPath(
      c, [&store](uint64_t id) { return store.GetApiKey(id); }, "API key not found", "API key");
  if (!key) return std::nullopt;
  if (!CanAccess(c, key->UserID)) {
    JSONError(c, 403, "You do not have permission to revoke this API key");
    return std::nullopt;
  }
  return std::move(*key);
}

// A date from the profile form ("2026-12-31"): the key ends as that local
// day begins.
std::optional<base::Time> ParseFormDate(std::string_view text) {
  int year = 0, month = 0, day = 0;
  // The length test refuses short forms such as "2026-1-5", which sscanf alone would accept.
  if (text.size() != 10 ||
      std::sscanf(std::string(text).c_str(), "%4d-%2d-%2d", &year, &month, &day) != 3) {
    return std::nullopt;
  }
  // sscanf takes 2026-02-31 as three numbers, and mktime would quietly turn it into 3 March, so
  // the date is checked before it gets there.
  if (!ParseRFC3339(fmt::format("{}T00:00:00Z", text))) return std::nullopt;  // a real date
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0: 2026-12-31 becomes 126, 11 and 31.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // -1 lets mktime work out whether daylight saving applies on that date; a fixed 0 would move a
  // summer midnight by an hour.
  tm.tm_isdst = -1;
  return base::Time::LocalFromUnix(static_cast<int64_t>(mktime(&tm)));
}

}  // namespace

void Handlers::HandleAPIKeys(http::Context& c) {
  const bool all = ListScopeOf(c).AllUsers;
  auto keys = DB->ListApiKeys(all ? db::Owner(std::nullopt) : db::Owner(CurrentUserID(c)));
  if (!keys)
    return JSONError(c, 500, fmt::format("Failed to list API keys: {}", keys.error().message));
  Json list = Json::array();
  for (const auto& k : *keys) list.push_back(ApiKeyAnswerJson(k));
  JSONAnswer(c, 200, "api_keys", std::move(list));
}

void Handlers::HandleAPICreateKey(http::Context& c) {
  auto req = DecodeKeyRequest(c.Body());
  if (!req) return InvalidRequest(c, req.error().message);
  if (auto st = CheckApiKeyRequest(req->name, req->expires, base::Time::Now()); !st) {
    return InvalidRequest(c, st.error().message);
  }
  // CreateApiKey needs the stored account, whose IsAdmin decides the key's AdminKey.
  auto owner = DB->GetUserByID(CurrentUserID(c));
  if (!owner) return JSONError(c, 500, "Failed to load the account");
  std::string text;
  auto key = CreateApiKey(*DB, *owner, std::move(req->name), req->expires, text);
  if (!key)
    return JSONError(c, 400, fmt::format("Failed to create API key: {}", key.error().message));
  audit::Record(*DB, c, "apikey.create", {"api_key", std::to_string(key->ID)},
                {{"name", key->Name}, {"via", "api"}});
  Json o = Json::object();
  o["api_key"] = ApiKeyAnswerJson(*key);
  // The key text stands beside api_key, not inside it, since the object listed later never holds
  // it.
  o["key"] = std::move(text);
  c.JsonText(201, base::WriteJson(o));
}

void Handlers::HandleAPIDeleteKey(http::Context& c) {
  auto key = LookUpKey(c, *DB);
  if (!key) return;
  if (auto st = DB->DeleteApiKey(key->ID); !st) {
    return JSONError(c, 500, fmt::format("Failed to revoke API key: {}", st.error().message));
  }
  // The record was loaded before the deletion, so its name is still at hand for the audit entry.
  audit::Record(*DB, c, "apikey.revoke", {"api_key", std::to_string(key->ID)},
                {{"name", key->Name}, {"via", "api"}});
  JSONMessage(c, 200, "API key revoked");
}

// The first failure fills error, each later step runs only while it is empty, and the one
// RenderProfile call at the end answers both outcomes. An empty expires field means no expiry.
void Handlers::HandleCreateProfileKey(http::Context& c) {
  const std::string name = c.PostForm("name").value_or("");
  const std::string expires_text = c.PostForm("expires").value_or("");
  std::optional<base::Time> expires;
  std::string error;
  if (!expires_text.empty()) {
    expires = ParseFormDate(expires_text);
    if (!expires) error = "Expiry must be a date";
  }
  if (error.empty()) {
    if (auto st = CheckApiKeyRequest(name, expires, base::Time::Now()); !st) {
      error = st.error().message;
    }
  }
  std::string text;
  if (error.empty()) {
    auto owner = DB->GetUserByID(CurrentUserID(c));
    if (!owner) {
      error = "Failed to load the account";
    } else if (auto key = CreateApiKey(*DB, *owner, name, expires, text); !key) {
      error = "Failed to create API key: " + key.error().message;
    } else {
      audit::Record(*DB, c, "apikey.create", {"api_key", std::to_string(key->ID)},
                    {{"name", key->Name}});
    }
  }
  RenderProfile(c, text, error, error.empty() ? 200 : 400);
}

void Handlers::HandleRevokeProfileKey(http::Context& c) {
  const auto id = PathID(c);
  // A path without a usable id becomes a not-found result, so one test below covers it. Someone
  // else's key gets the same 404 as a missing one, which keeps its existence from the caller.
  auto key = id ? DB->GetApiKey(*id) : base::Result<db::ApiKey>(base::Err(db::RecordNotFound()));
  if (!key || !CanAccess(c, key->UserID)) {
    return RenderProfile(c, "", "API key not found", 404);
  }
  if (auto st = DB->DeleteApiKey(key->ID); !st) {
    return RenderProfile(c, "", "Failed to revoke API key", 500);
  }
  audit::Record(*DB, c, "apikey.revoke", {"api_key", std::to_string(key->ID)},
                {{"name", key->Name}});
  // 303 makes the browser fetch the profile with GET, so reloading the page does not send the form
  // again.
  c.Redirect(303, "/profile");
}

}  // namespace ferrix::web::handlers
