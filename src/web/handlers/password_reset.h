#pragma once

// Reset tokens and the reset e-mail as the password handlers use them.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrix::web::handlers {

// How long a mailed reset link works.
inline constexpr std::chrono::minutes kResetTokenLifetime{15};

// `length` bytes from the operating system's random source in URL-safe base64
// with "=" padding: 32 bytes give 44 characters ending in one "=".
base::Result<std::string> generateResetToken(std::size_t length);

// The text with every occurrence of the token replaced, for log lines: the
// disabled mail service hands the whole link back in its error.
std::string RedactToken(std::string_view text, std::string_view token);

// How a reset token appears in the log: the start of its stored digest, enough
// to find the row, useless for resetting anything.
std::string TokenLogRef(std::string_view token);

// Reset e-mails still on their way (they are sent after the page has been
// answered, so that the answer takes as long for unknown addresses).
int ResetMailsInFlight();

}  // namespace ferrix::web::handlers
