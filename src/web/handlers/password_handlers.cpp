// Password change (profile page), forgotten password and reset by mailed link.
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "auth/encoding.h"
#include "auth/history.h"
#include "auth/password.h"
#include "auth/token.h"
#include "base/log.h"
#include "base/metrics.h"
#include "base/time.h"
#include "components/forgot_password.h"
#include "components/html.h"
#include "components/password_alert.h"
#include "components/reset_password.h"
#include "db/db.h"
#include "email/service.h"
#include "web/handlers/audit.h"
#include "web/handlers/handlers.h"
#include "web/handlers/password_reset.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {

using components::AlertKind;

namespace {

// Shown for a sent link, an unknown address, a failed lookup and a request over the limit alike,
// so the wording does not reveal whether an address is registered.
constexpr std::string_view kForgotSuccess =
    "If your email is registered, you will receive a password reset link.";
// Stands in for internal failures whose details go to the log and not to the visitor.
constexpr std::string_view kTryAgainLater = "An error occurred. Please try again later.";
constexpr std::string_view kResetDone =
    "/login?message=Password+reset+successful.+Please+log+in+with+your+new+password.";

// More reset mails than this on their way at once are dropped (with a log
// line): a flood of requests must not become a flood of threads.
constexpr int kMaxResetMailsInFlight = 16;
// Shared by the request threads and the mail threads. A slot is taken before a thread is started
// and must be given back exactly once, whether the mail was sent, failed, or never got a thread.
std::atomic<int> reset_mails_in_flight{0};

// Answers with the bare alert, not a page in the shell, for a caller that places it into a page
// already open.
void Alert(http::Context& c, int status, AlertKind kind, std::string_view message) {
  c.Data(status, "text/html", components::PasswordAlert(kind, message));
}

// Reset links can only be sent with e-mail set up in the configuration.
bool MailConfigured(const std::shared_ptr<email::Service>& service) {
  // The pointer is tested first, so a missing service simply counts as not configured.
  return service && service->Config.Enabled;
}

// Callers pass either an error or a success text and leave the other empty; the plain page passes
// both empty.
void RenderForgotPassword(http::Context& c, bool mail, std::string error, std::string success) {
  components::ForgotPasswordView view{.errorMessage = std::move(error),
                                      .successMessage = std::move(success),
                                      .mailConfigured = mail};
  RenderPage(c, "Forgot Password",
             [&view](components::Html& h) { components::ForgotPassword(h, view); });
}

// The token travels back into the view, so the form can post it again after an error without the
// visitor reopening the mailed link.
void RenderResetPassword(http::Context& c, std::string token, std::string error) {
  components::ResetPasswordView view{.token = std::move(token), .errorMessage = std::move(error)};
  RenderPage(c, "Reset Password",
             [&view](components::Html& h) { components::ResetPassword(h, view); });
}

void SendResetMail(const email::Service& service, const std::string& to, const std::string& token) {
  auto sent = service.SendPasswordResetEmail(to, to, token);
  if (sent) return;
  // The disabled service puts the link in its error; the token stays out of
  // the log all the same, since the log is no place for a credential.
  const std::string error = RedactToken(sent.error().message, token);
  FERRIX_LOG("Error sending password reset email: {}", error);
  // A service that is switched off is a matter of configuration, so it is logged but not counted
  // among the failed notifications. The test depends on the wording of the service's error, so the
  // two must change together.
  if (error.find("email service is disabled") != std::string::npos) {
    FERRIX_LOG("Email service is disabled, reset link: {}", error);
  } else {
    base::metrics::Server().notifications_failed.Add({});
  }
}

// The mail goes out after the page is answered, so a registered address
// takes no longer to answer than an unknown one.
void SendResetMailLater(std::shared_ptr<email::Service> service, std::string to,
                        std::string token) {
  // fetch_add returns the count from before. At 15 the mail is admitted as the sixteenth; at 16 it
  // is refused and its slot is returned at once. Adding first and testing afterwards keeps two
  // requests from both taking the last slot.
  if (reset_mails_in_flight.fetch_add(1) >= kMaxResetMailsInFlight) {
    reset_mails_in_flight.fetch_sub(1);
    FERRIX_LOG("Error sending password reset email: too many reset emails on their way");
    return;
  }
  try {
    // The thread outlives the request, so it owns the address and the token itself and shares
    // ownership of the service.
    std::thread([service = std::move(service), to = std::move(to), token = std::move(token)] {
      // No request's crash recovery reaches this thread.
      try {
        SendResetMail(*service, to, token);
      } catch (const std::exception& e) {
        // An exception that left the thread's function would end the whole process. Catching it
        // here also lets the slot below be released.
        FERRIX_LOG("Error sending password reset email: {}", e.what());
      }
      reset_mails_in_flight.fetch_sub(1);
    }).detach();
  } catch (const std::exception& e) {
    // Reached when the thread could not be started. Its body will not run then, so the slot has to
    // be returned here.
    reset_mails_in_flight.fetch_sub(1);
    FERRIX_LOG("Error sending password reset email: {}", e.what());
  }
}

}  // namespace

