#pragma once

#include <string_view>

#include "components/html.h"

namespace ferrix::components {

// The page shell publishes the session's CSRF token in a meta tag that our
// script hands to htmx; a plain form sends it in a hidden field.
inline constexpr std::string_view kCsrfMetaName = "csrf-token";
inline constexpr std::string_view kCsrfFieldName = "csrf_token";

// <meta name="csrf-token" content="...">; nothing without a token.
void CsrfMeta(Html& h, std::string_view token);
// <input type="hidden" name="csrf_token" value="...">; nothing without a token.
void CsrfField(Html& h, std::string_view token);

}  // namespace ferrix::components
