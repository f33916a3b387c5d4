#pragma once

#include <string>

#include "components/html.h"

namespace ferrix::components {

struct UserFormData {
  bool IsNew = true;
  std::string ErrorMessage;  // red box when not empty
};

// The add-user form of the administrators (title "Add User").
void UserForm(Html& h, const UserFormData& data);

}  // namespace ferrix::components
