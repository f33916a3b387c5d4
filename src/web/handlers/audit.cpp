/*
 * Turns actions into audit events, strips secrets from their details and stores them. Record and
 * RecordSignIn go through RecordFor to Write, the one place that scrubs, serialises and limits the
 * details. An action that changes the store under itself can take an Actor first and call Write
 * later. Changes prepares details for callers, and Prune removes old events. Nothing is kept here
 * between calls; the state is in the store passed in.
 */
#include "web/handlers/audit.h"

#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "db/db.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers::audit {
namespace {

// Compared with the size of the serialised text in bytes, so a non-ASCII character counts more
// than once.
constexpr size_t kMaxDetailChars = 4096;

// Matches anywhere in the key, in any letter case: "PasswordHash" and "new_token" count as secret,
// and so does "TokenVersion".
bool IsSecretKey(std::string_view key) {
  const std::string k = base::ToLower(key);
  for (std::string_view word : {"password", "secret", "token"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

// Goes by keys alone, at any depth; a secret inside a text value under a harmless key stays.
void Scrub(nlohmann::json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end();) {
      if (IsSecretKey(it.key())) {
        // erase() returns the next member, so only the other branch steps forward.
        it = v.erase(it);
      } else {
        Scrub(*it);
        ++it;
      }
    }
  } else if (v.is_array()) {
    for (auto& item : v) Scrub(item);
  }
}

}  // namespace

Actor ActorOf(const http::Context& c) {
  return {CurrentUserID(c), CurrentEmail(c), ClientAddress(c)};
}

void RecordFor(db::DB& store, const http::Context& c, uint64_t user_id, std::string_view email,
               std::string_view action, Object object, nlohmann::json details) {
  Write(store, {user_id, std::string(email), ClientAddress(c)}, action, std::move(object),
        std::move(details));
}

void Write(db::DB& store, const Actor& actor, std::string_view action, Object object,
           nlohmann::json details) {
  if (!details.is_object()) details = nlohmann::json::object();
  Scrub(details);
  db::AuditEvent event;
  event.CreatedAt = base::Time::Now();
  event.UserID = actor.user_id;
  event.Email = actor.email;
  event.ClientIP = actor.client_ip;
  event.Action = std::string(action);
  event.ObjectKind = std::string(object.kind);
  event.ObjectID = std::move(object.id);
  // With the replace handler, invalid UTF-8 from a client becomes a replacement character instead
  // of making dump() throw.
  event.Details = details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (event.Details.size() > kMaxDetailChars) {
    // Replaced as a whole, because a text cut at the limit would no longer be valid JSON.
    event.Details = nlohmann::json{{"truncated", true}}.dump();
  }
  if (auto st = store.CreateAuditEvent(event); !st) {
    FERRIX_LOG("audit: could not record {} by {}: {}", action, actor.email, st.error());
  }
}

void Record(db::DB& store, const http::Context& c, std::string_view action, Object object,
            nlohmann::json details) {
  RecordFor(store, c, CurrentUserID(c), CurrentEmail(c), action, std::move(object),
            std::move(details));
}

void RecordSignIn(db::DB& store, const http::Context& c, std::string_view email,
                  const auth::SignInOutcome& outcome, std::string_view via) {
  using R = auth::SignInResult;
  const Object who{"user", outcome.user.ID ? std::to_string(outcome.user.ID) : std::string()};
  switch (outcome.result) {
    case R::kBusy:
      return;
    case R::kSignedIn:
      return RecordFor(store, c, outcome.user.ID, outcome.user.Email, "signin.success", who,
                       {{"via", via}});
    case R::kInvalidCredentials:
      // The actor stays 0 with the address as typed, since nobody proved to be the owner; the
      // object still names the account if one was found.
      return RecordFor(store, c, 0, email, "signin.failure", who,
                       {{"via", via}, {"reason", "invalid credentials"}});
    case R::kLocked:
      return RecordFor(store, c, 0, email, "signin.failure", who,
                       {{"via", via}, {"reason", "locked"}});
    case R::kPasswordExpired:
      return RecordFor(store, c, outcome.user.ID, outcome.user.Email, "signin.failure", who,
                       {{"via", via}, {"reason", "password expired"}});
  }
}

nlohmann::json Changes(const nlohmann::json& before, const nlohmann::json& after) {
  nlohmann::json out = nlohmann::json::object();
  if (!before.is_object() || !after.is_object()) return out;
  // Only the keys of after are walked, so a key found in before alone is not reported. {"Name":
  // "a"} against {"Name": "b", "Size": 1} gives Name from "a" to "b" and Size from null to 1.
  for (const auto& [key, value] : after.items()) {
    const std::string k = base::FoldKey(key);
    if (k == "id" || k == "created_at" || k == "createdat" || k == "updated_at" ||
        k == "updatedat" || IsSecretKey(key)) {
      continue;
    }
    auto old = before.find(key);
    if (old == before.end() || *old != value) {
      out[key] = {{"from", old == before.end() ? nlohmann::json() : *old}, {"to", value}};
    }
  }
  return out;
}

void Prune(db::DB& store, int days) {
  base::Time before = base::Time::Now();
  // At least one day is kept, so 0 or a negative number cannot empty the log. The cast comes
  // before the multiplication because 30000 days are 2592000000 seconds, too many for a 32-bit
  // int.
  before.unix_sec -= static_cast<int64_t>(std::max(days, 1)) * 24 * 60 * 60;
  auto n = store.PruneAuditEvents(before);
  if (!n) {
    FERRIX_LOG("audit: pruning events older than {} days failed: {}", days, n.error());
  } else if (*n > 0) {
    FERRIX_LOG("audit: pruned {} event(s) older than {} days", *n, days);
  }
}

}  // namespace ferrix::web::handlers::audit
