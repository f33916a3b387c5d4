#pragma once

#include <string>

#include "components/html.h"

namespace ferrix::components {

// What the profile shows of the signed-in account.
struct ProfileView {
  std::string Email;
  bool IsAdmin = false;
  std::string Theme;      // "light", "dark", "system"; empty reads as "light"
  std::string CsrfToken;  // sent by the change-password form without script
};

// The account page with the theme choice and the change-password form
// (title "Profile").
void Profile(Html& h, const ProfileView& view);

}  // namespace ferrix::components
