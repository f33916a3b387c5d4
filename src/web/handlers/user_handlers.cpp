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
#include "web/handlers/audit.h"
#include "web/handlers/handlers.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {
namespace {

// Account ids on these routes are unsigned 32-bit numbers.
std::optional<uint32_t> ParseUserID(std::string_view text) {
  auto id = ParseID(text);
  if (!id || *id > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*id);
}

// Whether the store is known to hold no account. A failing count is not taken
// for an empty store: registration must never open up on a store error.
bool NoAccounts(db::DB& store) {
  auto count = store.CountUsers();
  return count && *count == 0;
}

// A new account's address and password: the rules a password change keeps.
base::Status NewAccountAllowed(std::string_view email, std::string_view password) {
  if (auto st = auth::ValidateEmailAddress(email); !st) {
    return base::Err("Invalid email: {}", st.error().message);
  }
  if (auto st = auth::ValidatePassword(password, auth::DefaultPasswordPolicy()); !st) {
    return base::Err("Invalid password: {}", st.error().message);
  }
  return {};
}

}  // namespace

void Handlers::HandleUsers(http::Context& c) {
  auto users = DB->ListUsers();
  if (!users) return c.Text(500, "Failed to retrieve users");
  components::UsersData data;
  const base::Time now = base::Time::Now();
  data.Users.reserve(users->size());
  for (const db::User& u : *users) {
    data.Users.push_back(
        components::UserRow{.ID = u.ID,
                            .Email = u.Email,
                            .IsAdmin = u.IsAdmin,
                            .CreatedAt = u.CreatedAt,
                            .FailedLogins = u.FailedLoginAttempts,
                            .LastFailedLogin = u.LastFailedLogin,
                            .Locked = auth::AccountInBackoff(u, SignIns->Policy(), now)});
  }
  RenderPage(c, "User Management", [&data](components::Html& h) { components::Users(h, data); });
}

void Handlers::HandleNewUser(http::Context& c) {
  const components::UserFormData data{.IsNew = true, .ErrorMessage = ""};
  RenderPage(c, "Add User", [&data](components::Html& h) { components::UserForm(h, data); });
}

void Handlers::HandleCreateUser(http::Context& c) {
  const std::string email = c.PostForm("email").value_or("");
  const std::string password = c.PostForm("password").value_or("");
  const bool is_admin = c.PostForm("is_admin").value_or("") == "on";

  if (auto valid = NewAccountAllowed(email, password); !valid) {
    return c.Text(400, valid.error().message);
  }
  if (DB->GetUserByEmail(email)) return c.Text(400, "Email already exists");
  auto hash = auth::HashPassword(password);
  if (!hash && auth::IsHashingBusy(hash.error())) return AnswerHashingBusy(c, false);
  if (!hash) return c.Text(500, "Failed to hash password");
  db::User user;
  user.Email = email;
  user.PasswordHash = std::move(*hash);
  user.IsAdmin = is_admin;
  user.LastPasswordChange = base::Time::Now();
  if (auto created = DB->CreateUser(user); !created) return c.Text(500, "Failed to create user");
  audit::Record(*DB, c, "user.create", {"user", std::to_string(user.ID)},
                {{"email", user.Email}, {"is_admin", user.IsAdmin}});
  c.Redirect(303, "/admin/users");
}

void Handlers::HandleDeleteUser(http::Context& c) {
  auto id = ParseUserID(c.Param("id"));
  if (!id) return c.Text(400, "Invalid user ID");
  if (*id == CurrentUserID(c)) return c.Text(400, "Cannot delete your own account");
  // What becomes of the account's work: its jobs stop (the default), or its
  // jobs and configurations pass to the administrator deleting it.
  const std::string choice = c.Query("jobs").value_or(c.PostForm("jobs").value_or("disable"));
  if (choice != "disable" && choice != "reassign") {
    return c.Text(400, "Invalid choice for the user's jobs: use disable or reassign");
  }
  const bool reassign = choice == "reassign";

  // Stopped before the store changes, so that none of them fires for an
  // account that is gone; scheduled again if the change fails.
  std::vector<db::Job> stopped;
  if (!reassign) {
    auto jobs = DB->ListJobsByOwner(*id);
    if (!jobs) return c.Text(500, "Failed to delete user");
    stopped = std::move(*jobs);
    if (Scheduler) {
      for (const db::Job& job : stopped) Scheduler->UnscheduleJob(job.ID);
    }
  }
  auto settled = DB->DeleteUserSettlingWork(
      *id, reassign ? db::Owner(CurrentUserID(c)) : db::Owner(std::nullopt));
  if (!settled) {
    if (Scheduler) {
      for (const db::Job& job : stopped) (void)Scheduler->ScheduleJob(job);
    }
    return c.Text(500, "Failed to delete user");
  }
  // Jobs created between the list and the deletion are disabled too.
  if (!reassign && Scheduler) {
    for (uint64_t job_id : *settled) Scheduler->UnscheduleJob(job_id);
  }
  audit::Record(*DB, c, "user.delete", {"user", std::to_string(*id)}, {{"jobs", choice}});
  c.Redirect(303, "/admin/users");
}

void Handlers::HandleUnlockUser(http::Context& c) {
  auto id = ParseUserID(c.Param("id"));
  if (!id) return c.Text(400, "Invalid user ID");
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
  if (!NoAccounts(*DB)) return c.Redirect(303, "/");
  const std::string email = c.PostForm("email").value_or("");
  const std::string password = c.PostForm("password").value_or("");
  if (auto valid = NewAccountAllowed(email, password); !valid) {
    return c.Text(400, valid.error().message);
  }
  auto hash = auth::HashPassword(password);
  if (!hash && auth::IsHashingBusy(hash.error())) return AnswerHashingBusy(c, false);
  if (!hash) return c.Text(500, "Failed to hash password");
  db::User user;
  user.Email = email;
  user.PasswordHash = std::move(*hash);
  user.IsAdmin = true;
  user.LastPasswordChange = base::Time::Now();
  if (auto created = DB->CreateUser(user); !created) return c.Text(500, "Failed to create user");
  audit::RecordFor(*DB, c, user.ID, user.Email, "user.create", {"user", std::to_string(user.ID)},
                   {{"email", user.Email}, {"is_admin", true}, {"via", "register"}});
  auto token = GenerateJWT(user.ID, user.Email, true, user.TokenVersion);
  if (!token) return c.Text(500, "Failed to generate token");
  SetTokenCookie(c, std::move(*token));
  c.Redirect(303, "/dashboard");
}

}  // namespace ferrix::web::handlers
