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

// What a new password must be, as the forms that set one state it (the
// rules of auth::DefaultPasswordPolicy and the password history).
inline constexpr std::string_view kPasswordRulesText =
    "At least 8 characters with an upper-case letter, a lower-case letter, a number and a "
    "special character; not a common password, and none of your last 5 passwords.";

// The boxes the account pages show above their forms, same look.
void ErrorBox(Html& h, std::string_view message);
void SuccessBox(Html& h, std::string_view message);

}  // namespace ferrix::components
