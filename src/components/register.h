#pragma once

#include <string>

#include "components/html.h"

namespace ferrix::components {

struct RegisterView {
  std::string errorMessage;  // red box when not empty
};

// The form that creates the first administrator (title "Register").
void Register(Html& h, const RegisterView& view);

}  // namespace ferrix::components