// The length counts random bytes, not characters: 32 bytes need at least 43 characters in Base64.
// The URL alphabet lets the token stand in a link's query.
base::Result<std::string> generateResetToken(std::size_t length) {
  auto bytes = auth::RandomBytes(length);
  if (!bytes) return base::Err(bytes.error());
  return auth::Base64Encode(*bytes, auth::Base64Encoding::kUrl);
}

std::string RedactToken(std::string_view text, std::string_view token) {
  std::string out(text);
  // An empty token would be found at every position, and the loop would go on inserting marks
  // without end.
  if (token.empty()) return out;
  constexpr std::string_view kMark = "[redacted]";
  // The search resumes behind the inserted mark, so a token that happens to occur within the
  // mark's own text, such as "red", is not replaced again and again.
  for (size_t at = out.find(token); at != std::string::npos;
       at = out.find(token, at + kMark.size())) {
    out.replace(at, token.size(), kMark);
  }
  return out;
}

// The first 12 characters of the digest let log lines about the same link be matched with one
// another, without the log holding the token that would open the reset.
std::string TokenLogRef(std::string_view token) {
  return "sha256:" + db::ResetTokenDigest(token).substr(0, 12);
}

// A momentary value; threads may start or finish right after it is read.
int ResetMailsInFlight() { return reset_mails_in_flight.load(); }

void Handlers::HandleChangePassword(http::Context& c) {
  // Decides how a missing or invalid login is answered: htmx gets an alert to place in the page, a
  // plain form post is redirected to the login page.
  const bool htmx = c.Header("HX-Request") == "true";
  const std::string token = c.Cookie(auth::kTokenCookie).value_or("");
  if (token.empty()) {
    if (htmx) {
      Alert(c, 401, AlertKind::kError, "Authentication required");
    } else {
      c.Redirect(302, "/login");
    }
    return;
  }
  auto claims = auth::ValidateToken(token, JWTSecret);
  if (!claims) {
    if (htmx) {
      Alert(c, 401, AlertKind::kError, "Invalid authentication");
    } else {
      // The cookie is cleared before the redirect, so the browser does not bring the same unusable
      // token to the login page.
      ClearTokenCookie(c);
      c.Redirect(302, "/login");
    }
    return;
  }
  // The account comes from the validated token and not from the form, so a request can change the
  // password of its own account only.
  const uint64_t user_id = claims->UserID;
  const std::string current_password = c.PostForm("current_password").value_or("");
  const std::string new_password = c.PostForm("new_password").value_or("");
  const std::string confirm_password = c.PostForm("confirm_password").value_or("");

  // The cheap comparison comes first, before the store is read or any hashing is done.
  if (new_password != confirm_password) {
    return Alert(c, 200, AlertKind::kError, "New password and confirmation do not match");
  }
  auto user = DB->GetUserByID(user_id);
  if (!user) return Alert(c, 200, AlertKind::kError, "User not found");
  // There are two layers of result here: an error means the check could not be carried out, while
  // a false value means it ran and the password was wrong. Testing just the outer one would accept
  // a wrong password.
  auto current = auth::VerifyPassword(user->PasswordHash, current_password);
  if (!current) return AnswerHashingBusy(c, false);
  if (!*current) return Alert(c, 200, AlertKind::kError, "Current password is incorrect");
  const auth::PasswordPolicy policy = auth::DefaultPasswordPolicy();
  if (auto valid = auth::ValidatePassword(new_password, policy); !valid) {
    return Alert(c, 200, AlertKind::kError, valid.error().message);
  }
  // The current hash is passed beside the store. An overloaded hasher is told apart from a refused
  // password, since the visitor can repeat the same input in the first case but must choose
  // another in the second.
  if (auto fresh =
          auth::CheckPasswordHistory(user_id, new_password, user->PasswordHash, *DB, policy);
      !fresh) {
    if (auth::IsHashingBusy(fresh.error())) return AnswerHashingBusy(c, false);
    return Alert(c, 200, AlertKind::kError, fresh.error().message);
  }
  auto hash = auth::HashPassword(new_password);
  if (!hash && auth::IsHashingBusy(hash.error())) return AnswerHashingBusy(c, false);
  if (!hash) return Alert(c, 200, AlertKind::kError, "Error processing password");
  // The history is written before the account is saved, so a failure here leaves the old password
  // in force. The mailed reset does this the other way round.
  if (auto recorded = auth::UpdatePasswordHistory(user_id, *hash, *DB, policy); !recorded) {
    return Alert(c, 200, AlertKind::kError, "Error updating password history");
  }
  user->PasswordHash = *hash;
  user->LastPasswordChange = base::Time::Now();
  user->MustChangePassword = false;
  if (auto saved = DB->SaveUser(*user); !saved) {
    return Alert(c, 200, AlertKind::kError, "Error updating password");
  }
  // Every earlier token ends; this browser gets a new one and stays signed in.
  auto version = DB->BumpTokenVersion(user_id);
  // The new password is already saved at this point, so a failure is reported as a partial success
  // and the visitor knows to use the new one.
  if (!version) {
    FERRIX_LOG("password change: could not end the account's tokens: {}", version.error());
    return Alert(c, 200, AlertKind::kError,
                 "Password updated, but other sessions could not be signed out");
  }
  // The token must be made after the bump and carry the version it returned; one made with the
  // earlier version would end together with the others.
  if (auto fresh =
          auth::GenerateLoginToken(user_id, user->Email, user->IsAdmin, *version, JWTSecret)) {
    SetTokenCookie(c, std::move(*fresh));
  }
  audit::RecordFor(*DB, c, user_id, user->Email, "password.change",
                   {"user", std::to_string(user_id)});
  Alert(c, 200, AlertKind::kSuccess, "Password updated successfully!");
}

