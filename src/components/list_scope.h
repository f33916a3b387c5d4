#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "components/html.h"
#include "db/records.h"

namespace ferrix::components {

// Whose records a list page shows. Administrators may switch between their
// own and every account's; the second view names each record's owner.
struct ListScope {
  bool CanShowAll = false;  // the caller is an administrator
  bool AllUsers = false;    // every account's records, with their owners
};

// The switch between the two views of the list at path ("/jobs", "/configs").
void ScopeToggle(Html& h, const ListScope& scope, std::string_view path);

// The owner as the lists name it: the account's e-mail, or "deleted account
// #N" when the record's account is gone (owner.ID == 0).
std::string OwnerName(const db::User& owner, uint64_t created_by);

}  // namespace ferrix::components
