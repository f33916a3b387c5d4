// The JSON interface for programs: bearer sign-in and the transfer
// configuration endpoints (bodies are read as json_body.h says).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "auth/sign_in.h"
#include "base/json.h"
#include "base/layout.h"
#include "base/time.h"
#include "db/config_fields.h"
#include "db/db.h"
#include "db/rclone_config.h"
#include "db/records.h"
#include "web/handlers/api_common.h"
#include "web/handlers/audit.h"
#include "web/handlers/config_codec.h"
#include "web/handlers/config_remotes.h"
#include "web/handlers/exports.h"
#include "web/handlers/generation_cache.h"
#include "web/handlers/handlers.h"
#include "web/handlers/json_body.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {
namespace {

using Json = nlohmann::ordered_json;

// ---- writing values

// ---- the configuration record: one table drives both reading and writing

struct Field {
  // Kept as a view and also captured by the two functions, so the text behind it must live as long
  // as the static table: a literal or the name in the field list.
  std::string_view name;
  // Writes the member (key and value) into the answer object; secret
  // fields are written empty.
  std::function<void(const db::TransferConfig&, base::JsonSink&)> write;
  // Reads a non-null request value into the record; empty for the fields that
  // a body never sets (their values are still type-checked).
  std::function<base::Status(const Json&, db::TransferConfig&)> read;
};

// A field of the record's own (the field list's) type, read and written under
// its JSON name.
Field ListedField(const db::ConfigField& f) {
  const std::string_view name = f.json;
  const bool secret = f.secret;
  // The listed member is a variant of pointers to members. Visiting it once, while the table is
  // built, fixes the type for both functions, so reading and writing a record need no further
  // dispatch. Types other than text and int64_t are handled as flags, so a new kind of field needs
  // a branch in both functions.
  return std::visit(
      [name, secret](auto member) -> Field {
        return {name,
                [name, member, secret](const db::TransferConfig& c, base::JsonSink& o) {
                  static_cast<void>(secret);  // read by the text fields only
                  using Value = std::remove_cvref_t<decltype(c.*member)>;
                  // The key goes out before its value, as the sink expects; a writer that left out
                  // either half would spoil the surrounding object.
                  o.Key(name);
                  if constexpr (std::is_same_v<Value, std::string>) {
                    // A secret comes out as an empty string whether or not one is stored, so the
                    // answer does not tell the two cases apart.
                    o.String(secret ? std::string_view() : std::string_view(c.*member));
                  } else if constexpr (std::is_same_v<Value, int64_t>) {
                    o.Int(c.*member);
                  } else {
                    o.Bool(c.*member);
                  }
                },
                [name, member](const Json& v, db::TransferConfig& c) -> base::Status {
                  using Value = std::remove_reference_t<decltype(c.*member)>;
                  if constexpr (std::is_same_v<Value, std::string>) {
                    return ReadText(v, name, c.*member);
                  } else if constexpr (std::is_same_v<Value, int64_t>) {
                    return ReadInt(v, name, c.*member);
                  } else {
                    return ReadBool(v, name, c.*member);
                  }
                }};
      },
      f.member);
}

// The member is a template argument, so the functions need to capture only the name.
template <auto Member>
Field TimeField(std::string_view name) {
  return {name,
          [name](const db::TransferConfig& c, base::JsonSink& o) {
            o.Key(name);
            WriteTimeJson(o, c.*Member);
          },
          [name](const Json& v, db::TransferConfig& c) { return ReadTime(v, name, c.*Member); }};
}

using TC = db::TransferConfig;

// In the record's order: the answers list the members in it.
const std::vector<Field>& ConfigFields() {
  // Built on the first call and shared from then on. C++ makes the initialisation of a local
  // static thread-safe, and the vector is const afterwards, so requests can read it at the same
  // time without a lock.
  static const std::vector<Field> fields = [] {
    std::vector<Field> out = {
        // Assigned by the store: checked, never taken.
        {"ID", [](const TC& c, base::JsonSink& o) { o.Key("ID").Uint(c.ID); },
         [](const Json& v, TC&) {
           // The number is read into a throwaway variable: a well-formed ID in the body is
           // accepted and dropped, a value of the wrong kind still refuses the request.
           uint64_t ignored = 0;
           return ReadUint(v, "ID", ignored);
         }},
    };
    // Fields of the shared list come in here by themselves, so one added there is both read and
    // written without a change in this function.
    for (const db::ConfigField& f : db::kConfigFields) out.push_back(ListedField(f));
    // The owner comes from the token: checked, never taken.
    out.push_back({"CreatedBy",
                   [](const TC& c, base::JsonSink& o) { o.Key("CreatedBy").Uint(c.CreatedBy); },
                   [](const Json& v, TC&) {
                     uint64_t ignored = 0;
                     return ReadUint(v, "CreatedBy", ignored);
                   }});
    // The related account is never loaded: it comes out empty (so no hash can
    // ever leave the server this way), and is ignored in requests.
    out.push_back({"User",
                   [](const TC&, base::JsonSink& o) {
                     o.Key("User");
                     WriteUserJson(o, db::User{});
                   },
                   [](const Json& v, TC&) -> base::Status {
                     // A null does not get this far, since DecodeConfig skips it; text or a number
                     // is refused, and an object passes with its content unread.
                     if (!v.is_object())
                       return base::Err("User: expected an object, got {}",
                                        base::JsonKindName(v.type()));
                     return {};
                   }});
    // Unlike ID and CreatedBy, the two times are read into the record when a body gives them.
    out.push_back(TimeField<&TC::CreatedAt>("CreatedAt"));
    out.push_back(TimeField<&TC::UpdatedAt>("UpdatedAt"));
    return out;
  }();
  return fields;
}

// Both sides are folded before they are compared, so the spelling of a key in the request need not
// match the record's exactly. Null means the key is unknown.
const Field* FindConfigField(std::string_view key) {
  const std::string folded = base::FoldKey(key);
  for (const Field& f : ConfigFields()) {
    if (base::FoldKey(f.name) == folded) return &f;
  }
  return nullptr;
}

}  // namespace

