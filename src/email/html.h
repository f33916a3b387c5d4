#pragma once

#include <string>
#include <string_view>

namespace ferrix::email {

// Text made safe for HTML element content and for quoted attribute values:
// & < > " ' become character references. Everything else is copied as is.
std::string EscapeHtml(std::string_view text);

}  // namespace ferrix::email
