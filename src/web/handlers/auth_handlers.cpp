// Sign-in with lock-out and expiry, sign-out, and the public home page.
#include <chrono>
#include <string>

#include "auth/password.h"
#include "auth/token.h"
#include "base/log.h"
#include "base/time.h"
#include "components/home.h"
#include "components/login.h"
#include "db/db.h"
#include "web/handlers/handlers.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {
namespace {

constexpr std::string_view kInvalidCredentials = "Invalid credentials";
constexpr std::string_view kAccountLocked =
    "Account is locked due to too many failed login attempts. Please try again later.";
constexpr std::string_view kAuthenticationError = "Authentication error";
constexpr std::string_view kPasswordExpiredLocation =
    "/login?message=Your+password+has+expired.+Please+contact+an+administrator.";

void RenderLogin(http::Context& c, std::string_view message) {
  components::LoginView view{.errorMessage = std::string(message)};
  RenderPage(c, "Login", [&](components::Html& h) { components::Login(h, view); });
}

http::CookieOptions TokenCookie(std::string value, int max_age) {
  http::CookieOptions cookie;
  cookie.name = std::string(auth::kTokenCookie);
  cookie.value = std::move(value);
  cookie.path = "/";
  cookie.max_age = max_age;
  cookie.http_only = true;
  return cookie;
}

// Empty value, Max-Age=0.
void ClearTokenCookie(http::Context& c) { c.SetCookie(TokenCookie("", -1)); }

base::Time LockoutEnd(const auth::PasswordPolicy& policy) {
  return base::Time::Now().AddNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(policy.LockoutDuration).count());
}

}  // namespace

void SetTokenCookie(http::Context& c, std::string token) {
  c.SetCookie(TokenCookie(std::move(token), auth::kTokenCookieMaxAge));
}

void Handlers::HandleHome(http::Context& c) {
  auto token = c.Cookie(auth::kTokenCookie);
  if (token && !token->empty() && auth::ValidateToken(*token, JWTSecret)) {
    c.Redirect(302, "/dashboard");
    return;
  }
  RenderPage(c, "Home", [](components::Html& h) { components::Home(h); });
}

void Handlers::HandleLoginPage(http::Context& c) {
  RenderLogin(c, c.Query("message").value_or(""));
}

void Handlers::HandleLogin(http::Context& c) {
  const std::string email = c.PostForm("email").value_or("");
  const std::string password = c.PostForm("password").value_or("");
  const auth::PasswordPolicy policy = auth::DefaultPasswordPolicy();

  auto found = DB->GetUserByEmail(email);
  if (!found) {
    RenderLogin(c, kInvalidCredentials);
    return;
  }
  db::User user = std::move(*found);

  if (user.AccountLocked) {
    if (user.LockoutUntil && base::Time::Now().After(*user.LockoutUntil)) {
      user.AccountLocked = false;
      user.FailedLoginAttempts = 0;
      user.LockoutUntil.reset();
      (void)DB->SaveUser(user);  // a failed write-back changes nothing for this attempt
    } else {
      RenderLogin(c, kAccountLocked);
      return;
    }
  }

  if (!auth::ComparePasswords(user.PasswordHash, password)) {
    // One UPDATE that adds 1 in the database, so that simultaneous failures
    // all count; the answer follows the count it returns.
    int64_t count = user.FailedLoginAttempts + 1;
    if (auto counted =
            DB->RecordFailedLogin(user.ID, policy.MaxLoginAttempts, LockoutEnd(policy))) {
      count = *counted;
    }
    RenderLogin(c, count < policy.MaxLoginAttempts ? kInvalidCredentials : kAccountLocked);
    return;
  }

  user.FailedLoginAttempts = 0;
  user.AccountLocked = false;
  user.LockoutUntil.reset();
  (void)DB->SaveUser(user);

  if (auth::IsPasswordExpired(user.LastPasswordChange, policy)) {
    ClearTokenCookie(c);
    c.Redirect(302, std::string(kPasswordExpiredLocation));
    return;
  }

  auto token =
      auth::GenerateLoginToken(user.ID, user.Email, user.IsAdmin, user.TokenVersion, JWTSecret);
  if (!token) {
    RenderLogin(c, kAuthenticationError);
    return;
  }
  SetTokenCookie(c, std::move(*token));
  c.Redirect(302, "/dashboard");
}

void Handlers::HandleLogout(http::Context& c) {
  // Every token of the account ends here, not only this browser's cookie.
  if (auto bumped = DB->BumpTokenVersion(CurrentUserID(c)); !bumped) {
    FERRIX_LOG("sign-out: could not end the account's tokens: {}", bumped.error());
  }
  ClearTokenCookie(c);
  c.Redirect(302, "/login");
}

}  // namespace ferrix::web::handlers
