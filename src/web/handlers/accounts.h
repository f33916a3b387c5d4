#pragma once
// What the user pages and the JSON interface do alike to accounts: create,
// change and delete them, with the password rules and the scheduler in step.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/records.h"

namespace ferrix::db {
class DB;
}
namespace ferrix::scheduler {
class Scheduler;
}

namespace ferrix::web::handlers {

// Why an account change was refused; each kind has one status.
enum class AccountFailure {
  kInvalid,   // 400: a value the rules refuse
  kExists,    // 400: the e-mail address belongs to another account
  kSelf,      // 400: what an administrator may not do to their own account
  kNotFound,  // 404
  kBusy,      // 503: password hashing is at its limit
  kStore,     // 500
};
struct AccountError {
  AccountFailure kind;
  std::string message;
};
int AccountErrorStatus(AccountFailure kind);

// A new account under the rules a password change keeps.
std::expected<db::User, AccountError> CreateAccount(db::DB& store, std::string_view email,
                                                    std::string_view password, bool is_admin);

// Changes to an existing account; absent members stay as they are.
struct AccountChanges {
  std::optional<std::string> email;
  std::optional<std::string> password;
  std::optional<bool> is_admin;
};
// `by` is the administrator making the change, who cannot take away their own
// rights. A new password or a lost administrator right ends the account's
// sessions.
std::expected<db::User, AccountError> UpdateAccount(db::DB& store, uint64_t id, uint64_t by,
                                                    const AccountChanges& changes);

// Deletes the account (`by` may not be its own). Its jobs stop, or with
// `reassign` pass with its configurations to `by`.
std::expected<void, AccountError> DeleteAccount(db::DB& store, scheduler::Scheduler* scheduler,
                                                uint64_t id, uint64_t by, bool reassign);

}  // namespace ferrix::web::handlers
