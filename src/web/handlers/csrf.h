#pragma once

// Proof that a browser request which changes state comes from one of our own
// pages. A signed-in request carries the session's token (header X-CSRF-Token
// from htmx, field csrf_token from plain forms); every such request, signed in
// or not, is refused when its Origin (or Sec-Fetch-Site) names another site.

#include <optional>
#include <string>
#include <string_view>

#include "components/csrf_field.h"
#include "http/context.h"

namespace ferrix::web::handlers {

inline constexpr std::string_view kCsrfHeader = "X-CSRF-Token";
inline constexpr std::string_view kCsrfField = components::kCsrfFieldName;
// Request-context key of the session's token (std::string), for the page shell.
inline constexpr std::string_view kContextCsrfToken = "csrfToken";

inline constexpr std::string_view kCrossSiteRefused =
    "Forbidden: this request came from a page of another site and was refused. "
    "Behind a proxy, set base_url in config.json to the address Ferrix is opened at.";
inline constexpr std::string_view kCsrfTokenRefused =
    "Forbidden: the request's CSRF token is missing or does not match this session. "
    "Reload the page and try again.";

// The token of the session the request carries (set by the router-wide step);
// "" without one.
std::string SessionCsrfToken(const http::Context& c);

// The token of a session: HMAC-SHA256, keyed with the token secret, over a
// fixed label and the session cookie's value; 64 lower-case hex digits. Bound
// to one sign-in, needing no storage, and unknowable without the secret.
std::string CsrfTokenFor(std::string_view session_token, std::string_view secret);

// "scheme://host[:port]" with scheme and host lower-cased and the port made
// explicit (80 for http, 443 for https); nothing for any other shape.
struct WebOrigin {
  std::string scheme;
  std::string host;  // an IPv6 address keeps its brackets
  std::string port;
  bool operator==(const WebOrigin&) const = default;
};
std::optional<WebOrigin> ParseWebOrigin(std::string_view text);
// The origin of a URL such as config base_url (path, query and fragment dropped).
std::optional<WebOrigin> OriginOfURL(std::string_view url);

// How a request's browser headers place its sender.
enum class Sender {
  kSameOrigin,  // Origin is this server (its Host or base_url), or Sec-Fetch-Site says so
  kForeign,     // another site, another port, or an opaque ("null") origin
  kUnknown,     // neither header: not a browser's request (curl, scripts)
};
Sender ClassifySender(const http::Context& c, std::string_view base_url);

}  // namespace ferrix::web::handlers
