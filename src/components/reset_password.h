#pragma once

#include <string>

#include "components/html.h"

namespace ferrix::components {

struct ResetPasswordView {
  std::string token;         // carried in a hidden field
  std::string errorMessage;  // red box when not empty
};

// The page that sets a new password from a reset link (title "Reset Password").
void ResetPassword(Html& h, const ResetPasswordView& view);

}  // namespace ferrix::components