// Lays the body over whatever config already holds, which lets creation start from a fresh record
// and an update from the stored one. Values are written as they are read, so an error at the third
// member leaves the first two changed; callers must drop the record on failure.
base::Status DecodeConfig(std::string_view body, db::TransferConfig& config) {
  auto doc = ParseObject(body);
  if (!doc) return std::unexpected(doc.error());
  for (const auto& [key, value] : doc->items()) {
    const Field* f = FindConfigField(key);
    // Unknown keys and nulls are skipped without an error. In an update, a null therefore keeps
    // the stored value instead of clearing it.
    if (!f || value.is_null()) continue;
    if (auto st = f->read(value, config); !st) return st;
  }
  return {};
}

// Passwords and secret keys are never shown again, not even to whoever just
// sent them.
void WriteConfigAnswer(base::JsonSink& o, const db::TransferConfig& config) {
  o.BeginObject();
  for (const Field& f : ConfigFields()) f.write(config, o);
  o.EndObject();
}

// Runs the same writer into a tree instead of text, so the single answer, the list and the audit
// comparison share one set of members and the same blanking of secrets.
nlohmann::ordered_json ConfigAnswerJson(const db::TransferConfig& config) {
  base::JsonTreeWriter tree;
  WriteConfigAnswer(tree, config);
  return tree.Take();
}

namespace {

struct LoginRequest {
  std::string email;
  std::string password;
};

base::Result<LoginRequest> DecodeLogin(std::string_view body) {
  auto doc = ParseObject(body);
  if (!doc) return std::unexpected(doc.error());
  LoginRequest req;
  // Members other than the two are ignored. One that is absent or null leaves its string empty,
  // and the request still goes on to the sign-in, which decides about it.
  for (const auto& [key, value] : doc->items()) {
    const std::string folded = base::FoldKey(key);
    if (value.is_null()) continue;
    if (folded == "email") {
      if (auto st = ReadText(value, "email", req.email); !st) return std::unexpected(st.error());
    } else if (folded == "password") {
      if (auto st = ReadText(value, "password", req.password); !st) {
        return std::unexpected(st.error());
      }
    }
  }
  return req;
}

// ---- answers

void ConfigAnswer(http::Context& c, int status, const db::TransferConfig& config) {
  Json o = Json::object();
  o["config"] = ConfigAnswerJson(config);
  c.JsonText(status, base::WriteJson(o));
}

// Loads the configuration named by the path and checks that the caller may
// touch it; on refusal the answer is already written.
std::optional<db::TransferConfig> LookUpConfig(http::Context& c, db::DB& store,
                                               std::string_view denied) {
  // LoadFromPath has already answered 404 or 500 when it returns nothing, so this must not write a
  // second answer.
  auto config = LoadFromPath(
      c, [&store](uint64_t id) { return store.GetTransferConfig(id); }, "Config not found",
      "config");
  if (!config) return std::nullopt;
  // The owner is known only from the loaded record, so the permission check has to follow the
  // read. A missing configuration thus answers 404 and another account's 403.
  if (!CanAccess(c, config->CreatedBy)) {
    JSONError(c, 403, denied);
    return std::nullopt;
  }
  return std::move(*config);
}

}  // namespace

