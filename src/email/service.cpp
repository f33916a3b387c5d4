/*
 * Builds mail messages and the password reset page, and hands them to an SMTP client.
 * SendPasswordResetEmail makes the link, has the page rendered and passes it to sendEmail, which
 * assembles headers and body before it opens a connection, so bad input never reaches the server.
 * Values are encoded for the place where they land: header, address attribute or page text. Apart
 * from the settings held in Config the service keeps no state, and each mail uses a connection of
 * its own.
 */
#include "email/service.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/time.h"
#include "email/smtp.h"

namespace ferrix::email {
namespace {

using base::Err;
using base::Result;
using base::Status;

// The loop variable is unsigned on purpose: where char is signed, bytes from 0x80 up would be
// negative and pass as ASCII.
bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// RFC 2047 "B" encoded words, each at most 75 characters: 45 bytes of text
// give 60 base64 characters plus the 12 of "=?UTF-8?B?" and "?=". Words never
// split a UTF-8 sequence and are folded onto continuation lines.
std::string EncodeWords(std::string_view text) {
  constexpr size_t kChunk = 45;
  std::string out;
  while (!text.empty()) {
    // Takes up to 45 bytes, then the next line steps back while the byte after the cut is a
    // continuation byte. For thirty ß, 60 bytes, byte 45 is the second half of a character, so the
    // words hold 44 and 16 bytes. A rest that fits whole is not cut.
    size_t n = std::min(kChunk, text.size());
    while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    // Stepping back to 0 means the chunk held continuation bytes only. Taking a full chunk keeps n
    // above 0, without which the loop would never end.
    if (n == 0) n = std::min(kChunk, text.size());  // not UTF-8 at all; cut anyway
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?";
    out += base::Base64Encode(text.substr(0, n), base::Base64Encoding::kStd);
    out += "?=";
    text.remove_prefix(n);
  }
  return out;
}

bool HasLineBreak(std::string_view s) {
  // The length of 3 is needed to include the NUL in the set; built from the literal alone, the
  // view would stop before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

// Whether a URL is safe as a link target: relative, or with an http, https
// or mailto scheme. Anything else (javascript:, data:, ...) could run code.
bool SafeUrlScheme(std::string_view url) {
  size_t colon = url.find(':');
  // A colon after the first slash, question mark or hash belongs to the path or query, as in
  // /a?x=b:c, so such a URL is relative. When none of the three occurs, npos is not below colon
  // and the scheme is checked.
  if (colon == url.npos || url.find_first_of("/?#") < colon) return true;
  // Schemes ignore case, so JavaScript: must be judged like javascript:.
  const std::string scheme = base::ToLower(url.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// A URL for an href value: bytes that may not appear in a URL are
// percent-encoded (an existing %XX is kept), then the result is escaped for
// the quoted attribute.
std::string UrlAttr(std::string_view url) {
  // The percent sign is in the list so that existing escapes are not encoded twice. & and ' are
  // there as well, since URLs may hold them; EscapeHtml takes care of them at the end.
  static constexpr std::string_view kAllowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
      "-._~:/?#[]@!$&'()*+,;=%";
  std::string out;
  for (unsigned char c : url) {
    if (kAllowed.find(static_cast<char>(c)) != kAllowed.npos) {
      out += static_cast<char>(c);
    } else {
      // Works byte by byte, so ö becomes %C3%B6.
      out += fmt::format("%{:02X}", c);
    }
  }
  return base::EscapeHtml(out);
}

// The first character (a whole UTF-8 sequence) of text.
std::string_view FirstChar(std::string_view text) {
  // Returning here keeps an empty text empty, and the badge on the page then stays blank.
  if (text.empty()) return text;
  size_t n = 1;
  while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
  return text.substr(0, n);
}

// Stops inside the open badge element. Whoever uses it must add the badge character and the
// closing div next, as generatePasswordResetEmailHTML does.
constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Reset Your Password</title>
<style>
body { margin: 0; padding: 0; background-color: #f3f4f6; font-family: -apple-system, 'Segoe UI', Helvetica, Arial, sans-serif; color: #1f2937; line-height: 1.6; }
.wrapper { padding: 32px 16px; }
.container { max-width: 600px; margin: 0 auto; background-color: #ffffff; border-radius: 12px; overflow: hidden; box-shadow: 0 4px 12px rgba(0, 0, 0, 0.08); }
.header { padding: 32px 32px 16px; text-align: center; border-top: 4px solid #2563eb; }
.badge { display: inline-block; width: 56px; height: 56px; line-height: 56px; border-radius: 50%; background-color: #2563eb; color: #ffffff; font-size: 26px; font-weight: 700; text-align: center; }
h1 { margin: 16px 0 0; font-size: 24px; color: #111827; }
.content { padding: 8px 32px 32px; font-size: 16px; }
.button-row { text-align: center; margin: 32px 0; }
.button { display: inline-block; padding: 12px 32px; background-color: #2563eb; color: #ffffff !important; text-decoration: none; border-radius: 8px; font-weight: 600; }
.link-box { background-color: #f3f4f6; color: #374151; border-radius: 6px; padding: 12px; font-family: 'SFMono-Regular', Menlo, Consolas, monospace; font-size: 13px; word-break: break-all; overflow-wrap: anywhere; }
.expiry { color: #2563eb; font-weight: 600; }
hr { border: none; border-top: 1px solid #e5e7eb; margin: 32px 0 16px; }
.note { color: #6b7280; font-size: 14px; }
.footer { padding: 16px 32px 24px; text-align: center; color: #9ca3af; font-size: 12px; background-color: #f9fafb; }
</style>
</head>
<body>
<div class="wrapper">
<div class="container">
<div class="header">
<div class="badge">)";

}  // namespace

std::string FormatSender(std::string_view from_name, std::string_view from_email) {
  if (from_name.empty()) return std::string(from_email);
  std::string name = IsAscii(from_name) ? std::string(from_name) : EncodeWords(from_name);
  return fmt::format("{} <{}>", name, from_email);
}

Result<std::string> BuildMessage(const Settings& settings, std::string_view to_email,
                                 std::string_view subject, std::string_view html_content,
                                 std::string_view content_type) {
  struct Header {
    std::string_view name;
    std::string value;
  };
  // The order here is the order in the message. Values are owned copies, because FormatSender
  // returns a new string.
  std::vector<Header> headers = {
      {"From", FormatSender(settings.FromName, settings.FromEmail)},
      {"To", std::string(to_email)},
      {"Subject", std::string(subject)},
  };
  // An empty Reply-To would be a header without an address, so it is left out.
  if (!settings.ReplyTo.empty()) headers.push_back({"Reply-To", settings.ReplyTo});
  headers.push_back({"MIME-Version", "1.0"});
  headers.push_back({"Content-Type", std::string(content_type)});

  // Checked on the raw parts: the folding inside an encoded From name is ours.
  for (auto [name, value] :
       {std::pair<std::string_view, std::string_view>{"From", settings.FromName},
        {"From", settings.FromEmail},
        {"To", to_email},
        {"Subject", subject},
        {"Reply-To", settings.ReplyTo},
        {"Content-Type", content_type}}) {
    // The first bad value ends the build, so no partly checked message gets out. NUL counts as a
    // line break here, and an empty ReplyTo simply passes.
    if (HasLineBreak(value)) return Err("invalid {} header: value contains a line break", name);
  }

  std::string message;
  for (const auto& h : headers) message += fmt::format("{}: {}\r\n", h.name, h.value);
  // The empty line ends the headers; everything after it is body and is added unchanged.
  message += "\r\n";
  message += html_content;
  return message;
}

Result<std::string> Service::generatePasswordResetEmailHTML(const ResetEmailData& data) const {
  // Escaping cannot change what a scheme does when the link is clicked, so the scheme is checked
  // before any of the page is built. A base URL with another scheme therefore fails here too.
  if (!SafeUrlScheme(data.ResetLink)) {
    return Err("template: passwordResetEmail: reset link has an unsafe URL scheme");
  }
  std::string html(kHead);
  // Cut first and escape second: the other way round, a name starting with & would be cut inside
  // its reference.
  html += base::EscapeHtml(FirstChar(data.AppName));
  html += "</div>\n<h1>Reset Your Password</h1>\n</div>\n<div class=\"content\">\n<p>Hello";
  if (!data.Username.empty()) {
    html += ' ';
    html += base::EscapeHtml(data.Username);
  }
  html += ",</p>\n<p>We received a request to reset the password for your ";
  html += base::EscapeHtml(data.AppName);
  html +=
      " account. Click the button below to choose a new password.</p>\n"
      "<div class=\"button-row\"><a class=\"button\" href=\"";
  // In the attribute the link is percent-encoded and then escaped, so a quote in it cannot end the
  // href. The visible copy further down is only escaped and reads as it was given.
  html += UrlAttr(data.ResetLink);
  html +=
      "\">Reset Password</a></div>\n"
      "<p>If the button doesn't work, you can copy and paste the following link into your "
      "browser:</p>\n<div class=\"link-box\">";
  html += base::EscapeHtml(data.ResetLink);
  html +=
      "</div>\n<p class=\"expiry\">This link will expire in 15 minutes.</p>\n<hr>\n"
      "<p class=\"note\">If you didn't request a password reset, you can ignore this email. "
      "Your password will remain unchanged.</p>\n</div>\n<div class=\"footer\">&copy; ";
  html += fmt::format("{}", data.Year);
  html += ' ';
  html += base::EscapeHtml(data.AppName);
  html += ". All rights reserved.</div>\n</div>\n</div>\n</body>\n</html>\n";
  return html;
}

Status Service::SendPasswordResetEmail(std::string_view to_email, std::string_view username,
                                       std::string_view reset_token) const {
  // Disabled mail is reported as an error and not as success, so the caller can tell that nothing
  // was sent. No page is built and no connection is opened.
  if (!Config.Enabled) {
    return Err("email service is disabled, reset link would be: {}/reset-password?token={}",
               Config.BaseURL, reset_token);
  }
  ResetEmailData data{
      .Username = std::string(username),
      .ResetLink = fmt::format("{}/reset-password?token={}", Config.BaseURL, reset_token),
      .AppName = std::string(kAppName),
      .Year = static_cast<int>(base::ToCivil(base::Time::Now()).year),
      .ExpiresHours = 0.25,
  };
  auto html = generatePasswordResetEmailHTML(data);
  // A page that cannot be rendered ends the call before sendEmail, with the template's error
  // passed on unchanged.
  if (!html) return std::unexpected(html.error());
  return sendEmail(to_email, kResetSubject, *html);
}

Status Service::sendEmail(std::string_view to_email, std::string_view subject,
                          std::string_view html_content, std::string_view content_type) const {
  // Comes before both ways of sending, so a refused header costs no connection and gives the same
  // error with or without a login.
  auto message = BuildMessage(Config, to_email, subject, html_content, content_type);
  if (!message) return std::unexpected(message.error());

  if (Config.RequireAuth) {
    // One operation; its errors come back as the client words them.
    auto client = SmtpClient::Dial(Config.Host, Config.Port);
    if (!client) return std::unexpected(client.error());
    // The greeting must come first, because the questions about extensions below are answered from
    // the server's reply to it.
    if (auto s = client->Hello(); !s) return s;
    if (client->HasExtension("STARTTLS")) {
      if (auto s = client->StartTls(); !s) return s;
    }
    // Authentication was asked for: a server that cannot do it (only HELO,
    // or no AUTH in its EHLO reply) gets no message rather than one sent
    // without it.
    if (!client->Extended()) return Err("server does not support AUTH: it answered HELO only");
    if (!client->HasExtension("AUTH")) return Err("server does not support AUTH");
    // The login comes before the first mail command, and a failure ends the call before sender,
    // recipient or text are sent.
    if (auto s = client->AuthPlain(Config.Username, Config.Password); !s) return s;
    if (auto s = client->Mail(Config.FromEmail); !s) return s;
    if (auto s = client->Rcpt(to_email); !s) return s;
    // The three calls belong together: Data asks the server to take the text, WriteData sends it
    // and CloseData marks its end. Each status is checked, so a refusal stops the sequence.
    if (auto s = client->Data(); !s) return s;
    if (auto s = client->WriteData(*message); !s) return s;
    if (auto s = client->CloseData(); !s) return s;
    // The status of Quit becomes the result, so an error at this point is reported although
    // CloseData had already succeeded.
    return client->Quit();
  }

  auto client = SmtpClient::Dial(Config.Host, Config.Port);
  // On this path each failure is wrapped with the name of its step, while the login path above
  // returns the client's own words.
  if (!client) return base::Wrap("failed to connect to SMTP server", client.error());
  // Here the setting alone decides on TLS. If it was asked for and cannot be started, the call
  // ends, and nothing about the mail goes out over the plain connection.
  if (Config.EnableTLS) {
    if (auto s = client->StartTls(); !s) return base::Wrap("failed to start TLS", s.error());
  }
  if (auto s = client->Mail(Config.FromEmail); !s) {
    return base::Wrap("failed to set sender", s.error());
  }
  if (auto s = client->Rcpt(to_email); !s) return base::Wrap("failed to set recipient", s.error());
  if (auto s = client->Data(); !s) return base::Wrap("failed to get data writer", s.error());
  if (auto s = client->WriteData(*message); !s) {
    return base::Wrap("failed to write email data", s.error());
  }
  if (auto s = client->CloseData(); !s) return base::Wrap("failed to close data writer", s.error());
  return client->Quit();
}

}  // namespace ferrix::email
