// The answer for addresses without a page: a page in the shell for a
// browser, the plain text of before for every other client.
#include <string>
#include <string_view>

#include "components/not_found.h"
#include "web/handlers/handlers.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {

void RenderNotFound(http::Context& c, std::string_view heading, std::string_view detail) {
  const bool signed_in = CurrentUserID(c) != 0;
  RenderPage(c, 404, heading,
             [&](components::Html& h) { components::NotFound(h, heading, detail, signed_in); });
}

void Handlers::HandleNotFound(http::Context& c) {
  if (c.Written()) return;
  const bool page_request = c.Method() == "GET" || c.Method() == "HEAD";
  const bool browser =
      c.Header("Accept").find("text/html") != std::string::npos && c.Header("HX-Request") != "true";
  if (!page_request || !browser || c.Path().starts_with("/api/") ||
      c.Path().starts_with("/static/")) {
    c.Data(404, "text/plain", "404 page not found");
    return;
  }
  // Signed in, the page keeps its navigation; nothing else is decided here.
  IdentifySession(c);
  RenderNotFound(c, "Page not found", "There is no page at this address.");
}

}  // namespace ferrix::web::handlers
