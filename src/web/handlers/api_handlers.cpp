// The JSON interface for programs: bearer sign-in and the transfer
// configuration endpoints. Bodies are read the way a Go client expects its
// structs to be read: keys matched whatever their letter case, unknown keys
// ignored, null leaving a field as it was, and a value of the wrong JSON type
// refusing the whole body.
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
#include "web/handlers/audit.h"
#include "web/handlers/config_codec.h"
#include "web/handlers/config_remotes.h"
#include "web/handlers/handlers.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {
namespace {

using Json = nlohmann::ordered_json;

// ---- reading values (null never reaches these: it leaves the field alone)

base::Status ReadText(const Json& v, std::string_view field, std::string& out) {
  if (!v.is_string())
    return base::Err("{}: expected a string, got {}", field, base::JsonKindName(v.type()));
  out = v.get<std::string>();
  return {};
}

base::Status ReadBool(const Json& v, std::string_view field, bool& out) {
  if (!v.is_boolean())
    return base::Err("{}: expected a boolean, got {}", field, base::JsonKindName(v.type()));
  out = v.get<bool>();
  return {};
}

base::Status ReadInt(const Json& v, std::string_view field, int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  if (v.is_number()) return base::Err("{}: number {} is not a 64-bit integer", field, v.dump());
  return base::Err("{}: expected an integer, got {}", field, base::JsonKindName(v.type()));
}

base::Status ReadUint(const Json& v, std::string_view field, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return {};
  }
  if (v.is_number()) {
    return base::Err("{}: number {} is not an unsigned 64-bit integer", field, v.dump());
  }
  return base::Err("{}: expected an unsigned integer, got {}", field, base::JsonKindName(v.type()));
}

bool Digits(std::string_view s, size_t from, size_t n) {
  if (from + n > s.size()) return false;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

int Num(std::string_view s, size_t from, size_t n) {
  int v = 0;
  for (size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)".
std::optional<base::Time> ParseRFC3339(std::string_view s) {
  if (s.size() < 20 || !Digits(s, 0, 4) || s[4] != '-' || !Digits(s, 5, 2) || s[7] != '-' ||
      !Digits(s, 8, 2) || s[10] != 'T' || !Digits(s, 11, 2) || s[13] != ':' || !Digits(s, 14, 2) ||
      s[16] != ':' || !Digits(s, 17, 2)) {
    return std::nullopt;
  }
  const int year = Num(s, 0, 4), month = Num(s, 5, 2), day = Num(s, 8, 2);
  const int hour = Num(s, 11, 2), minute = Num(s, 14, 2), second = Num(s, 17, 2);
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  size_t i = 19;
  int32_t nsec = 0;
  if (i + 1 < s.size() && s[i] == '.' && Digits(s, i + 1, 1)) {
    size_t n = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n) {
      if (n < 9) nsec = nsec * 10 + (s[i] - '0');
    }
    for (; n < 9; ++n) nsec *= 10;
  }
  const std::string_view zone = s.substr(i);
  int32_t offset = 0;
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2) ||
        zone[3] != ':' || !Digits(zone, 4, 2)) {
      return std::nullopt;
    }
    const int oh = Num(zone, 1, 2), om = Num(zone, 4, 2);
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  const int64_t unix =
      base::DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  if (zone == "Z") {
    base::Time t;
    t.unix_sec = unix;
    t.nsec = nsec;
    return t;
  }
  return base::Time::WithOffset(unix, nsec, offset);
}

base::Status ReadTime(const Json& v, std::string_view field, base::Time& out) {
  if (!v.is_string()) {
    return base::Err("{}: expected an RFC 3339 time string, got {}", field,
                     base::JsonKindName(v.type()));
  }
  auto t = ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) {
    return base::Err("{}: {} is not an RFC 3339 time", field,
                     base::JsonQuote(v.get<std::string>()));
  }
  out = *t;
  return {};
}

// ---- writing values

