#pragma once

#include <string>
#include <string_view>

#include "components/html.h"

namespace ferrix::components {

// The small answers of the password change: a red or green box with
// role "alert" holding the message (escaped) in a span.
enum class AlertKind { kError, kSuccess };

void PasswordAlert(Html& h, AlertKind kind, std::string_view message);
std::string PasswordAlert(AlertKind kind, std::string_view message);

// The boxes the account pages show above their forms, same look.
void ErrorBox(Html& h, std::string_view message);
void SuccessBox(Html& h, std::string_view message);

}  // namespace ferrix::components
