// The JSON interface's user administration (administrators only: the route
// group's guards see to that). No answer ever carries a password hash.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/sign_in.h"
#include "base/json.h"
#include "db/db.h"
#include "web/handlers/accounts.h"
#include "web/handlers/api_common.h"
#include "web/handlers/audit.h"
#include "web/handlers/handlers.h"
#include "web/handlers/json_body.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {
namespace {

using Json = nlohmann::ordered_json;

// Members are copied one by one, so a field added to db::User stays out of the answers until a
// line is added here. Json is ordered_json, so clients get the keys in the order of these
// assignments.
Json UserAnswerJson(const db::User& u, const auth::BackoffPolicy& policy) {
  Json j = Json::object();
  j["ID"] = u.ID;
  j["Email"] = u.Email;
  j["IsAdmin"] = u.IsAdmin;
  j["Theme"] = u.Theme;
  j["LastPasswordChange"] = TimeAnswer(u.LastPasswordChange);
  j["FailedLoginAttempts"] = u.FailedLoginAttempts;
  j["LastFailedLogin"] = TimeAnswer(u.LastFailedLogin);
  // Closed for sign-in right now (failures back off); unlock opens it.
  j["Locked"] = auth::AccountInBackoff(u, policy, base::Time::Now());
  j["CreatedAt"] = TimeAnswer(u.CreatedAt);
  j["UpdatedAt"] = TimeAnswer(u.UpdatedAt);
  return j;
}

// "Email", "Password" and "IsAdmin", whatever their letter case; other keys
// are ignored, null leaves a member absent.
base::Result<AccountChanges> DecodeAccount(std::string_view body) {
  auto doc = ParseObject(body);
  if (!doc) return std::unexpected(doc.error());
  AccountChanges out;
  // Keys are folded before the match, so "email" and "EMAIL" both land in out.email. If a body
  // holds both, the one visited later wins, because emplace() replaces the earlier value.
  for (const auto& [key, value] : doc->items()) {
    if (value.is_null()) continue;
    const std::string folded = base::FoldKey(key);
    // A default Status is a success, so an unknown key passes the check at the end of the loop
    // without a branch of its own.
    base::Status st;
    if (folded == "email") {
      // emplace() makes the member present before the text is read into it, so "Email": "" gives a
      // present, empty text, which an update can tell from a missing key.
      st = ReadText(value, "Email", out.email.emplace());
    } else if (folded == "password") {
      st = ReadText(value, "Password", out.password.emplace());
    } else if (folded == "isadmin") {
      st = ReadBool(value, "IsAdmin", out.is_admin.emplace());
    }
    // The first bad value ends the decoding, and the partly filled changes are dropped with it.
    if (!st) return std::unexpected(st.error());
  }
  return out;
}

// A full hashing pool gets the shared busy answer, which the sign-in page also uses, with false.
// Other failures carry their own message, and the status follows from their kind.
void AnswerAccountError(http::Context& c, const AccountError& e) {
  if (e.kind == AccountFailure::kBusy) return AnswerHashingBusy(c, true);
  JSONError(c, AccountErrorStatus(e.kind), e.message);
}

// The account named by the path; an id that is not a number names none.
std::optional<db::User> LookUpUser(http::Context& c, db::DB& store) {
  // An empty result means the error has already been answered, so callers return at once and must
  // not write a second answer.
  return LoadFromPath(
      c, [&store](uint64_t id) { return store.GetUserByID(id); }, "User not found", "user");
}

}  // namespace

void Handlers::HandleAPIUsers(http::Context& c) {
  auto users = DB->ListUsers();
  if (!users) return JSONError(c, 500, "Failed to retrieve users");
  Json list = Json::array();
  // The policy comes from the guard that also handles sign-ins, so "Locked" is judged by its
  // back-off rules. The clock is read anew for each user.
  for (const auto& u : *users) list.push_back(UserAnswerJson(u, SignIns->Policy()));
  JSONAnswer(c, 200, "users", std::move(list));
}

void Handlers::HandleAPIUser(http::Context& c) {
  auto user = LookUpUser(c, *DB);
  if (!user) return;
  JSONAnswer(c, 200, "user", UserAnswerJson(*user, SignIns->Policy()));
}

void Handlers::HandleAPICreateUser(http::Context& c) {
  auto req = DecodeAccount(c.Body());
  if (!req) return InvalidRequest(c, req.error().message);
  // Missing members become "" and false here, so judging a missing address or password is left to
  // CreateAccount, and a body without "IsAdmin" asks for an ordinary account.
  auto created = CreateAccount(*DB, req->email.value_or(""), req->password.value_or(""),
                               req->is_admin.value_or(false));
  if (!created) return AnswerAccountError(c, created.error());
  // Reached only after the account exists. The details come from the stored row, not from the
  // request, and leave the password out.
  audit::Record(*DB, c, "user.create", {"user", std::to_string(created->ID)},
                {{"email", created->Email}, {"is_admin", created->IsAdmin}, {"via", "api"}});
  JSONAnswer(c, 201, "user", UserAnswerJson(*created, SignIns->Policy()));
}

void Handlers::HandleAPIUpdateUser(http::Context& c) {
  // The account is looked up before the body is decoded, so an unknown id is reported as such even
  // when the body is broken too.
  auto user = LookUpUser(c, *DB);
  if (!user) return;
  auto req = DecodeAccount(c.Body());
  if (!req) return InvalidRequest(c, req.error().message);
  // The optionals go on as they are, so UpdateAccount can tell an absent member from an empty one.
  // It also gets the id of the administrator who is acting, next to that of the account being
  // changed.
  auto updated = UpdateAccount(*DB, user->ID, CurrentUserID(c), *req);
  if (!updated) return AnswerAccountError(c, updated.error());
  audit::Record(*DB, c, "user.update", {"user", std::to_string(updated->ID)},
                {{"email", updated->Email}, {"is_admin", updated->IsAdmin}, {"via", "api"}});
  JSONAnswer(c, 200, "user", UserAnswerJson(*updated, SignIns->Policy()));
}

void Handlers::HandleAPIDeleteUser(http::Context& c) {
  auto user = LookUpUser(c, *DB);
  if (!user) return;
  const std::string choice = c.Query("jobs").value_or("disable");
  // The comparison is exact: "reassign" passes and "Reassign" is refused. After this check, a
  // choice that is not "reassign" can only be "disable", which the bool passed to DeleteAccount
  // relies on.
  if (choice != "disable" && choice != "reassign") {
    return InvalidRequest(c, "jobs must be disable or reassign");
  }
  auto deleted =
      DeleteAccount(*DB, Scheduler.get(), user->ID, CurrentUserID(c), choice == "reassign");
  if (!deleted) return AnswerAccountError(c, deleted.error());
  // The id comes from the copy loaded before the delete, as the row itself is gone by now.
  audit::Record(*DB, c, "user.delete", {"user", std::to_string(user->ID)},
                {{"jobs", choice}, {"via", "api"}});
  JSONMessage(c, 200, "User deleted successfully");
}

void Handlers::HandleAPIUnlockUser(http::Context& c) {
  auto user = LookUpUser(c, *DB);
  if (!user) return;
  // A failed unlock returns here, so neither the audit event nor the success message is written
  // for it.
  if (auto unlocked = SignIns->Unlock(*DB, user->ID); !unlocked) {
    return JSONError(c, 500, "Failed to unlock user");
  }
  audit::Record(*DB, c, "user.unlock", {"user", std::to_string(user->ID)}, {{"via", "api"}});
  JSONMessage(c, 200, "User unlocked successfully");
}

}  // namespace ferrix::web::handlers