// The related account as it comes out of a configuration: it is never loaded,
// so every field is empty (and no hash can ever leave the server this way).
// Built once: every configuration in a list carries a copy.
const Json& EmptyUserJson() {
  static const Json kEmpty = [] {
    const db::User u;
    return Json{
        {"ID", u.ID},
        {"Email", u.Email},
        {"PasswordHash", u.PasswordHash},
        {"IsAdmin", u.IsAdmin},
        {"LastPasswordChange", base::FormatRFC3339Nano(u.LastPasswordChange)},
        {"FailedLoginAttempts", u.FailedLoginAttempts},
        {"AccountLocked", u.AccountLocked},
        {"LockoutUntil", nullptr},
        {"Theme", u.Theme},
        {"CreatedAt", base::FormatRFC3339Nano(u.CreatedAt)},
        {"UpdatedAt", base::FormatRFC3339Nano(u.UpdatedAt)},
    };
  }();
  return kEmpty;
}

// ---- the configuration record: one table drives both reading and writing

struct Field {
  std::string_view name;
  // Writes the value into the answer object.
  std::function<void(const db::TransferConfig&, Json&)> write;
  // Reads a non-null request value into the record; empty for the fields that
  // a body never sets (their values are still type-checked).
  std::function<base::Status(const Json&, db::TransferConfig&)> read;
};

