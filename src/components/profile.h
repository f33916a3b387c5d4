#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "components/html.h"

namespace ferrix::components {

// One API key as the profile lists it (never the key itself).
struct ProfileKey {
  uint64_t ID = 0;
  std::string Name;
  std::string Prefix;  // "fxk_" and the key's first characters
  std::string Owner;   // the owner's e-mail, in the administrators' list
  base::Time CreatedAt;
  std::optional<base::Time> LastUsedAt;
  std::optional<base::Time> ExpiresAt;
};

// What the profile shows of the signed-in account.
struct ProfileView {
  std::string Email;
  bool IsAdmin = false;
  std::string Theme;      // "light", "dark", "system"; empty reads as "light"
  std::string CsrfToken;  // sent by the change-password form without script
  std::vector<ProfileKey> Keys;
  bool AllKeys = false;  // Keys holds every account's (an administrator's view)
  std::string NewKey;    // a key just made: shown this once
  std::string KeyError;
  // The password was reset (the command line): nothing else opens until it
  // is changed, so the page says why the user was sent here.
  bool ChangeDue = false;
};

// The account page with the theme choice and the change-password form
// (title "Profile").
void Profile(Html& h, const ProfileView& view);

}  // namespace ferrix::components
