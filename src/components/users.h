#pragma once

#include <cstdint>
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
};

struct UsersData {
  std::vector<UserRow> Users;
};

// The account list of the administrators (title "User Management").
void Users(Html& h, const UsersData& data);

}  // namespace ferrix::components
