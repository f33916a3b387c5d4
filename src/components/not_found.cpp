/*
 * Writes the card of a 404 page: fixed markup around the caller's heading and detail, then one
 * button that depends on whether the visitor is signed in. Both texts go through Text, so
 * characters such as "<" in them are shown, not read as markup.
 */
#include "components/not_found.h"

namespace ferrix::components {

void NotFound(Html& h, std::string_view heading, std::string_view detail, bool signed_in) {
  h.Raw(
       R"html(<div class="flex justify-center py-12"><div class="card w-full max-w-lg"><div class="card-body text-center">
<div class="mx-auto flex h-14 w-14 items-center justify-center rounded-full bg-secondary-100 text-gray-600"><i class="fas fa-compass text-2xl" aria-hidden="true"></i></div>
<p class="mt-4 text-sm font-semibold text-gray-600">404</p>
<h1 class="mt-1 text-2xl font-bold text-gray-900">)html")
      .Text(heading)
      .Raw("</h1>\n<p class=\"mt-2 text-sm text-gray-600\">")
      .Text(detail)
      .Raw("</p>\n<div class=\"mt-6\">");
  if (signed_in) {
    h.Raw(
        "<a href=\"/dashboard\" class=\"btn-primary\"><i class=\"fas fa-arrow-left\" "
        "aria-hidden=\"true\"></i>Back to the dashboard</a>");
  } else {
    h.Raw(
        "<a href=\"/login\" class=\"btn-primary\"><i class=\"fas fa-sign-in-alt\" "
        "aria-hidden=\"true\"></i>Sign in</a>");
  }
  // Closes the button's wrapper, then the card's body, the card and the centring row.
  h.Raw("</div>\n</div></div></div>\n");
}

}  // namespace ferrix::components
