#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "components/html.h"

namespace ferrix::components {

// A value from the request context, in the type it was stored with; monostate
// when the key is absent (public pages).
using ContextValue =
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;

// What the page shell reads of a request: the four values the access guard
// stores. The guard stores "userID" as an unsigned integer, "username" and
// "email" as text and "isAdmin" as a boolean; anything else counts as absent.
struct RenderContext {
  ContextValue user_id;   // "userID"
  ContextValue username;  // "username"
  ContextValue email;     // "email"
  ContextValue is_admin;  // "isAdmin"
  // The session's CSRF token: published in the head and sent by the sign-out
  // form; empty on public pages.
  std::string csrf_token;
  // The request's path: the navigation marks the section it belongs to.
  std::string current_path;
  // A one-time message for this page ("Job saved"), shown as a toast.
  std::string toast;
};

// Writes one page's own HTML.
using Component = std::function<void(Html&)>;

// Shown in the user menu when the context holds no e-mail address.
inline constexpr std::string_view kPlaceholderEmail = "user@example.com";

// "userID" is an unsigned integer other than 0 or a floating-point number
// above 0.
bool isLoggedIn(const RenderContext& ctx);
// "isAdmin" when it is a boolean; false otherwise.
bool isAdmin(const RenderContext& ctx);
// First character (a whole UTF-8 sequence, case kept) of a non-empty
// "username", else of a non-empty "email", else "U".
std::string getUserInitial(const RenderContext& ctx);
// A non-empty "email", else kPlaceholderEmail.
std::string getUserEmail(const RenderContext& ctx);

// The whole document around `content`: head with the browser libraries and
// styles, the navigation bar and user menu when signed in, the main area
// holding `content`, and the footer. The document title is `title` (escaped)
// followed by " - Ferrix".
void LayoutWithContext(Html& out, std::string_view title, const RenderContext& ctx,
                       const Component& content);
std::string LayoutWithContext(std::string_view title, const RenderContext& ctx,
                              const Component& content);

// The browser libraries' fingerprinted names (logical -> fingerprinted, both
// relative to static/), which the page shell links; call before serving.
void SetAssetNames(std::map<std::string, std::string, std::less<>> names);

}  // namespace ferrix::components
