#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrix::email {

// How long one connect, read or write may wait for the server.
inline constexpr std::chrono::milliseconds kSmtpTimeout{30'000};

// Whether host names the loopback interface by its text alone: "localhost"
// (any letter case), an IPv4 literal in 127.0.0.0/8 in dotted-quad form, or
// the IPv6 literal ::1. No lookup is made; a name that merely resolves to a
// loopback address (e.g. "127.1", "::ffff:127.0.0.1" or an /etc/hosts alias)
// is not a loopback name.
bool IsLoopbackName(std::string_view host);

// The message as it travels inside DATA: every line end (CRLF, bare LF or
// bare CR) becomes CRLF, a dot that starts a line is doubled, and the text
// ends with CRLF. The terminating "." line is not part of it.
std::string EncodeData(std::string_view message);

// A small blocking SMTP client over POSIX sockets and OpenSSL. Each call sends
// one command and checks the reply code; a failure comes back as an error
// value holding the server's reply ("550 5.7.1 ...") or the I/O fault.
// Commands that need the greeting (EHLO, falling back to HELO) send it first.
class SmtpClient {
 public:
  // Connects to host:port and reads the server's 220 greeting.
  static base::Result<SmtpClient> Dial(std::string host, int port,
                                       std::chrono::milliseconds timeout = kSmtpTimeout);

  SmtpClient(SmtpClient&&) noexcept;
  SmtpClient& operator=(SmtpClient&&) noexcept;
  ~SmtpClient();

  // EHLO, and HELO when the server refuses EHLO. Runs once per session; the
  // outcome (also a failure) is kept for later calls.
  base::Status Hello();
  // Whether the server answered EHLO (and so listed its extensions).
  bool Extended() const;
  // Whether the EHLO reply named the extension (case-insensitive keyword).
  bool HasExtension(std::string_view keyword) const;
  bool IsTls() const;

  // STARTTLS, then a TLS handshake that verifies the server's certificate
  // chain against the default trust store (SSL_CERT_FILE / SSL_CERT_DIR) and
  // its name against the host given to Dial; then EHLO again.
  base::Status StartTls();
  // AUTH PLAIN with an empty authorization identity. Refuses before sending
  // anything when the connection is not encrypted, unless the host is a
  // loopback name and the connected peer is a loopback address.
  base::Status AuthPlain(std::string_view username, std::string_view password);
  base::Status Mail(std::string_view from);
  base::Status Rcpt(std::string_view to);
  // DATA, expecting 354.
  base::Status Data();
  // Writes the message through EncodeData.
  base::Status WriteData(std::string_view message);
  // The final "." line, expecting 250.
  base::Status CloseData();
  base::Status Quit();
  // Drops the connection (also done by the destructor).
  void Close();

 private:
  struct Impl;
  explicit SmtpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferrix::email
