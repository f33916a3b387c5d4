// Sign-in (back-off and expiry in auth::SignInGuard), sign-out, and the
// public home page.
#include <chrono>
#include <string>

#include "auth/password.h"
#include "auth/sign_in.h"
#include "auth/token.h"
#include "base/log.h"
#include "base/time.h"
#include "components/home.h"
#include "components/login.h"
#include "db/db.h"
#include "web/handlers/audit.h"
#include "web/handlers/handlers.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {
namespace {

constexpr std::string_view kAuthenticationError = "Authentication error";
// The text travels in the query, where "+" stands for a space, and HandleLoginPage shows it after
// the redirect.
constexpr std::string_view kPasswordExpiredLocation =
    "/login?message=Your+password+has+expired.+Please+contact+an+administrator.";

void RenderLogin(http::Context& c, std::string_view message) {
  components::LoginView view{.errorMessage = std::string(message)};
  RenderPage(c, "Login", [&](components::Html& h) { components::Login(h, view); });
}

}  // namespace

void Handlers::HandleHome(http::Context& c) {
  auto token = c.Cookie(auth::kTokenCookie);
  // Only the token and the secret are checked here, without asking the store. A missing, empty or
  // invalid token just leads to the public page.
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
  auth::SignInOutcome outcome = SignIns->SignIn(*DB, email, password, ClientAddress(c));
  // Recorded before the switch, because most outcomes return from inside it.
  audit::RecordSignIn(*DB, c, email, outcome, "web");
  switch (outcome.result) {
    case auth::SignInResult::kBusy:
      return AnswerHashingBusy(c, false);
    case auth::SignInResult::kInvalidCredentials:
      return RenderLogin(c, kInvalidCredentials);
    case auth::SignInResult::kLocked:
      return RenderLogin(c, kAccountLocked);
    case auth::SignInResult::kPasswordExpired:
      // Removes a token the browser may still hold from an earlier sign-in, so that it does not go
      // on being sent after the password has expired.
      ClearTokenCookie(c);
      return c.Redirect(302, std::string(kPasswordExpiredLocation));
    case auth::SignInResult::kSignedIn:
      break;
  }
  const db::User& user = outcome.user;
  // The token carries the account's TokenVersion, the number that HandleLogout raises to end the
  // tokens issued so far.
  auto token =
      auth::GenerateLoginToken(user.ID, user.Email, user.IsAdmin, user.TokenVersion, JWTSecret);
  // Signing can fail even after a right password, for example with an empty JWTSecret. The cookie
  // is set only past this point.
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
    // A store error does not stop the sign-out: this browser's cookie is still cleared below.
    FERRIX_LOG("sign-out: could not end the account's tokens: {}", bumped.error());
  }
  audit::Record(*DB, c, "signout", {"user", std::to_string(CurrentUserID(c))});
  ClearTokenCookie(c);
  c.Redirect(302, "/login");
}

}  // namespace ferrix::web::handlers
