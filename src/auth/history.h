#pragma once

#include <cstdint>
#include <string_view>

#include "auth/password.h"
#include "base/error.h"
#include "db/db.h"
#include "db/records.h"

namespace ferrix::auth {

// One earlier password hash of an account (table password_histories).
using PasswordHistory = db::PasswordHistory;

// Refuses a new password that matches the account's current hash ("new
// password cannot be the same as your current password") or one of its
// HistoryCount newest history rows ("password was used in the last N
// passwords"). Store errors and kHashingBusy come back unchanged. No check when HistoryCount
// is 0 or less.
base::Status CheckPasswordHistory(uint64_t user_id, std::string_view new_password,
                                  std::string_view hashed_password, db::DB& store,
                                  PasswordPolicy policy);

// Records the new hash and prunes the account's history to its HistoryCount
// newest rows, deleting the oldest one by one. A failing count counts as 0 (no
// pruning); any other store error comes back at once, rows deleted before it
// staying deleted. Nothing happens when HistoryCount is 0 or less.
base::Status UpdatePasswordHistory(uint64_t user_id, std::string_view hashed_password,
                                   db::DB& store, PasswordPolicy policy);

}  // namespace ferrix::auth
