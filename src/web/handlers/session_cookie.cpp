// The session cookie's one definition. Lax keeps it off cross-site
// subrequests and form posts while links from mail still arrive signed in
// (Strict would drop it on that first visit).
#include "auth/token.h"
#include "web/handlers/csrf.h"
#include "web/handlers/handlers.h"

namespace ferrix::web::handlers {

http::CookieOptions Handlers::TokenCookie(std::string value, int max_age) const {
  http::CookieOptions cookie;
  cookie.name = std::string(auth::kTokenCookie);
  cookie.value = std::move(value);
  cookie.path = "/";
  cookie.max_age = max_age;
  cookie.http_only = true;
  cookie.secure = CookieSecure;
  cookie.same_site = "Lax";
  return cookie;
}

// A new session has a new CSRF token: a page rendered in this answer
// publishes it, and the page whose htmx request got this answer (a password
// change issues a fresh session) reads it from the header.
void Handlers::SetTokenCookie(http::Context& c, std::string token) const {
  std::string csrf = CsrfTokenFor(token, JWTSecret);
  c.SetHeader(kCsrfHeader, csrf);
  c.Set(std::string(kContextCsrfToken), std::move(csrf));
  c.SetCookie(TokenCookie(std::move(token), auth::kTokenCookieMaxAge));
}

// Empty value, Max-Age=0.
void Handlers::ClearTokenCookie(http::Context& c) const {
  c.Set(std::string(kContextCsrfToken), std::string());
  c.SetCookie(TokenCookie("", -1));
}

}  // namespace ferrix::web::handlers
