#pragma once

#include <string>

#include "components/html.h"

namespace ferrix::components {

struct LoginView {
  // Shown above the form; empty for none. Green when it begins with
  // "Password reset" or contains "success", red otherwise.
  std::string errorMessage;
};

// The sign-in card: heading, optional message box, the e-mail and password
// form posting to /login, and the account note.
void Login(Html& h, const LoginView& view);

}  // namespace ferrix::components
