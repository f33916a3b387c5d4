#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ferrix::email {

// What the service reads of the configuration: the base URL of links and the
// fields of the e-mail section, under the configuration's own names.
struct Settings {
  std::string BaseURL;
  bool Enabled = false;
  std::string Host;
  int Port = 587;
  std::string Username;
  std::string Password;
  std::string FromEmail;
  std::string FromName;
  std::string ReplyTo;
  bool EnableTLS = true;
  bool RequireAuth = true;
};

// Values filled into the password-reset e-mail.
struct ResetEmailData {
  std::string Username;   // shown in the greeting when not empty
  std::string ResetLink;  // the button's target and the copyable link
  std::string AppName;
  int Year = 0;
  double ExpiresHours = 0.25;  // kept with the data; the body states 15 minutes
};

inline constexpr std::string_view kAppName = "Ferrix";
inline constexpr std::string_view kResetSubject = "Password Reset Request - Ferrix";

// "Name <address>" when name is not empty, else the address alone. A name
// with non-ASCII characters is written as RFC 2047 encoded words.
std::string FormatSender(std::string_view from_name, std::string_view from_email);

inline constexpr std::string_view kHtmlContentType = "text/html; charset=UTF-8";

// The whole message: From, To, Subject, Reply-To (when set), MIME-Version and
// Content-Type headers, a blank line, then the body unchanged. A header value
// holding CR, LF or NUL is refused, so no caller can add headers.
base::Result<std::string> BuildMessage(const Settings& settings, std::string_view to_email,
                                       std::string_view subject, std::string_view html_content,
                                       std::string_view content_type = kHtmlContentType);

// Sends the password-reset e-mail. Holds the settings it was made with; read
// only, so one Service serves concurrent calls, each on its own connection.
class Service {
 public:
  explicit Service(Settings config) : Config(std::move(config)) {}

  // Nothing is sent when e-mail is disabled: the error then carries the link.
  base::Status SendPasswordResetEmail(std::string_view to_email, std::string_view username,
                                      std::string_view reset_token) const;

  // The HTML body; every inserted value is escaped for where it goes.
  base::Result<std::string> generatePasswordResetEmailHTML(const ResetEmailData& data) const;

  // Builds the message and delivers it to the configured SMTP server. The
  // body is HTML unless another content type is given (a multipart body).
  base::Status sendEmail(std::string_view to_email, std::string_view subject,
                         std::string_view html_content,
                         std::string_view content_type = kHtmlContentType) const;

  Settings Config;  // set at start-up, read only afterwards
};

inline Service NewService(Settings config) { return Service(std::move(config)); }

}  // namespace ferrix::email
