/*
 * Creates, changes and deletes accounts for the web handlers, and reports each refusal as a kind
 * with a message that AccountErrorStatus turns into an HTTP status. Values are checked before
 * anything is written, and a password is hashed only once it has passed the rules. An update loads
 * the record, edits that copy, saves it and then raises the token version if sessions have to end.
 * A deletion keeps the scheduler in step with the store by unscheduling jobs first and putting
 * them back if the store refuses.
 */
#include "web/handlers/accounts.h"

#include <utility>
#include <vector>

#include "auth/history.h"
#include "auth/password.h"
#include "base/time.h"
#include "db/db.h"
#include "scheduler/scheduler.h"

namespace ferrix::web::handlers {
namespace {

// The result converts to any std::expected with an AccountError, so functions with different value
// types can all return it directly.
std::unexpected<AccountError> Refuse(AccountFailure kind, std::string message) {
  return std::unexpected(AccountError{kind, std::move(message)});
}

base::Status CheckEmail(std::string_view email) {
  if (auto st = auth::ValidateEmailAddress(email); !st) {
    return base::Err("Invalid email: {}", st.error().message);
  }
  return {};
}

base::Status CheckPassword(std::string_view password) {
  if (auto st = auth::ValidatePassword(password, auth::DefaultPasswordPolicy()); !st) {
    return base::Err("Invalid password: {}", st.error().message);
  }
  return {};
}

// Whether another account than `self` holds the address; a failing lookup
// that is not "none" is a store failure.
std::expected<bool, AccountError> EmailTaken(db::DB& store, std::string_view email, uint64_t self) {
  auto other = store.GetUserByEmail(email);
  // An address held by `self` counts as free, so an account never collides with itself.
  if (other) return other->ID != self;
  if (other.error().Is(base::ErrorCode::kNotFound)) return false;
  return Refuse(AccountFailure::kStore, "Failed to look up the email address");
}

}  // namespace

int AccountErrorStatus(AccountFailure kind) {
  switch (kind) {
    case AccountFailure::kInvalid:
    case AccountFailure::kExists:
    case AccountFailure::kSelf:
      return 400;
    case AccountFailure::kNotFound:
      return 404;
    case AccountFailure::kBusy:
      return 503;
    // Leaves the switch for the 500 below, which also answers a value outside the enum. With no
    // default label, compilers can warn when a new kind is not handled here.
    case AccountFailure::kStore:
      break;
  }
  return 500;
}

std::expected<db::User, AccountError> CreateAccount(db::DB& store, std::string_view email,
                                                    std::string_view password, bool is_admin) {
  if (auto st = CheckEmail(email); !st) return Refuse(AccountFailure::kInvalid, st.error().message);
  if (auto st = CheckPassword(password); !st) {
    return Refuse(AccountFailure::kInvalid, st.error().message);
  }
  if (store.GetUserByEmail(email)) return Refuse(AccountFailure::kExists, "Email already exists");
  auto hash = auth::HashPassword(password);
  // A hashing limit is a passing condition, so it is told apart from a real failure: 503 here, 500
  // on the next line. The message is left empty, so callers have only the kind to go by.
  if (!hash && auth::IsHashingBusy(hash.error())) return Refuse(AccountFailure::kBusy, "");
  if (!hash) return Refuse(AccountFailure::kStore, "Failed to hash password");
  db::User user;
  user.Email = std::string(email);
  user.PasswordHash = std::move(*hash);
  user.IsAdmin = is_admin;
  user.LastPasswordChange = base::Time::Now();
  if (auto created = store.CreateUser(user); !created) {
    return Refuse(AccountFailure::kStore, "Failed to create user");
  }
  return user;
}

std::expected<db::User, AccountError> UpdateAccount(db::DB& store, uint64_t id, uint64_t by,
                                                    const AccountChanges& changes) {
  auto user = store.GetUserByID(id);
  if (!user) {
    if (user.error().Is(base::ErrorCode::kNotFound)) {
      return Refuse(AccountFailure::kNotFound, "User not found");
    }
    return Refuse(AccountFailure::kStore, "Failed to load user");
  }
  // Only a real loss of rights is refused: the change must say false, the account must be an
  // administrator now, and it must be the caller's own. Sending true, or no value, passes.
  if (changes.is_admin && !*changes.is_admin && user->IsAdmin && id == by) {
    return Refuse(AccountFailure::kSelf, "Cannot remove your own administrator rights");
  }
  // An unchanged address skips the checks, so a form that sends every field back does not fail on
  // an address the account already has.
  if (changes.email && *changes.email != user->Email) {
    if (auto st = CheckEmail(*changes.email); !st) {
      return Refuse(AccountFailure::kInvalid, st.error().message);
    }
    auto taken = EmailTaken(store, *changes.email, id);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return Refuse(AccountFailure::kExists, "Email already exists");
  }
  const auto policy = auth::DefaultPasswordPolicy();
  // Filled only when a new password has passed every check. It is kept apart from the loaded
  // record because the history check below still needs the old hash.
  std::optional<std::string> new_hash;
  if (changes.password) {
    if (auto st = CheckPassword(*changes.password); !st) {
      return Refuse(AccountFailure::kInvalid, st.error().message);
    }
    if (auto fresh =
            auth::CheckPasswordHistory(id, *changes.password, user->PasswordHash, store, policy);
        !fresh) {
      // The history check can itself hit the hashing limit. That must not be reported as a bad
      // password, so it is sorted out before the general refusal.
      if (auth::IsHashingBusy(fresh.error())) return Refuse(AccountFailure::kBusy, "");
      return Refuse(AccountFailure::kInvalid, "Invalid password: " + fresh.error().message);
    }
    auto hash = auth::HashPassword(*changes.password);
    if (!hash && auth::IsHashingBusy(hash.error())) return Refuse(AccountFailure::kBusy, "");
    if (!hash) return Refuse(AccountFailure::kStore, "Failed to hash password");
    new_hash = std::move(*hash);
  }

  // Worked out before the record is edited: two lines further down IsAdmin already holds the new
  // value, and the test would then always come out false.
  const bool demoted = changes.is_admin && !*changes.is_admin && user->IsAdmin;
  if (changes.email) user->Email = *changes.email;
  if (changes.is_admin) user->IsAdmin = *changes.is_admin;
  if (new_hash) {
    // The history is written before the account, so a failure here returns with the stored account
    // still holding its old password and the other changes unsaved.
    if (auto recorded = auth::UpdatePasswordHistory(id, *new_hash, store, policy); !recorded) {
      return Refuse(AccountFailure::kStore, "Failed to update password history");
    }
    user->PasswordHash = *new_hash;
    user->LastPasswordChange = base::Time::Now();
  }
  if (auto saved = store.SaveUser(*user); !saved) {
    return Refuse(AccountFailure::kStore, "Failed to update user");
  }
  // Comes after the save, so sessions end only for a change that is stored; hence the wording of
  // the error below. A change of address alone, or a gain of administrator rights, leaves the
  // token version as it is.
  if (new_hash || demoted) {
    auto version = store.BumpTokenVersion(id);
    if (!version) {
      return Refuse(AccountFailure::kStore, "User updated, but their sessions could not be ended");
    }
    // The record was loaded before the bump, so the new version is copied in for the caller.
    user->TokenVersion = *version;
  }
  return std::move(*user);
}

std::expected<void, AccountError> DeleteAccount(db::DB& store, scheduler::Scheduler* scheduler,
                                                uint64_t id, uint64_t by, bool reassign) {
  if (id == by) return Refuse(AccountFailure::kSelf, "Cannot delete your own account");
  // Stopped before the store changes, so that none of them fires for an
  // account that is gone; scheduled again if the change fails.
  std::vector<db::Job> stopped;
  // With `reassign` the list stays empty: the jobs go on under their new owner, and neither the
  // loops over it nor the final pass touches the schedule.
  if (!reassign) {
    auto jobs = store.ListJobsByOwner(id);
    if (!jobs) return Refuse(AccountFailure::kStore, "Failed to delete user");
    stopped = std::move(*jobs);
    // The scheduler may be null; the store is then changed without any scheduling.
    if (scheduler) {
      for (const db::Job& job : stopped) scheduler->UnscheduleJob(job.ID);
    }
  }
  auto settled =
      store.DeleteUserSettlingWork(id, reassign ? db::Owner(by) : db::Owner(std::nullopt));
  if (!settled) {
    if (scheduler) {
      // The outcome is dropped on purpose: the failed deletion is what the caller is told, and one
      // job that cannot be scheduled must not keep the rest from being tried.
      for (const db::Job& job : stopped) (void)scheduler->ScheduleJob(job);
    }
    return Refuse(AccountFailure::kStore, "Failed to delete user");
  }
  // Jobs created between the list and the deletion are disabled too.
  if (!reassign && scheduler) {
    for (uint64_t job_id : *settled) scheduler->UnscheduleJob(job_id);
  }
  return {};
}

}  // namespace ferrix::web::handlers
