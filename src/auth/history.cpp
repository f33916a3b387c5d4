/*
 * Stops an account from going back to a recent password. The check tests the plain text against
 * stored hashes before a change; the update then records the new hash and trims the oldest rows.
 * Both use the same policy count, so the rows kept are the rows checked.
 */
#include "auth/history.h"

#include <string>

namespace ferrix::auth {

base::Status CheckPasswordHistory(uint64_t user_id, std::string_view new_password,
                                  std::string_view hashed_password, db::DB& store,
                                  PasswordPolicy policy) {
  if (policy.HistoryCount <= 0) return {};
  auto rows = store.ListPasswordHistory(user_id, policy.HistoryCount);
  if (!rows) return std::unexpected(rows.error());
  // Stored hashes are salted and cannot be compared as text, so each one costs a full bcrypt run:
  // up to six with a HistoryCount of 5.
  auto same = VerifyPassword(hashed_password, new_password);
  if (!same) return std::unexpected(same.error());
  if (*same) return base::Err("new password cannot be the same as your current password");
  for (const PasswordHistory& row : *rows) {
    auto used = VerifyPassword(row.PasswordHash, new_password);
    if (!used) return std::unexpected(used.error());
    if (*used) {
      return base::Err("password was used in the last {} passwords", policy.HistoryCount);
    }
  }
  return {};
}

base::Status UpdatePasswordHistory(uint64_t user_id, std::string_view hashed_password,
                                   db::DB& store, PasswordPolicy policy) {
  if (policy.HistoryCount <= 0) return {};
  PasswordHistory entry;
  entry.UserID = user_id;
  entry.PasswordHash = std::string(hashed_password);
  if (auto s = store.CreatePasswordHistory(entry); !s) return s;

  // The count includes the row just added: with five rows before and a HistoryCount of 5 it is 6,
  // so one row goes.
  const int64_t count = store.CountPasswordHistory(user_id).value_or(0);
  if (count <= policy.HistoryCount) return {};
  auto oldest = store.ListOldestPasswordHistory(user_id, count - policy.HistoryCount);
  if (!oldest) return std::unexpected(oldest.error());
  for (const PasswordHistory& row : *oldest) {
    if (auto s = store.DeletePasswordHistory(row.ID); !s) return s;
  }
  return {};
}

}  // namespace ferrix::auth
