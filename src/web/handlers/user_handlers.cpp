// User administration and the registration of the first administrator.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/password.h"
#include "auth/sign_in.h"
#include "auth/token.h"
#include "base/time.h"
#include "components/html.h"
#include "components/register.h"
#include "components/user_form.h"
#include "components/users.h"
#include "db/db.h"
#include "scheduler/scheduler.h"
#include "web/handlers/accounts.h"
#include "web/handlers/audit.h"
#include "web/handlers/handlers.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {
namespace {

// Account ids on these routes are unsigned 32-bit numbers.
std::optional<uint32_t> ParseUserID(std::string_view text) {
  // The range is checked before the cast, because the cast alone would wrap: 4294967296 would turn
  // into 0 and name a different id. 4294967295 is the largest id that gets through.
  auto id = ParseID(text);
  if (!id || *id > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*id);
}

// Whether the store is known to hold no account. A failing count is not taken
// for an empty store: registration must never open up on a store error.
bool NoAccounts(db::DB& store) {
  // False stands for two cases, a failed count and a count above zero, and both registration
  // handlers answer either with a redirect to "/".
  auto count = store.CountUsers();
  return count && *count == 0;
}

}  // namespace

void Handlers::HandleUsers(http::Context& c) {
  auto users = DB->ListUsers();
  if (!users) return c.Text(500, "Failed to retrieve users");
  components::UsersData data;
  // One clock reading serves the whole list, so two accounts are never judged against different
  // moments.
  const base::Time now = base::Time::Now();
  data.Users.reserve(users->size());
  for (const db::User& u : *users) {
    // Locked is worked out for this answer from the user record, the sign-in policy and the time
    // above, so it holds only for the moment the page was made.
    data.Users.push_back(
        components::UserRow{.ID = u.ID,
                            .Email = u.Email,
                            .IsAdmin = u.IsAdmin,
                            .CreatedAt = u.CreatedAt,
                            .FailedLogins = u.FailedLoginAttempts,
                            .LastFailedLogin = u.LastFailedLogin,
                            .Locked = auth::AccountInBackoff(u, SignIns->Policy(), now)});
  }
  // The callback refers to data on this handler's stack, so it must not be kept beyond this call.
  RenderPage(c, "User Management", [&data](components::Html& h) { components::Users(h, data); });
}

void Handlers::HandleNewUser(http::Context& c) {
  const components::UserFormData data{.IsNew = true, .ErrorMessage = ""};
  RenderPage(c, "Add User", [&data](components::Html& h) { components::UserForm(h, data); });
}

void Handlers::HandleCreateUser(http::Context& c) {
  // A missing field becomes an empty string and is left to the checks in CreateAccount, which
  // refuse it with their own message.
  const std::string email = c.PostForm("email").value_or("");
  const std::string password = c.PostForm("password").value_or("");
  // Only the exact value "on", which browsers send for a ticked checkbox without a value of its
  // own, makes an administrator. A form with is_admin=true gives an ordinary account.
  const bool is_admin = c.PostForm("is_admin").value_or("") == "on";

  auto created = CreateAccount(*DB, email, password, is_admin);
  if (!created) {
    if (created.error().kind == AccountFailure::kBusy) return AnswerHashingBusy(c, false);
    return c.Text(AccountErrorStatus(created.error().kind), created.error().message);
  }
  const db::User& user = *created;
  // Recorded only once the account exists, so a refused attempt returns before this and writes no
  // user.create entry here.
  audit::Record(*DB, c, "user.create", {"user", std::to_string(user.ID)},
                {{"email", user.Email}, {"is_admin", user.IsAdmin}});
  // 303 makes the client fetch the list with GET, so reloading that page does not send the form
  // again.
  c.Redirect(303, "/admin/users");
}

void Handlers::HandleDeleteUser(http::Context& c) {
  auto id = ParseUserID(c.Param("id"));
  if (!id) return c.Text(400, "Invalid user ID");
  // What becomes of the account's work: its jobs stop (the default), or its
  // jobs and configurations pass to the administrator deleting it.
  const std::string choice = c.Query("jobs").value_or(c.PostForm("jobs").value_or("disable"));
  // Checked before anything is deleted, so a mistyped choice leaves the account as it was. A value
  // in the query wins over one in the form.
  if (choice != "disable" && choice != "reassign") {
    return c.Text(400, "Invalid choice for the user's jobs: use disable or reassign");
  }
  // The caller's id serves two ends: deleting one's own account is refused, and with "reassign"
  // the work passes to that id.
  if (auto deleted =
          DeleteAccount(*DB, Scheduler.get(), *id, CurrentUserID(c), choice == "reassign");
      !deleted) {
    return c.Text(AccountErrorStatus(deleted.error().kind), deleted.error().message);
  }
  audit::Record(*DB, c, "user.delete", {"user", std::to_string(*id)}, {{"jobs", choice}});
  c.Redirect(303, "/admin/users");
}

void Handlers::HandleUnlockUser(http::Context& c) {
  auto id = ParseUserID(c.Param("id"));
  if (!id) return c.Text(400, "Invalid user ID");
  // Looking the account up first separates an unknown id (404) from a failing store (500). The two
  // are told apart by the error's message text.
  if (auto user = DB->GetUserByID(*id); !user) {
    if (user.error().message == db::kRecordNotFound) return c.Text(404, "User not found");
    return c.Text(500, "Failed to unlock user");
  }
  if (auto unlocked = SignIns->Unlock(*DB, *id); !unlocked) {
    return c.Text(500, "Failed to unlock user");
  }
  audit::Record(*DB, c, "user.unlock", {"user", std::to_string(*id)});
  c.Redirect(303, "/admin/users");
}

void Handlers::HandleRegisterPage(http::Context& c) {
  if (!NoAccounts(*DB)) return c.Redirect(303, "/");
  const components::RegisterView view;
  RenderPage(c, "Register", [&view](components::Html& h) { components::Register(h, view); });
}

void Handlers::HandleRegister(http::Context& c) {
  // Checked here as well as on the page, since the form can be posted long after it was shown, or
  // without it.
  if (!NoAccounts(*DB)) return c.Redirect(303, "/");
  const std::string email = c.PostForm("email").value_or("");
  const std::string password = c.PostForm("password").value_or("");
  auto created = CreateAccount(*DB, email, password, /*is_admin=*/true);
  if (!created) {
    if (created.error().kind == AccountFailure::kBusy) return AnswerHashingBusy(c, false);
    return c.Text(AccountErrorStatus(created.error().kind), created.error().message);
  }
  const db::User& user = *created;
  // Nobody is signed in on this request, so the entry is given the new account's own id and
  // address.
  audit::RecordFor(*DB, c, user.ID, user.Email, "user.create", {"user", std::to_string(user.ID)},
                   {{"email", user.Email}, {"is_admin", true}, {"via", "register"}});
  // The account is already stored here. If no token can be made the answer is 500, the account
  // stays, and a further registration is redirected.
  auto token = GenerateJWT(user.ID, user.Email, true, user.TokenVersion);
  if (!token) return c.Text(500, "Failed to generate token");
  // The cookie is set before the redirect, so the request for the dashboard already carries the
  // session.
  SetTokenCookie(c, std::move(*token));
  c.Redirect(303, "/dashboard");
}

}  // namespace ferrix::web::handlers