void Handlers::HandleAPILogin(http::Context& c) {
  auto req = DecodeLogin(c.Body());
  if (!req) {
    // The reason is left out here, unlike in the configuration endpoints, which add the decoder's
    // message.
    JSONError(c, 400, "Invalid request data");
    return;
  }
  auth::SignInOutcome outcome = SignIns->SignIn(*DB, req->email, req->password, ClientAddress(c));
  // Recorded before the outcome is examined, so refused attempts are logged as well as successful
  // ones.
  audit::RecordSignIn(*DB, c, req->email, outcome, "api");
  // Every refusal returns from inside the switch; only kSignedIn breaks out, so the code below may
  // rely on outcome.user. A new result needs its own returning case, or it would fall through to
  // the token.
  switch (outcome.result) {
    case auth::SignInResult::kBusy:
      return AnswerHashingBusy(c, true);
    case auth::SignInResult::kInvalidCredentials:
      return JSONError(c, 401, kInvalidCredentials);
    case auth::SignInResult::kLocked:
      return JSONError(c, 429, kAccountLocked);
    case auth::SignInResult::kPasswordExpired:
      return JSONError(c, 403, kPasswordExpired);
    case auth::SignInResult::kSignedIn:
      break;
  }
  const db::User* user = &outcome.user;
  // The token carries the account's TokenVersion along with its identity, so it is tied to the
  // version the account had at sign-in.
  auto token = GenerateJWT(user->ID, user->Email, user->IsAdmin, user->TokenVersion);
  if (!token) {
    JSONError(c, 500, "Failed to generate token");
    return;
  }
  c.Json(200, nlohmann::json{
                  {"token", *token},
                  {"user", {{"email", user->Email}, {"id", user->ID}, {"is_admin", user->IsAdmin}}},
              });
}

void Handlers::HandleAPIConfigs(http::Context& c) {
  // Own configurations only, unless an administrator asks for every
  // account's ("?all=true"); a failing read answers what it has, which is
  // nothing. The text is kept while the store stays as it was.
  static GenerationCache<std::string> lists(64);
  const bool all = ListScopeOf(c).AllUsers;
  const uint64_t owner = CurrentUserID(c);
  // The scope is part of the cache key, since the same path gives different lists. Account 7 is
  // kept under "7", which cannot collide with "all", so one owner's text is not served to another.
  const auto body =
      ReadThrough(lists, c, *DB, all ? "all" : std::to_string(owner), [&](std::string& text) {
        auto configs = all ? DB->ListTransferConfigs() : DB->ListTransferConfigsByOwner(owner);
        // The writer appends straight to the cached text, without building a tree for the whole
        // list first.
        base::JsonWriter o(text);
        o.BeginObject().Key("configs").BeginArray();
        if (configs) {
          for (const auto& config : *configs) WriteConfigAnswer(o, config);
        }
        o.EndArray().EndObject();
        // Passes on whether the read worked, so ReadThrough can tell an account without
        // configurations from a failed read; the text is the same empty array in both cases.
        return configs.has_value();
      });
  c.JsonText(200, *body);
}

void Handlers::HandleAPIConfig(http::Context& c) {
  auto config = LookUpConfig(c, *DB, "You do not have permission to view this config");
  if (!config) return;
  ConfigAnswer(c, 200, *config);
}