// A field of the record's own (the field list's) type, read and written under
// its JSON name.
Field ListedField(const db::ConfigField& f) {
  const std::string_view name = f.json;
  return std::visit(
      [name](auto member) -> Field {
        return {name, [name, member](const db::TransferConfig& c, Json& o) { o[name] = c.*member; },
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

template <auto Member>
Field TimeField(std::string_view name) {
  return {name,
          [name](const db::TransferConfig& c, Json& o) {
            o[name] = base::FormatRFC3339Nano(c.*Member);
          },
          [name](const Json& v, db::TransferConfig& c) { return ReadTime(v, name, c.*Member); }};
}

using TC = db::TransferConfig;

// In the record's order: the answers list the members in it.
const std::vector<Field>& ConfigFields() {
  static const std::vector<Field> fields = [] {
    std::vector<Field> out = {
        // Assigned by the store: checked, never taken.
        {"ID", [](const TC& c, Json& o) { o["ID"] = c.ID; },
         [](const Json& v, TC&) {
           uint64_t ignored = 0;
           return ReadUint(v, "ID", ignored);
         }},
    };
    for (const db::ConfigField& f : db::kConfigFields) out.push_back(ListedField(f));
    // The owner comes from the token: checked, never taken.
    out.push_back({"CreatedBy", [](const TC& c, Json& o) { o["CreatedBy"] = c.CreatedBy; },
                   [](const Json& v, TC&) {
                     uint64_t ignored = 0;
                     return ReadUint(v, "CreatedBy", ignored);
                   }});
    // The related account is ignored in requests.
    out.push_back({"User", [](const TC&, Json& o) { o["User"] = EmptyUserJson(); },
                   [](const Json& v, TC&) -> base::Status {
                     if (!v.is_object())
                       return base::Err("User: expected an object, got {}",
                                        base::JsonKindName(v.type()));
                     return {};
                   }});
    out.push_back(TimeField<&TC::CreatedAt>("CreatedAt"));
    out.push_back(TimeField<&TC::UpdatedAt>("UpdatedAt"));
    return out;
  }();
  return fields;
}

const Field* FindConfigField(std::string_view key) {
  const std::string folded = base::FoldKey(key);
  for (const Field& f : ConfigFields()) {
    if (base::FoldKey(f.name) == folded) return &f;
  }
  return nullptr;
}

// ---- bodies

// The body as one JSON object; nothing but white space may follow it.
base::Result<Json> ParseObject(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return base::Err("empty body");
  }
  Json doc;
  try {
    doc = Json::parse(body);
  } catch (const Json::parse_error& e) {
    return base::Err("malformed JSON at byte {}", e.byte);
  } catch (const Json::exception&) {  // out_of_range: a number beyond double ("1e400")
    return base::Err("malformed JSON: number out of range");
  }
  if (!doc.is_object())
    return base::Err("expected a JSON object, got {}", base::JsonKindName(doc.type()));
  return doc;
}

}  // namespace

base::Status DecodeConfig(std::string_view body, db::TransferConfig& config) {
  auto doc = ParseObject(body);
  if (!doc) return std::unexpected(doc.error());
  for (const auto& [key, value] : doc->items()) {
    const Field* f = FindConfigField(key);
    if (!f || value.is_null()) continue;
    if (auto st = f->read(value, config); !st) return st;
  }
  return {};
}

// Passwords and secret keys are never shown again, not even to whoever just
// sent them.
nlohmann::ordered_json ConfigAnswerJson(const db::TransferConfig& config) {
  db::TransferConfig shown = config;
  for (const db::ConfigField& f : db::kConfigFields) {
    if (f.secret) (shown.*f.text()).clear();
  }
  Json o = Json::object();
  for (const Field& f : ConfigFields()) f.write(shown, o);
  return o;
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
  const auto id = PathID(c);
  if (!id) {
    JSONError(c, 404, "Config not found");
    return std::nullopt;
  }
  auto config = store.GetTransferConfig(*id);
  if (!config) {
    if (config.error().Is(base::ErrorCode::kNotFound)) {
      JSONError(c, 404, "Config not found");
    } else {
      // A failing store is not the same as a missing record.
      JSONError(c, 500, fmt::format("Failed to load config: {}", config.error().message));
    }
    return std::nullopt;
  }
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
    JSONError(c, 400, "Invalid request data");
    return;
  }
  auth::SignInOutcome outcome = SignIns->SignIn(*DB, req->email, req->password, ClientAddress(c));
  audit::RecordSignIn(*DB, c, req->email, outcome, "api");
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
  // nothing.
  auto configs = ListScopeOf(c).AllUsers ? DB->ListTransferConfigs()
                                         : DB->ListTransferConfigsByOwner(CurrentUserID(c));
  Json list = Json::array();
  if (configs) {
    for (const auto& config : *configs) list.push_back(ConfigAnswerJson(config));
  }
  Json o = Json::object();
  o["configs"] = std::move(list);
  c.JsonText(200, base::WriteJson(o));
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
  config.CreatedBy = CurrentUserID(c);
  if (auto st = CheckConfigRules(config); !st) {
    JSONError(c, 400, fmt::format("Invalid request data: {}", st.error().message));
    return;
  }
  if (auto st = db::CheckRemoteValues(config); !st) {
    JSONError(c, 400, fmt::format("Invalid request data: {}", st.error().message));
    return;
  }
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
  const db::TransferConfig previous = *config;
  if (auto st = DecodeConfig(c.Body(), *config); !st) {
    JSONError(c, 400, fmt::format("Invalid request data: {}", st.error().message));
    return;
  }
  config->ID = previous.ID;
  config->CreatedBy = previous.CreatedBy;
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
  audit::Record(*DB, c, "config.update", {"config", std::to_string(config->ID)},
                audit::Changes(ConfigAnswerJson(previous), ConfigAnswerJson(*config)));
  ConfigAnswer(c, 200, *config);
}

void Handlers::HandleAPIDeleteConfig(http::Context& c) {
  auto config = LookUpConfig(c, *DB, "You do not have permission to delete this config");
  if (!config) return;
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
  if (auto st = DB->DeleteTransferConfig(config->ID); !st) {
    JSONError(c, 500, fmt::format("Failed to delete config: {}", st.error().message));
    return;
  }
  RemoveUploadedKeys(config->ID);
  DeleteConfigRemotes(config->ID, KeysDir(DBPath));
  audit::Record(*DB, c, "config.delete", {"config", std::to_string(config->ID)},
                {{"name", config->Name}, {"via", "api"}});
  JSONMessage(c, 200, "Config deleted successfully");
}

}  // namespace ferrix::web::handlers
