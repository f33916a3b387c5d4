/*
 * Speaks SMTP over one blocking TCP socket, in clear text at first and through OpenSSL once
 * STARTTLS has succeeded. Dial connects, reads the greeting and hands the socket to an Impl, which
 * also holds the TLS objects, the receive buffer and the extension list. Commands leave through
 * SendAll; replies come back through Fill, ReadLine and ReadReply, and Expect turns an unwanted
 * code into an error. A delivery calls Dial, then StartTls and AuthPlain if wanted, then Mail,
 * Rcpt, Data, WriteData, CloseData and Quit in that order.
 */
#include "email/smtp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/encoding.h"
#include "base/strings.h"

namespace ferrix::email {
namespace {

using base::Err;
using base::Error;
using base::Result;
using base::Status;

// RFC 5321 allows 512 octets per reply line; a little slack for chatty servers,
// but a hostile one cannot make us buffer without end.
constexpr size_t kMaxReplyLine = 2048;
constexpr size_t kMaxReplyLines = 100;

// Maps a to z by hand, so the result does not depend on the locale as toupper would.
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool HasLineBreak(std::string_view s) {
  // The explicit length of 3 keeps the NUL in the search set. A CR or LF inside an address would
  // end the command line early and start another command.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

std::string ErrnoText(int err) {
  // A blocking socket with SO_RCVTIMEO or SO_SNDTIMEO reports an expired wait as EAGAIN, whose
  // usual text does not mention time.
  if (err == EAGAIN || err == EWOULDBLOCK) return "timed out";
  return std::error_code(err, std::generic_category()).message();
}

// A reply line made safe for an error text.
std::string Printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 120)) {
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return out;
}

// inet_pton wants all four decimal parts, so "127.1" counts as a name here and Handshake checks it
// against DNS names.
bool IsIpLiteral(const std::string& host) {
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

std::string HostPort(const std::string& host, int port) {
  // An IPv6 literal needs brackets to keep its colons apart from the port: ::1 and 25 give
  // "[::1]:25".
  if (host.find(':') != host.npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool PeerIsLoopback(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // A peer that cannot be determined counts as not loopback, so AuthPlain refuses.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    return (ntohl(sin->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr) && sin6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

std::string OpenSslErrors() {
  std::string out;
  // ERR_get_error removes what it returns, so the loop also empties the thread's error queue.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

void Cleanse(std::string& s) {
  // clear() alone leaves the bytes in memory, and a plain memset before it could be optimised
  // away.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// TLS goes through a socket BIO of our own so that writes use MSG_NOSIGNAL:
// a server that hangs up must give an error, not kill the process with SIGPIPE.
struct BioState {
  int fd = -1;
  int err = 0;  // errno of the last failed send or recv
};

// A short count is passed on as it is, and OpenSSL comes back for the rest. An interrupted send is
// repeated; another failure keeps errno and returns -1 without a retry flag, which SSL_get_error
// reports as SSL_ERROR_SYSCALL.
int BioWrite(BIO* bio, const char* data, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = send(st->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    st->err = errno;
    return -1;
  }
}

// A result of 0 means that the peer closed the connection. A receive timeout is a hard failure,
// since no retry flag is set.
int BioRead(BIO* bio, char* out, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = recv(st->fd, out, static_cast<size_t>(len), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    st->err = errno;
    return -1;
  }
}

// OpenSSL flushes during the handshake and takes 0 as failure. Nothing is buffered here, so a
// flush has succeeded at once.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

// Nothing to release: the BioState is a member of Impl, and Impl::Close closes the socket.
int BioDestroy(BIO*) { return 1; }

BIO_METHOD* SocketBioMethod() {
  // Built once on first use and shared by all connections, because the state of each connection
  // travels in the BIO's data pointer.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "smtp socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_ctrl(m, BioCtrl);
      BIO_meth_set_create(m, BioCreate);
      BIO_meth_set_destroy(m, BioDestroy);
    }
    return m;
  }();
  return method;
}

struct Reply {
  int code = 0;
  std::vector<std::string> lines;

  // Joins code and lines with spaces for an error text: 550 with the line "5.7.1 no" gives "550
  // 5.7.1 no".
  std::string Text() const {
    std::string out = fmt::format("{:03d}", code);
    for (const auto& l : lines) {
      if (l.empty()) continue;
      out += ' ';
      out += Printable(l);
    }
    return out;
  }
};

// An I/O or parse error passes through unchanged. An alt of 0 means no second code; it cannot
// clash, since ReadReply yields codes from 200 to 599.
Status Expect(const Result<Reply>& reply, int code, int alt = 0) {
  if (!reply) return std::unexpected(reply.error());
  if (reply->code == code || (alt != 0 && reply->code == alt)) return {};
  return std::unexpected(Error{reply->Text()});
}

// Connects a socket to one address within the timeout, leaving it blocking
// with send and receive timeouts.
int ConnectOne(const addrinfo* ai, std::chrono::milliseconds timeout, std::string& error) {
  // Non-blocking at first, because a blocking connect would wait for as long as the kernel allows
  // instead of the given timeout.
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    error = ErrnoText(errno);
    return -1;
  }
  int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS) {
    // The text is made before close, which may change errno.
    error = ErrnoText(errno);
    close(fd);
    return -1;
  }
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    // A return from poll says that the attempt has ended, not how; SO_ERROR holds the outcome.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (n == 0) {
      so_error = ETIMEDOUT;
    } else if (n < 0) {
      so_error = errno;
    } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
      so_error = errno;
    }
    if (so_error != 0) {
      error = ErrnoText(so_error);
      close(fd);
      return -1;
    }
  }
  // Blocking again, so that the send and receive timeouts set below bound each later call. A
  // timeout of 1500 ms becomes 1 s and 500000 us.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace

bool IsLoopbackName(std::string_view host) {
  // inet_pton stops at a NUL, so text after an embedded one would go unchecked.
  if (host.find('\0') != host.npos) return false;
  if (base::EqualsIgnoreCase(host, "localhost")) return true;
  std::string h(host);
  in_addr v4;
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string EncodeData(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 2);
  // Starts true, so a dot at the very beginning is doubled and an empty message stays empty. For
  // example "a\n.b" becomes "a\r\n..b\r\n".
  bool line_start = true;
  for (size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (c == '\r' || c == '\n') {
      // Skips the LF of a CRLF pair, which would otherwise count as a second line end.
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += "\r\n";
      line_start = true;
      continue;
    }
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = false;
  }
  if (!line_start) out += "\r\n";
  return out;
}

// Owns one connection. It stays at one heap address while SmtpClient is moved, which matters
// because the BIO keeps a pointer to the bio member.
struct SmtpClient::Impl {
  std::string host;
  int port = 0;
  int fd = -1;
  BioState bio;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string in;  // received bytes not yet consumed

