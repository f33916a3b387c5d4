// The signed-in user's own page and theme.
#include <map>
#include <string>
#include <string_view>

#include "components/html.h"
#include "components/layout.h"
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

// The match is exact and case-sensitive: "Dark", "dark " with a trailing space and an empty value
// are all refused.
bool IsTheme(std::string_view theme) {
  return theme == "light" || theme == "dark" || theme == "system";
}

}  // namespace

void Handlers::HandleProfile(http::Context& c) { RenderProfile(c, "", "", 200); }

void Handlers::RenderProfile(http::Context& c, std::string_view new_key, std::string_view key_error,
                             int status) {
  // CurrentUserID gives 0 when the context names no caller. A lookup that yields no user ends in a
  // plain-text 500, whatever status was passed in.
  auto user = DB->GetUserByID(CurrentUserID(c));
  if (!user) return c.Text(500, "Failed to retrieve user profile");
  components::ProfileView view;
  view.Email = user->Email;
  view.IsAdmin = user->IsAdmin;
  view.Theme = user->Theme;
  view.ChangeDue = user->MustChangePassword;
  view.CsrfToken = SessionCsrfToken(c);
  view.NewKey = std::string(new_key);
  view.KeyError = std::string(key_error);
  // Administrators see every account's keys, with their owners.
  const auto accounts = user->IsAdmin ? AccountsByID(*DB) : std::map<uint64_t, db::User>{};
  // An owner of nullopt lists the keys of all accounts, a set one just the user's own. If the
  // listing fails, the page is still rendered, without keys.
  if (auto keys = DB->ListApiKeys(user->IsAdmin ? db::Owner(std::nullopt) : db::Owner(user->ID))) {
    for (const db::ApiKey& k : *keys) {
      // For a regular user the map is empty, so Owner stays blank. For an administrator it is
      // blank when the key's account is not in the map, for instance because AccountsByID could
      // not read the users.
      auto owner = accounts.find(k.UserID);
      view.Keys.push_back({.ID = k.ID,
                           .Name = k.Name,
                           .Prefix = "fxk_" + k.Prefix,
                           .Owner = owner == accounts.end() ? std::string() : owner->second.Email,
                           .CreatedAt = k.CreatedAt,
                           .LastUsedAt = k.LastUsedAt,
                           .ExpiresAt = k.ExpiresAt});
    }
  }
  view.AllKeys = user->IsAdmin;
  c.Html(status, components::LayoutWithContext(
                     "Profile", RenderContextFrom(c),
                     [&view](components::Html& h) { components::Profile(h, view); }));
}

// The order matters: a refused theme or a failed save returns early, so neither the audit entry
// nor the cookie is written for a theme that was not stored.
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
