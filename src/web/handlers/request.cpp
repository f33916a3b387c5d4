/*
 * Reads the caller, ids and list options out of a request for the handlers, and writes their
 * common replies: JSON errors and messages, redirects after a save, and whole pages. The access
 * check and the list scope both build on the caller values found in the context. A one-time
 * message travels by cookie: RedirectAfterSave sends a key, and the next RenderPage for a
 * signed-in caller has TakeToast turn it into text and clear the cookie.
 */
#include "web/handlers/request.h"

#include <any>
#include <charconv>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "db/db.h"
#include "web/handlers/csrf.h"

namespace ferrix::web::handlers {

std::optional<uint64_t> ParseID(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Signs, spaces and letters are turned away here, so "+5", "-1" and "7a" give no id, while "007"
  // passes and gives 7.
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With digits alone left, this catches overflow: 18446744073709551615 is accepted, and one more
  // is out of range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<uint64_t> PathID(const http::Context& c, std::string_view name) {
  return ParseID(c.Param(name));
}

uint64_t CurrentUserID(const http::Context& c) {
  const uint64_t* id = c.GetAs<uint64_t>("userID");
  return id ? *id : 0;
}

bool IsAdmin(const http::Context& c) {
  const bool* admin = c.GetAs<bool>("isAdmin");
  return admin && *admin;
}

std::string CurrentEmail(const http::Context& c) {
  const std::string* v = c.GetAs<std::string>("email");
  return v ? *v : std::string();
}

std::string CurrentUsername(const http::Context& c) {
  const std::string* v = c.GetAs<std::string>("username");
  return v ? *v : std::string();
}

bool CanAccess(const http::Context& c, uint64_t created_by) {
  return created_by == CurrentUserID(c) || IsAdmin(c);
}

components::ListScope ListScopeOf(const http::Context& c) {
  const bool admin = IsAdmin(c);
  // A caller who is not an administrator and sends "all=true" gets no error, just the narrower
  // list. The value must be exactly "true"; "1" does not count.
  return {.CanShowAll = admin, .AllUsers = admin && c.Query("all").value_or("") == "true"};
}

std::map<uint64_t, db::User> AccountsByID(db::DB& store) {
  std::map<uint64_t, db::User> out;
  if (auto users = store.ListUsers()) {
    for (auto& u : *users) out.emplace(u.ID, std::move(u));
  }
  return out;
}

void JSONError(http::Context& c, int status, std::string_view text) {
  c.Json(status, nlohmann::json{{"error", std::string(text)}});
}

std::string ClientAddress(const http::Context& c) { return c.ClientIP(); }

void AnswerHashingBusy(http::Context& c, bool json) {
  c.SetHeader("Retry-After", "1");
  if (json) return JSONError(c, 503, kHashingBusyText);
  c.Text(503, std::string(kHashingBusyText));
}

void JSONMessage(http::Context& c, int status, std::string_view text) {
  c.Json(status, nlohmann::json{{"message", std::string(text)}});
}

namespace {

// The pointer form of any_cast gives null on a type mismatch instead of throwing, and it needs the
// exact type. A value stored as a plain int or a string literal would therefore count as absent.
components::ContextValue ValueOf(const http::Context& c, std::string_view key) {
  const std::any* v = c.Get(key);
  if (v == nullptr) return std::monostate{};
  if (const auto* b = std::any_cast<bool>(v)) return *b;
  if (const auto* u = std::any_cast<uint64_t>(v)) return *u;
  if (const auto* i = std::any_cast<int64_t>(v)) return *i;
  if (const auto* d = std::any_cast<double>(v)) return *d;
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  return std::monostate{};
}

constexpr std::string_view kToastCookie = "ferrix_toast";

struct ToastText {
  Toast toast;
  std::string_view key;
  std::string_view text;
};
// The key goes into the cookie and the text stays on the server. A new Toast value needs a row
// here, or RedirectAfterSave redirects without setting a cookie.
constexpr ToastText kToasts[] = {
    {Toast::kConfigCreated, "config-created", "Configuration created"},
    {Toast::kConfigUpdated, "config-updated", "Configuration saved"},
    {Toast::kJobCreated, "job-created", "Job created"},
    {Toast::kJobUpdated, "job-updated", "Job saved"},
};

// Used both to set and to clear the cookie, so that name and attributes agree: a max_age of 60
// keeps it for a minute, -1 is passed to remove it.
http::CookieOptions ToastCookie(std::string value, int max_age) {
  http::CookieOptions cookie;
  cookie.name = std::string(kToastCookie);
  cookie.value = std::move(value);
  cookie.max_age = max_age;
  cookie.http_only = true;
  cookie.same_site = "Lax";
  return cookie;
}

}  // namespace

void RedirectAfterSave(http::Context& c, std::string_view location, Toast toast) {
  for (const auto& t : kToasts) {
    if (t.toast == toast) c.SetCookie(ToastCookie(std::string(t.key), 60));
  }
  c.Redirect(302, std::string(location));
}

std::string TakeToast(http::Context& c) {
  const auto key = c.Cookie(kToastCookie);
  if (!key) return {};
  // Cleared before the lookup, so a key that matches no row is dropped as well.
  c.SetCookie(ToastCookie("", -1));
  for (const auto& t : kToasts) {
    if (t.key == *key) return std::string(t.text);
  }
  return {};
}

// The toast is not filled in here; RenderPage adds it, because taking it changes the reply's
// cookies.
components::RenderContext RenderContextFrom(const http::Context& c) {
  components::RenderContext ctx;
  ctx.user_id = ValueOf(c, "userID");
  ctx.username = ValueOf(c, "username");
  ctx.email = ValueOf(c, "email");
  ctx.is_admin = ValueOf(c, "isAdmin");
  ctx.csrf_token = SessionCsrfToken(c);
  ctx.current_path = c.Path();
  return ctx;
}

void RenderPage(http::Context& c, std::string_view title, const components::Component& content) {
  RenderPage(c, 200, title, content);
}

void RenderPage(http::Context& c, int status, std::string_view title,
                const components::Component& content) {
  components::RenderContext ctx = RenderContextFrom(c);
  // Only a signed-in page shows (and so uses up) a saved-form message.
  if (components::isLoggedIn(ctx)) ctx.toast = TakeToast(c);
  c.Html(status, components::LayoutWithContext(title, ctx, content));
}

}  // namespace ferrix::web::handlers