  // True once a greeting was tried in this session, even a failed one; hello_error then holds the
  // failure.
  bool hello_done = false;
  std::optional<Error> hello_error;
  bool extended = false;
  std::map<std::string, std::string> ext;  // EHLO keyword (upper case) -> parameters

  ~Impl() { Close(); }

  void Close() {
    // SSL_free also releases the BIO that uses fd, so TLS goes before the socket. Resetting each
    // handle makes a second Close do nothing.
    if (ssl != nullptr) {
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (ctx != nullptr) {
      SSL_CTX_free(ctx);
      ctx = nullptr;
    }
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  }

  std::string TlsIoError(int rc) {
    // SSL_get_error looks at the error queue, so it has to run before OpenSslErrors empties it.
    int e = SSL_get_error(ssl, rc);
    std::string queued = OpenSslErrors();
    if (e == SSL_ERROR_ZERO_RETURN) return "connection closed by server";
    if (e == SSL_ERROR_SYSCALL) {
      if (bio.err != 0) return ErrnoText(bio.err);
      return queued.empty() ? "connection closed by server" : queued;
    }
    return queued.empty() ? fmt::format("TLS error {}", e) : queued;
  }

  Status SendAll(std::string_view data) {
    if (fd < 0) return Err("connection is closed");
    while (!data.empty()) {
      if (ssl != nullptr) {
        size_t written = 0;
        // An old queue entry or errno would be taken for the cause of this call's failure.
        ERR_clear_error();
        bio.err = 0;
        int rc = SSL_write_ex(ssl, data.data(), data.size(), &written);
        if (rc <= 0) return Err("write to server: {}", TlsIoError(rc));
        data.remove_prefix(written);
      } else {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          return Err("write to server: {}", ErrnoText(errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
      }
    }
    return {};
  }

  // Success means that at least one byte was added to in, so the loop in ReadLine makes progress.
  Status Fill() {
    if (fd < 0) return Err("connection is closed");
    char buf[4096];
    if (ssl != nullptr) {
      size_t n = 0;
      ERR_clear_error();
      bio.err = 0;
      int rc = SSL_read_ex(ssl, buf, sizeof buf, &n);
      if (rc <= 0) return Err("read from server: {}", TlsIoError(rc));
      in.append(buf, n);
      return {};
    }
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n == 0) return Err("read from server: connection closed by server");
      if (n > 0) {
        in.append(buf, static_cast<size_t>(n));
        return {};
      }
      if (errno != EINTR) return Err("read from server: {}", ErrnoText(errno));
    }
  }

  Result<std::string> ReadLine() {
    for (;;) {
      size_t pos = in.find('\n');
      if (pos != in.npos) {
        // One Fill can bring 4096 bytes, so a line end that was found may still lie beyond the
        // limit.
        if (pos > kMaxReplyLine) return Err("reply line from server is too long");
        std::string line = in.substr(0, pos);
        // Bytes after the line end stay buffered for the next reply; StartTls depends on finding
        // them there.
        in.erase(0, pos + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (in.size() > kMaxReplyLine) return Err("reply line from server is too long");
      if (auto s = Fill(); !s) return std::unexpected(s.error());
    }
  }

  // One reply, single-line ("250 OK") or multi-line ("250-a", "250-b", "250 c").
  Result<Reply> ReadReply() {
    Reply reply;
    for (size_t n = 0;; ++n) {
      if (n == kMaxReplyLines) return Err("reply from server has too many lines");
      auto line = ReadLine();
      if (!line) return std::unexpected(line.error());
      const std::string& l = *line;
      bool digits = l.size() >= 3 && l[0] >= '2' && l[0] <= '5' && l[1] >= '0' && l[1] <= '9' &&
                    l[2] >= '0' && l[2] <= '9';
      // A bare "250" is accepted as a last line; a fourth character has to be a space or a hyphen.
      if (!digits || (l.size() > 3 && l[3] != ' ' && l[3] != '-')) {
        return Err("malformed reply from server: \"{}\"", Printable(l));
      }
      int code = (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
      // The lines of one reply have to agree on the code, or the reader is out of step with the
      // server.
      if (n > 0 && code != reply.code) {
        return Err("malformed reply from server: code {} inside a {} reply", code, reply.code);
      }
      reply.code = code;
      reply.lines.push_back(l.size() > 4 ? l.substr(4) : std::string());
      if (l.size() == 3 || l[3] == ' ') return reply;
    }
  }

  // The line must hold no line break of its own; Mail and Rcpt check theirs before they build it.
  Result<Reply> Command(std::string_view line) {
    std::string out(line);
    out += "\r\n";
    if (auto s = SendAll(out); !s) return std::unexpected(s.error());
    return ReadReply();
  }

  Status Ehlo() {
    auto reply = Command("EHLO localhost");
    if (auto s = Expect(reply, 250); !s) return s;
    extended = true;
    ext.clear();
    for (size_t i = 1; i < reply->lines.size(); ++i) {
      std::string_view l = reply->lines[i];
      size_t sp = l.find(' ');
      std::string keyword = Upper(l.substr(0, sp));
      ext[keyword] = sp == l.npos ? std::string() : std::string(l.substr(sp + 1));
    }
    return {};
  }

  Status Hello() {
    if (hello_done) {
      if (hello_error) return std::unexpected(*hello_error);
      return {};
    }
    // Set before the attempt, so a failure is reported again and not retried. After HELO, extended
    // stays false and ext stays empty.
    hello_done = true;
    if (Ehlo()) return {};
    auto s = Expect(Command("HELO localhost"), 250);
    if (!s) hello_error = s.error();
    return s;
  }

  Status Handshake() {
    ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return Err("TLS setup: {}", OpenSslErrors());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return Err("TLS setup: cannot load the trusted certificates: {}", OpenSslErrors());
    }
    // Without SSL_VERIFY_PEER a client handshake carries on even when the chain does not verify.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ssl = SSL_new(ctx);
    if (ssl == nullptr) return Err("TLS setup: {}", OpenSslErrors());
    // The certificate must name the host we were told to reach: an IP
    // literal is checked against the IP addresses of the certificate, a
    // name against its DNS names (and sent as SNI).
    if (IsIpLiteral(host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
        return Err("TLS setup: bad IP address {}", host);
      }
    } else {
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(ssl, host.c_str()) != 1 ||
          SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
        return Err("TLS setup: bad host name {}", host);
      }
    }
    BIO* b = BIO_new(SocketBioMethod());
    if (b == nullptr) return Err("TLS setup: {}", OpenSslErrors());
    bio.fd = fd;
    bio.err = 0;
    BIO_set_data(b, &bio);
    // The SSL object takes over b for both directions, so SSL_free releases it.
    SSL_set_bio(ssl, b, b);
    ERR_clear_error();
    int rc = SSL_connect(ssl);
    if (rc != 1) {
      // Read before SSL_free; it names a certificate problem more exactly than the general TLS
      // error.
      long verify = SSL_get_verify_result(ssl);
      std::string why = verify != X509_V_OK ? fmt::format("certificate verify failed: {}",
                                                          X509_verify_cert_error_string(verify))
                                            : TlsIoError(rc);
      SSL_free(ssl);
      ssl = nullptr;
      return Err("TLS handshake with {}: {}", host, why);
    }
    return {};
  }
};

// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares it.
SmtpClient::SmtpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SmtpClient::SmtpClient(SmtpClient&&) noexcept = default;
SmtpClient& SmtpClient::operator=(SmtpClient&&) noexcept = default;
SmtpClient::~SmtpClient() = default;

Result<SmtpClient> SmtpClient::Dial(std::string host, int port, std::chrono::milliseconds timeout) {
  if (host.empty() || host.find('\0') != host.npos) return Err("invalid SMTP host name");
  if (port < 1 || port > 65535) return Err("invalid SMTP port {}", port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res);
  if (rc != 0) {
    return Err("lookup {}: {}", host, rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc));
  }
  int fd = -1;
  std::string error = "no address";
  // Addresses are tried in the order of the lookup until one connects. Each gets the full timeout,
  // and error keeps the text of the last failure.
  for (const addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ConnectOne(ai, timeout, error);
  }
  freeaddrinfo(res);
  if (fd < 0) return Err("connect to {}: {}", HostPort(host, port), error);

  auto impl = std::make_unique<Impl>();
  impl->host = std::move(host);
  impl->port = port;
  impl->fd = fd;
  // If the greeting is not 220, leaving the function destroys impl and so closes the socket.
  if (auto s = Expect(impl->ReadReply(), 220); !s) return std::unexpected(s.error());
  return SmtpClient(std::move(impl));
}

Status SmtpClient::Hello() { return impl_->Hello(); }

bool SmtpClient::Extended() const { return impl_->extended; }

bool SmtpClient::HasExtension(std::string_view keyword) const {
  return impl_->ext.contains(Upper(keyword));
}

bool SmtpClient::IsTls() const { return impl_->ssl != nullptr; }

Status SmtpClient::StartTls() {
  if (impl_->ssl != nullptr) return Err("TLS is already active");
  if (auto s = Hello(); !s) return s;
  // A server that answered HELO listed no extensions, so the command is tried and its reply
  // decides.
  if (impl_->extended && !HasExtension("STARTTLS")) return Err("server does not offer STARTTLS");
  if (auto s = Expect(impl_->Command("STARTTLS"), 220); !s) return s;
  // Anything already sent after the 220 was sent in clear text and could
  // be injected by a third party; it must not be read as if protected.
  if (!impl_->in.empty()) return Err("server sent data before the TLS handshake");
  if (auto s = impl_->Handshake(); !s) return s;
  // The session starts over under TLS: extensions may differ (AUTH often
  // appears only now).
  impl_->hello_done = false;
  impl_->hello_error.reset();
  impl_->extended = false;
  impl_->ext.clear();
  return Hello();
}

Status SmtpClient::AuthPlain(std::string_view username, std::string_view password) {
  if (auto s = Hello(); !s) return s;
  // Both tests must pass, because the name alone could resolve to another machine. TLS makes them
  // unnecessary.
  if (impl_->ssl == nullptr && !(IsLoopbackName(impl_->host) && PeerIsLoopback(impl_->fd))) {
    return Err("refusing to send credentials over an unencrypted connection to {}", impl_->host);
  }
  std::string raw;
  // Appended as a character, since a string literal would end at the NUL. The layout is NUL, user
  // name, NUL, password.
  raw += '\0';
  raw += username;
  raw += '\0';
  raw += password;
  std::string command = "AUTH PLAIN " + base::Base64Encode(raw, base::Base64Encoding::kStd);
  Cleanse(raw);
  auto reply = impl_->Command(command);
  Cleanse(command);
  if (reply && reply->code == 334) {
    // The credentials went with the command; a challenge now is a protocol
    // fault. Cancel the exchange.
    auto cancel = impl_->Command("*");
    (void)cancel;
    return Err("unexpected AUTH challenge from server");
  }
  return Expect(reply, 235);
}

Status SmtpClient::Mail(std::string_view from) {
  if (HasLineBreak(from)) return Err("sender address contains a line break");
  if (auto s = Hello(); !s) return s;
  std::string command = fmt::format("MAIL FROM:<{}>", from);
  // The parameter is allowed only when the server listed the extension.
  if (HasExtension("8BITMIME")) command += " BODY=8BITMIME";
  return Expect(impl_->Command(command), 250);
}

// Does not greet, so Mail has to come first. Code 251 also accepts the recipient: the server will
// forward the mail.
Status SmtpClient::Rcpt(std::string_view to) {
  if (HasLineBreak(to)) return Err("recipient address contains a line break");
  return Expect(impl_->Command(fmt::format("RCPT TO:<{}>", to)), 250, 251);
}

Status SmtpClient::Data() { return Expect(impl_->Command("DATA"), 354); }

// Reads no reply, because the server answers after the final dot, in CloseData.
Status SmtpClient::WriteData(std::string_view message) {
  return impl_->SendAll(EncodeData(message));
}

Status SmtpClient::CloseData() {
  // The dot stands on its own line because EncodeData ends any text with CRLF and leaves an empty
  // message empty.
  if (auto s = impl_->SendAll(".\r\n"); !s) return s;
  return Expect(impl_->ReadReply(), 250);
}

Status SmtpClient::Quit() { return Expect(impl_->Command("QUIT"), 221); }

void SmtpClient::Close() {
  // impl_ is null once the client has been moved from.
  if (impl_) impl_->Close();
}

}  // namespace ferrix::email
