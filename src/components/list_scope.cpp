/*
 * Writes the link that switches a list between its two views, and the owner's name for a record.
 */
#include "components/list_scope.h"

#include <fmt/format.h>

namespace ferrix::components {

void ScopeToggle(Html& h, const ListScope& scope, std::string_view path) {
  if (!scope.CanShowAll) return;
  h.Raw("<a class=\"btn-secondary\" data-scope-toggle href=\"").AttrValue(path);
  // The link leads to the other view: "/jobs" when all are shown, "/jobs?all=true" otherwise.
  if (scope.AllUsers) {
    h.Raw("\"><i class=\"fas fa-user\" aria-hidden=\"true\"></i>Only mine</a>\n");
  } else {
    h.Raw("?all=true\"><i class=\"fas fa-users\" aria-hidden=\"true\"></i>All users</a>\n");
  }
}

std::string OwnerName(const db::User& owner, uint64_t created_by) {
  if (owner.ID == 0) return fmt::format("deleted account #{}", created_by);
  return owner.Email;
}

}  // namespace ferrix::components
