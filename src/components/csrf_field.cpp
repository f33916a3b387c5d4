/*
 * Writes the CSRF token as a meta tag or hidden input, each closed only after Attr has added the
 * value.
 */
#include "components/csrf_field.h"

namespace ferrix::components {

void CsrfMeta(Html& h, std::string_view token) {
  if (token.empty()) return;
  h.Raw("<meta name=\"csrf-token\"").Attr("content", token).Raw(">\n");
}

void CsrfField(Html& h, std::string_view token) {
  if (token.empty()) return;
  h.Raw("<input type=\"hidden\" name=\"csrf_token\"").Attr("value", token).Raw(">");
}

}  // namespace ferrix::components
