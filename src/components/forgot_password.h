#pragma once

#include <string>

#include "components/html.h"

namespace ferrix::components {

struct ForgotPasswordView {
  std::string errorMessage;    // red box when not empty
  std::string successMessage;  // green box when not empty
  // Without e-mail set up no link can be sent: the page says whom to ask.
  bool mailConfigured = true;
};

// The page asking for a reset link (title "Forgot Password").
void ForgotPassword(Html& h, const ForgotPasswordView& view);

}  // namespace ferrix::components
