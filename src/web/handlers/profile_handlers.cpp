// The signed-in user's own page and theme.
#include <string>
#include <string_view>

#include "components/html.h"
#include "components/profile.h"
#include "db/db.h"
#include "web/handlers/audit.h"
#include "web/handlers/csrf.h"
#include "web/handlers/handlers.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {
namespace {

// Scripts read it, so it is neither HttpOnly nor Secure; it lives a year.
constexpr int kThemeCookieMaxAge = 31536000;

bool IsTheme(std::string_view theme) {
  return theme == "light" || theme == "dark" || theme == "system";
}

}  // namespace

void Handlers::HandleProfile(http::Context& c) {
  auto user = DB->GetUserByID(CurrentUserID(c));
  if (!user) return c.Text(500, "Failed to retrieve user profile");
  const components::ProfileView view{.Email = user->Email,
                                     .IsAdmin = user->IsAdmin,
                                     .Theme = user->Theme,
                                     .CsrfToken = SessionCsrfToken(c)};
  RenderPage(c, "Profile", [&view](components::Html& h) { components::Profile(h, view); });
}

void Handlers::HandleUpdateTheme(http::Context& c) {
  const std::string theme = c.PostForm("theme").value_or("");
  if (!IsTheme(theme)) return c.Status(400);
  auto user = DB->GetUserByID(CurrentUserID(c));
  if (!user) return c.Status(500);
  user->Theme = theme;
  if (auto saved = DB->SaveUser(*user); !saved) return c.Status(500);
  audit::Record(*DB, c, "settings.update", {"user", std::to_string(user->ID)}, {{"theme", theme}});
  http::CookieOptions cookie;
  cookie.name = "theme";
  cookie.value = theme;
  cookie.path = "/";
  cookie.max_age = kThemeCookieMaxAge;
  c.SetCookie(cookie);
  c.Status(200);
}

}  // namespace ferrix::web::handlers
