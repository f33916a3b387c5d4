#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "components/html.h"

namespace ferrix::components {

// What the list shows of one account.
struct UserRow {
  uint64_t ID = 0;
  std::string Email;
  bool IsAdmin = false;
  base::Time CreatedAt;
  // Failed sign-ins since the last successful one or unlock.
  int64_t FailedLogins = 0;
  std::optional<base::Time> LastFailedLogin;
  bool Locked = false;  // in back-off now: addresses that failed on it are refused
};

struct UsersData {
  std::vector<UserRow> Users;
};

// The account list of the administrators (title "User Management").
void Users(Html& h, const UsersData& data);

}  // namespace ferrix::components