void Handlers::HandleForgotPasswordPage(http::Context& c) {
  RenderForgotPassword(c, MailConfigured(Email), "", "");
}

void Handlers::HandleForgotPassword(http::Context& c) {
  const std::string email = c.PostForm("email").value_or("");
  if (email.empty()) return RenderForgotPassword(c, MailConfigured(Email), "Email is required", "");
  // Over a limit, nothing is sent and the page says what it always says.
  const base::Time now = base::Time::Now();
  // The client's limit is asked first, and a refusal there skips the second test, so a client
  // already over its limit does not use up the allowance of the address it names.
  if (!ResetLimits->per_client.Allow(ClientAddress(c), now) ||
      !ResetLimits->per_email.Allow(email, now)) {
    FERRIX_LOG("Password reset request over the hourly limit from {}", ClientAddress(c));
    return RenderForgotPassword(c, MailConfigured(Email), "", std::string(kForgotSuccess));
  }

  auto user = DB->GetUserByEmail(email);
  if (!user) {
    // The two cases differ in the log alone; the visitor gets the same page for both.
    if (user.error().Is(base::ErrorCode::kNotFound)) {
      FERRIX_LOG("Password reset requested for non-existent email: {}", email);
    } else {
      FERRIX_LOG("Error looking up user for password reset: {}", user.error());
    }
    return RenderForgotPassword(c, MailConfigured(Email), "", std::string(kForgotSuccess));
  }
  auto token = generateResetToken(32);
  if (!token) {
    FERRIX_LOG("Error generating reset token: {}", token.error());
    return RenderForgotPassword(c, MailConfigured(Email), std::string(kTryAgainLater), "");
  }
  // Only the newest link works.
  if (auto old = DB->InvalidatePasswordResetTokens(user->ID); !old) {
    FERRIX_LOG("Error invalidating older reset tokens: {}", old.error());
    return RenderForgotPassword(c, MailConfigured(Email), std::string(kTryAgainLater), "");
  }
  // The lifetime is converted because AddNanos takes a plain count of nanoseconds.
  const base::Time expires = base::Time::Now().AddNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(kResetTokenLifetime).count());
  // Stored after the older tokens were ended, or the new one would be ended with them, and before
  // the mail leaves, so the link is already known when it arrives. The token is moved from only
  // after this.
  if (auto stored = DB->CreatePasswordResetToken(user->ID, *token, expires); !stored) {
    FERRIX_LOG("Error saving reset token: {}", stored.error());
    return RenderForgotPassword(c, MailConfigured(Email), std::string(kTryAgainLater), "");
  }
  SendResetMailLater(Email, user->Email, std::move(*token));
  RenderForgotPassword(c, MailConfigured(Email), "", std::string(kForgotSuccess));
}