void Handlers::HandleAPICreateConfig(http::Context& c) {
  db::TransferConfig config;
  if (auto st = DecodeConfig(c.Body(), config); !st) {
    JSONError(c, 400, fmt::format("Invalid request data: {}", st.error().message));
    return;
  }
  // Set after decoding and before the rules are checked, so they see the record with its real
  // owner.
  config.CreatedBy = CurrentUserID(c);
  if (auto st = CheckConfigRules(config); !st) {
    JSONError(c, 400, fmt::format("Invalid request data: {}", st.error().message));
    return;
  }
  if (auto st = db::CheckRemoteValues(config); !st) {
    JSONError(c, 400, fmt::format("Invalid request data: {}", st.error().message));
    return;
  }
  // The call receives the record itself and fills in its ID, which the audit entry and the answer
  // below depend on.
  if (auto st = CreateConfigWithRemotes(*DB, config, KeysDir(DBPath)); !st) {
    JSONError(c, 500, fmt::format("Failed to create config: {}", st.error().message));
    return;
  }
  audit::Record(*DB, c, "config.create", {"config", std::to_string(config.ID)},
                {{"name", config.Name}, {"via", "api"}});
  ConfigAnswer(c, 201, config);
}

void Handlers::HandleAPIUpdateConfig(http::Context& c) {
  auto config = LookUpConfig(c, *DB, "You do not have permission to update this config");
  if (!config) return;
  // This copy must be taken before decoding overwrites the record. It restores the fixed fields,
  // tells the save what was there before and gives the audit entry its old side.
  const db::TransferConfig previous = *config;
  if (auto st = DecodeConfig(c.Body(), *config); !st) {
    JSONError(c, 400, fmt::format("Invalid request data: {}", st.error().message));
    return;
  }
  // Puts back identity and owner whatever the decoder did, so an update cannot move to another
  // record or change hands even if the field table is altered.
  config->ID = previous.ID;
  config->CreatedBy = previous.CreatedBy;
  // The checks see the merged record, not just the body: a request that changes one field is
  // judged together with the stored values of the others.
  if (auto st = CheckConfigRules(*config); !st) {
    JSONError(c, 400, fmt::format("Invalid request data: {}", st.error().message));
    return;
  }
  if (auto st = db::CheckRemoteValues(*config); !st) {
    JSONError(c, 400, fmt::format("Invalid request data: {}", st.error().message));
    return;
  }
  if (auto st = SaveConfigWithRemotes(*DB, *config, previous); !st) {
    JSONError(c, 500, fmt::format("Failed to update config: {}", st.error().message));
    return;
  }
  // Both sides go through the answer's writer, so secret fields are empty in each and their values
  // stay out of the audit record.
  audit::Record(*DB, c, "config.update", {"config", std::to_string(config->ID)},
                audit::Changes(ConfigAnswerJson(previous), ConfigAnswerJson(*config)));
  ConfigAnswer(c, 200, *config);
}

void Handlers::HandleAPIDeleteConfig(http::Context& c) {
  auto config = LookUpConfig(c, *DB, "You do not have permission to delete this config");
  if (!config) return;
  // Counted before anything is removed, because the refusal for a configuration in use must leave
  // its record and key files whole.
  auto jobs = DB->CountJobsUsingConfig(config->ID);
  if (!jobs) {
    // Without the count the configuration might still be in use: keep it.
    JSONError(c, 500, fmt::format("Failed to delete config: {}", jobs.error().message));
    return;
  }
  if (*jobs > 0) {
    JSONError(c, 400, "Config is in use by jobs and cannot be deleted");
    return;
  }
  // The record goes first. If this fails, the uploaded keys and remotes are still there for the
  // configuration that remains.
  if (auto st = DB->DeleteTransferConfig(config->ID); !st) {
    JSONError(c, 500, fmt::format("Failed to delete config: {}", st.error().message));
    return;
  }
  RemoveUploadedKeys(config->ID);
  DeleteConfigRemotes(config->ID, KeysDir(DBPath));
  // The loaded copy outlives the stored row, so its id and name can still be recorded after the
  // deletion.
  audit::Record(*DB, c, "config.delete", {"config", std::to_string(config->ID)},
                {{"name", config->Name}, {"via", "api"}});
  JSONMessage(c, 200, "Config deleted successfully");
}

}  // namespace ferrix::web::handlers
