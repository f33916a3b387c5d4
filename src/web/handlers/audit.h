#pragma once

// The audit log: who did what to which object, from where. Writing an event
// never fails the action it records: a store error is logged instead.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/sign_in.h"
#include "http/context.h"

namespace ferrix::db {
class DB;
}

namespace ferrix::web::handlers::audit {

struct Object {
  std::string_view kind;  // "user", "config", "job", "run", "backup", ...
  std::string id;         // "" when the action has no single object
};

// Who acted, and from where.
struct Actor {
  uint64_t user_id = 0;  // 0 when nobody is signed in
  std::string email;
  std::string client_ip;
};
// The account the guards put in c, and c's client address.
Actor ActorOf(const http::Context& c);

// The event as given (for actions whose store changes before they end).
void Write(db::DB& store, const Actor& actor, std::string_view action, Object object = {},
           nlohmann::json details = nlohmann::json::object());

// Records `action` by the account the guards put in c (none on public
// routes), from c's client address. details is a JSON object; values of
// keys that name secrets (passwords, tokens, secret keys) are dropped.
void Record(db::DB& store, const http::Context& c, std::string_view action, Object object = {},
            nlohmann::json details = nlohmann::json::object());

// The same for an account the context does not hold yet (sign-in).
void RecordFor(db::DB& store, const http::Context& c, uint64_t user_id, std::string_view email,
               std::string_view action, Object object = {},
               nlohmann::json details = nlohmann::json::object());

// One sign-in attempt: success, or failure with its reason (nothing while
// the hashing pool is busy: no password was checked).
void RecordSignIn(db::DB& store, const http::Context& c, std::string_view email,
                  const auth::SignInOutcome& outcome, std::string_view via);

// The members whose values differ between two JSON objects, as
// {"key": {"from": old, "to": new}}, bookkeeping keys (id, times) left out.
nlohmann::json Changes(const nlohmann::json& before, const nlohmann::json& after);

// Every action the log knows, for the page's filter.
inline constexpr std::string_view kActions[] = {
    "signin.success",  "signin.failure", "signout",       "password.change", "password.reset",
    "user.create",     "user.update",    "user.delete",   "user.unlock",     "config.create",
    "config.update",   "config.delete",  "job.create",    "job.update",      "job.delete",
    "run.start",       "run.cancel",     "backup.create", "backup.delete",   "restore",
    "export",          "history.clear",  "vacuum",        "apikey.create",   "apikey.revoke",
    "settings.update", "worker.create",  "worker.update", "worker.delete",
};

// Deletes events older than `days` days; logs what it did.
void Prune(db::DB& store, int days);

}  // namespace ferrix::web::handlers::audit