// Opening the link looks the token up without using it up, so the page can be reloaded. The
// decision that counts is made again when the form is posted.
void Handlers::HandleResetPasswordPage(http::Context& c) {
  const std::string token = c.Query("token").value_or("");
  if (token.empty()) return c.Redirect(302, "/forgot-password");
  if (auto reset = DB->GetPasswordResetToken(token); !reset) {
    FERRIX_LOG("Invalid reset token: {}, error: {}", TokenLogRef(token), reset.error());
    return c.Redirect(302, "/forgot-password");
  }
  RenderResetPassword(c, token, "");
}

void Handlers::HandleResetPassword(http::Context& c) {
  const std::string token = c.PostForm("token").value_or("");
  if (token.empty()) return c.Redirect(302, "/forgot-password");
  const std::string password = c.PostForm("password").value_or("");
  const std::string confirm = c.PostForm("confirm-password").value_or("");
  // The form's own mistakes are answered before the token is looked up, and the token goes back
  // into the form for another try.
  if (password.empty() || confirm.empty()) {
    return RenderResetPassword(c, token, "Both password fields are required.");
  }
  if (password != confirm) return RenderResetPassword(c, token, "Passwords do not match.");

  // Looked up afresh, since the link may have run out or been replaced while the form was open.
  auto reset = DB->GetPasswordResetToken(token);
  if (!reset) {
    FERRIX_LOG("Invalid reset token: {}, error: {}", TokenLogRef(token), reset.error());
    return c.Redirect(302, "/forgot-password");
  }
  // The account is taken from the stored token, not from anything the form says.
  auto user = DB->GetUserByID(reset->UserID);
  if (!user) {
    FERRIX_LOG("User not found for token: {}, user ID: {}, error: {}", TokenLogRef(token),
               reset->UserID, user.error());
    return c.Redirect(302, "/forgot-password");
  }
  // The rules of a password change, once the link is known to be good.
  const auth::PasswordPolicy policy = auth::DefaultPasswordPolicy();
  if (auto valid = auth::ValidatePassword(password, policy); !valid) {
    return RenderResetPassword(c, token, valid.error().message);
  }
  // Nothing has been written up to here, so a password refused by the policy or the history leaves
  // the link usable for another try.
  if (auto fresh = auth::CheckPasswordHistory(user->ID, password, user->PasswordHash, *DB, policy);
      !fresh) {
    if (auth::IsHashingBusy(fresh.error())) return AnswerHashingBusy(c, false);
    return RenderResetPassword(c, token, fresh.error().message);
  }
  auto hash = auth::HashPassword(password);
  if (!hash) {
    if (auth::IsHashingBusy(hash.error())) return AnswerHashingBusy(c, false);
    FERRIX_LOG("Error hashing password: {}", hash.error());
    return RenderResetPassword(c, token, std::string(kTryAgainLater));
  }
  // Every link of the account ends with this reset, the one used included.
  if (auto ended = DB->InvalidatePasswordResetTokens(user->ID); !ended) {
    // Stopping here leaves the old password in place. Since the links are ended before the account
    // is saved, a changed password cannot leave a working link behind.
    FERRIX_LOG("Error invalidating reset tokens: {}", ended.error());
    return RenderResetPassword(c, token, std::string(kTryAgainLater));
  }
  user->PasswordHash = *hash;
  user->LastPasswordChange = base::Time::Now();
  user->MustChangePassword = false;
  if (auto saved = DB->SaveUser(*user); !saved) {
    FERRIX_LOG("Error updating user password: {}", saved.error());
    return RenderResetPassword(c, token, std::string(kTryAgainLater));
  }
  // Whoever held a token of the account before the reset loses it.
  if (auto bumped = DB->BumpTokenVersion(user->ID); !bumped) {
    FERRIX_LOG("password reset: could not end the account's tokens: {}", bumped.error());
    return RenderResetPassword(c, token, std::string(kTryAgainLater));
  }
  if (auto recorded = auth::UpdatePasswordHistory(user->ID, *hash, *DB, policy); !recorded) {
    // Logged without stopping: the password is already changed and the old tokens are ended, so an
    // error page would misreport the outcome.
    FERRIX_LOG("Error recording password history: {}", recorded.error());
  }
  audit::RecordFor(*DB, c, user->ID, user->Email, "password.reset",
                   {"user", std::to_string(user->ID)}, {{"via", "mail"}});
  // No login cookie is set, so the visitor signs in with the new password. The redirect also keeps
  // a page reload from posting the form a second time.
  c.Redirect(302, std::string(kResetDone));
}

}  // namespace ferrix::web::handlers
