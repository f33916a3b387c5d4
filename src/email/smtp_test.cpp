// Both sending paths against a real SMTP server on loopback
// (tests/peers/smtp_server.py, aiosmtpd), with certificates made for the run.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "email/service.h"
#include "email/smtp.h"

// Starts a Python SMTP server for each case, sends mail to it through Service, then compares the
// returned status, the commands the server logged and the messages it stored with the expected
// ones. Certs is made before the first server and points OpenSSL at the test CA. Each SmtpPeer has
// its own directory, waits in its constructor until the server has written its port, and stops the
// process in its destructor. The tests start from SettingsFor and change what the case is about;
// RequireAuth chooses between the two sending paths.
extern char** environ;

namespace ferrix::email {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Finds the server and certificate scripts. Without the variable, the tests have to be run from
// the source root.
fs::path SourceDir() {
  const char* dir = std::getenv("FERRIX_SOURCE_DIR");
  return dir != nullptr ? fs::path(dir) : fs::current_path();
}

// A file that cannot be opened gives an empty string, so the error texts that quote a log do not
// fail themselves.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Certificates for the whole test process; the CA is what the client trusts.
class Certs {
 public:
  static const Certs& Get() {
    // Made on first use and destroyed at process exit. If the constructor throws, the next call
    // tries again.
    static Certs certs;
    return certs;
  }
  fs::path Root() const { return root_; }
  fs::path Cert(const std::string& name) const { return root_ / "certs" / (name + ".pem"); }
  fs::path Key(const std::string& name) const { return root_ / "certs" / (name + ".key"); }

  ~Certs() {
    std::error_code ec;
    // The overload with an error code reports failure without throwing, which a destructor must
    // not do.
    fs::remove_all(root_, ec);
  }

 private:
  Certs() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and tmpl then
    // holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "ferrix-email-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    // The quotes keep paths with spaces whole. Both output streams go to a log that the exception
    // below quotes.
    std::string cmd =
        fmt::format("'{}' '{}' >'{}' 2>&1", (SourceDir() / "tests/peers/smtp_certs.sh").string(),
                    (root_ / "certs").string(), (root_ / "certs.log").string());
    if (std::system(cmd.c_str()) != 0) {
      throw std::runtime_error("certificate generation failed: " + ReadFile(root_ / "certs.log"));
    }
    // Trust exactly the test CA.
    setenv("SSL_CERT_FILE", Cert("ca").c_str(), 1);
    // A directory inherited from the environment could add other trusted certificates. Both
    // variables have to be set before a handshake, because Handshake loads the default trust paths
    // each time.
    unsetenv("SSL_CERT_DIR");
  }
  fs::path root_;
};

// One run of the test SMTP server with the given options.
class SmtpPeer {
 public:
  explicit SmtpPeer(std::vector<std::string> options) {
    // Numbers the directories peer1, peer2 and so on, so a server does not see the port file,
    // events or mail of an earlier one.
    static int counter = 0;
    dir_ = Certs::Get().Root() / fmt::format("peer{}", ++counter);
    fs::create_directories(dir_);
    std::vector<std::string> args = {
        "/usr/bin/python3", (SourceDir() / "tests/peers/smtp_server.py").string(),
        "--port-file",      (dir_ / "port").string(),
        "--maildir",        (dir_ / "mail").string(),
        "--events",         (dir_ / "events.jsonl").string()};
    args.insert(args.end(), options.begin(), options.end());
    // The pointers refer to the strings in args, which must not change until the spawn.
    // posix_spawn needs the closing null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string log = (dir_ / "server.log").string();
    // Standard output is opened on the log first, and standard error is then duplicated from it;
    // in the other order errors would miss the log.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start /usr/bin/python3");

    // The port file is the sign that the server is ready. It is looked for every 20 ms for up to
    // 20 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(dir_ / "port")) {
      int status = 0;
      // WNOHANG makes this a check without waiting, so a server that exits early is reported at
      // once with its log instead of after the full deadline.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("test SMTP server exited: " + ReadFile(dir_ / "server.log"));
      }
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("test SMTP server did not start: " +
                                 ReadFile(dir_ / "server.log"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port_ = std::stoi(ReadFile(dir_ / "port"));
  }

  // Waiting after the signal reaps the child, so no zombie stays behind and the server is gone
  // before the next case starts.
  ~SmtpPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  int Port() const { return port_; }

  // The commands the server saw, as "EHLO", "STARTTLS", "EHLO tls", ...
  std::vector<std::string> Trace() const {
    std::vector<std::string> out;
    // Adds " tls" to commands that arrived encrypted, so one list checks both the order and the
    // protection.
    for (const auto& e : Events()) {
      out.push_back(e["event"].get<std::string>() + (e["tls"].get<bool>() ? " tls" : ""));
    }
    return out;
  }

  // The file holds one JSON object per line and is read anew at each call, so the result shows
  // what the server has written so far.
  std::vector<json> Events() const {
    std::vector<json> out;
    std::ifstream in(dir_ / "events.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }

  bool Saw(const std::string& command) const {
    auto events = Events();
    return std::ranges::any_of(events, [&](const json& e) { return e["event"] == command; });
  }

  struct Message {
    json meta;
    std::string raw;
  };
  std::vector<Message> Messages() const {
    std::vector<Message> out;
    // Files are numbered from 1, with 1.json for the envelope and 1.eml for the text; the first
    // missing number ends the list.
    for (int i = 1; fs::exists(dir_ / "mail" / fmt::format("{}.json", i)); ++i) {
      out.push_back({json::parse(ReadFile(dir_ / "mail" / fmt::format("{}.json", i))),
                     ReadFile(dir_ / "mail" / fmt::format("{}.eml", i))});
    }
    return out;
  }

  std::string Log() const { return ReadFile(dir_ / "server.log"); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Server options that turn on STARTTLS with the named certificate. Without them the peer does not
// offer it.
std::vector<std::string> Tls(const std::string& cert) {
  const Certs& c = Certs::Get();
  return {"--tls-cert", c.Cert(cert).string(), "--tls-key", c.Key(cert).string()};
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Has to match Username and Password in SettingsFor, or the tests that expect a login would fail
// at AUTH.
const std::vector<std::string> kAccount = {"--auth", "mailer:s3cret pass"};

// The base is a plain send: no TLS and no login. Tests switch on what they need, which keeps each
// case visible in its own body.
Settings SettingsFor(const SmtpPeer& peer) {
  Settings s;
  s.BaseURL = "http://ferrix.test:8080";
  s.Enabled = true;
  s.Host = "localhost";
  s.Port = peer.Port();
  s.Username = "mailer";
  s.Password = "s3cret pass";
  s.FromEmail = "noreply@ferrix.test";
  s.EnableTLS = false;
  s.RequireAuth = false;
  return s;
}

struct Parsed {
  std::vector<std::string> headers;
  std::string body;
};

// Splits at the first blank line. Without one, both parts stay empty and the comparisons in the
// tests fail.
Parsed Split(const std::string& raw) {
  Parsed p;
  size_t end = raw.find("\r\n\r\n");
  if (end == raw.npos) return p;
  // Keeps the CRLF of the last header, so the search below finds an end for each line. For "A:
  // 1\r\nB: 2\r\n\r\nx", end is 10, head has 12 characters and the body starts at 14.
  std::string head = raw.substr(0, end + 2);
  for (size_t pos = 0; pos < head.size();) {
    size_t eol = head.find("\r\n", pos);
    p.headers.push_back(head.substr(pos, eol - pos));
    pos = eol + 2;
  }
  p.body = raw.substr(end + 4);
  return p;
}

// Looks from both sides: an LF without a CR before it and a CR without an LF after it, including
// at the first and last byte.
bool HasBareLineEnd(const std::string& raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) return true;
    if (raw[i] == '\r' && (i + 1 == raw.size() || raw[i + 1] != '\n')) return true;
  }
  return false;
}

// The three cases are the three sender forms: address alone, ASCII name and encoded name. In the
// last one SsO2cmc= is the Base64 of the five UTF-8 bytes of the name.
TEST(SmtpDelivery, ResetMailHeadersAndBody) {
  struct Case {
    std::string from_name, reply_to;
    std::string from_header;
  };
  const Case cases[] = {
      {"", "", "From: noreply@ferrix.test"},
      {"Ferrix", "help@ferrix.test", "From: Ferrix <noreply@ferrix.test>"},
      {"Jörg", "", "From: =?UTF-8?B?SsO2cmc=?= <noreply@ferrix.test>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from_header);
    SmtpPeer peer({});
    Settings s = SettingsFor(peer);
    s.FromName = c.from_name;
    s.ReplyTo = c.reply_to;
    // The user name holds characters that have a meaning in HTML, so the greeting below shows
    // whether they were escaped. The token ends in equals signs, which have to reach the link
    // unchanged.
    auto st = NewService(s).SendPasswordResetEmail("alice@example.test", "<b>Alice</b> & \"Bob\"",
                                                   "tok_en-9==");
    ASSERT_TRUE(st) << st.error().message << "\n" << peer.Log();

    auto messages = peer.Messages();
    ASSERT_EQ(messages.size(), 1u);
    const auto& m = messages[0];
    EXPECT_EQ(m.meta["mail_from"], "noreply@ferrix.test");
    EXPECT_EQ(m.meta["rcpt_tos"], json::array({"alice@example.test"}));
    EXPECT_EQ(m.meta["tls"], false);
    EXPECT_FALSE(HasBareLineEnd(m.raw));

    Parsed p = Split(m.raw);
    std::vector<std::string> expected = {c.from_header, "To: alice@example.test",
                                         "Subject: Password Reset Request - Ferrix"};
    if (!c.reply_to.empty()) expected.push_back("Reply-To: " + c.reply_to);
    expected.push_back("MIME-Version: 1.0");
    expected.push_back("Content-Type: text/html; charset=UTF-8");
    // Compares the complete list, so a missing, additional or reordered header fails. Reply-To is
    // expected only when the setting is not empty.
    EXPECT_EQ(p.headers, expected);

    EXPECT_THAT(p.body, StartsWith("<!DOCTYPE html>"));
    EXPECT_THAT(p.body, HasSubstr("<p>Hello &lt;b&gt;Alice&lt;/b&gt; &amp; &#34;Bob&#34;,</p>"));
    EXPECT_THAT(p.body,
                HasSubstr("href=\"http://ferrix.test:8080/reset-password?token=tok_en-9==\""));
    EXPECT_THAT(p.body, HasSubstr("This link will expire in 15 minutes."));
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_year counts from 1900, so a value of 125 stands for 2025.
    EXPECT_THAT(p.body, HasSubstr(fmt::format("&copy; {} Ferrix. All rights reserved.",
                                              local.tm_year + 1900)));
  }
}

TEST(SmtpDelivery, DotsAndLineEndsSurviveTheDataPhase) {
  SmtpPeer peer({});
  // Every line-end spelling, lines that start with dots, and an attempt to
  // end DATA early and smuggle a second message after it.
  const std::string body =
      "first\n.\nsecond\r\n..double\rthird\r\n.\r\n"
      "MAIL FROM:<evil@x.test>\r\nRCPT TO:<victim@x.test>\r\nDATA\r\nsmuggled\r\n.\r\nlast";
  auto st = NewService(SettingsFor(peer)).sendEmail("bob@example.test", "Dots", body);
  ASSERT_TRUE(st) << st.error().message;

  auto messages = peer.Messages();
  ASSERT_EQ(messages.size(), 1u);
  // The server removes the doubled dots, so the text arrives as written apart from its line ends:
  // the lone CR after "..double" became CRLF and "last" gained one.
  EXPECT_EQ(Split(messages[0].raw).body,
            "first\r\n.\r\nsecond\r\n..double\r\nthird\r\n.\r\n"
            "MAIL FROM:<evil@x.test>\r\nRCPT TO:<victim@x.test>\r\nDATA\r\nsmuggled\r\n.\r\n"
            "last\r\n");
  // A single MAIL shows that the commands inside the body arrived as text. If the lone dot had
  // ended DATA, the server would have logged more commands.
  EXPECT_THAT(peer.Trace(), ElementsAre("EHLO", "MAIL", "RCPT", "DATA", "QUIT"));
  // Event 1 is MAIL. Its BODY parameter shows that the client used the extension from the EHLO
  // reply.
  EXPECT_EQ(peer.Events()[1]["arg"], "FROM:<noreply@ferrix.test> BODY=8BITMIME");
}

TEST(SmtpDelivery, ServerRefusingEhloIsGreetedWithHelo) {
  SmtpPeer peer({"--no-ehlo"});
  auto st = NewService(SettingsFor(peer)).sendEmail("bob@example.test", "Hi", "<p>hi</p>");
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_EQ(peer.Messages().size(), 1u);
  // The refused EHLO stays in the trace, and HELO follows on the same connection.
  EXPECT_THAT(peer.Trace(), ElementsAre("EHLO", "HELO", "MAIL", "RCPT", "DATA", "QUIT"));
  // Without EHLO there are no extensions, so no BODY parameter either.
  EXPECT_EQ(peer.Events()[2]["arg"], "FROM:<noreply@ferrix.test>");
}

TEST(SmtpDelivery, AuthenticatedSendRefusesAServerThatOnlyKnowsHelo) {
  SmtpPeer peer(Join({"--no-ehlo", "--auth-allow-plaintext"}, kAccount));
  Settings s = SettingsFor(peer);
  // Logging in depends on the AUTH extension, which a HELO answer cannot list. The send stops
  // after the greeting, although this server would accept a clear-text login.
  s.RequireAuth = true;
  auto st = NewService(s).sendEmail("bob@example.test", "Hi", "<p>hi</p>");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "server does not support AUTH: it answered HELO only");
  EXPECT_THAT(peer.Trace(), ElementsAre("EHLO", "HELO"));
  EXPECT_THAT(peer.Messages(), IsEmpty());
}

TEST(SmtpDelivery, StartTlsThenAuthPlain) {
  // The certificate names localhost and 127.0.0.1: both forms verify.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    SmtpPeer peer(Join(Tls("localhost"), kAccount));  // AUTH offered only under TLS
    Settings s = SettingsFor(peer);
    s.Host = host;
    s.RequireAuth = true;
    s.EnableTLS = false;  // not consulted when authenticating
    auto st = NewService(s).SendPasswordResetEmail("alice@example.test", "alice", "t0ken");
    ASSERT_TRUE(st) << st.error().message << "\n" << peer.Log();

    // The second EHLO is needed because AUTH is listed only in the encrypted session. Nothing
    // after STARTTLS travels in the clear.
    EXPECT_THAT(peer.Trace(),
                ElementsAre("EHLO", "STARTTLS", "EHLO tls", "AUTH tls", "AUTH_RESULT tls",
                            "MAIL tls", "RCPT tls", "DATA tls", "QUIT tls"));
    // Event 3 is the AUTH command, after EHLO, STARTTLS and the encrypted EHLO.
    EXPECT_EQ(peer.Events()[3]["mechanism"], "PLAIN");
    auto messages = peer.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].meta["tls"], true);
    EXPECT_EQ(messages[0].meta["auth_login"], "mailer");
  }
}

TEST(SmtpDelivery, WrongPasswordIsTheServersAnswer) {
  SmtpPeer peer(Join(Tls("localhost"), kAccount));
  Settings s = SettingsFor(peer);
  s.RequireAuth = true;
  s.Password = "wrong";
  auto st = NewService(s).sendEmail("bob@example.test", "Hi", "<p>hi</p>");
  ASSERT_FALSE(st);
  // The server's reply comes back without a prefix, as on the authenticated path in general, so
  // callers can tell a refused login by its 535.
  EXPECT_EQ(st.error().message, "535 5.7.8 Authentication credentials invalid");
  EXPECT_THAT(peer.Messages(), IsEmpty());
}

TEST(SmtpDelivery, UnauthenticatedSendUpgradesWithStartTls) {
  SmtpPeer peer(Tls("localhost"));
  Settings s = SettingsFor(peer);
  // On the path without login, EnableTLS decides about the upgrade. The trace has no AUTH, as this
  // server has no account.
  s.EnableTLS = true;
  auto st = NewService(s).sendEmail("bob@example.test", "Hi", "<p>hi</p>");
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_THAT(peer.Trace(), ElementsAre("EHLO", "STARTTLS", "EHLO tls", "MAIL tls", "RCPT tls",
                                        "DATA tls", "QUIT tls"));
  ASSERT_EQ(peer.Messages().size(), 1u);
  EXPECT_EQ(peer.Messages()[0].meta["tls"], true);
}

TEST(SmtpDelivery, CredentialsGoInClearTextOnlyToALoopbackName) {
  // The server offers AUTH without TLS. "127.1" reaches the same loopback
  // server, but is not a loopback name: nothing secret may be sent to it.
  struct Case {
    std::string host;
    bool sends;
  };
  for (const Case& c : {Case{"127.1", false}, Case{"localhost", true}, Case{"127.0.0.1", true}}) {
    SCOPED_TRACE(c.host);
    SmtpPeer peer(Join({"--auth-allow-plaintext"}, kAccount));
    Settings s = SettingsFor(peer);
    s.Host = c.host;
    s.RequireAuth = true;
    auto st = NewService(s).sendEmail("bob@example.test", "Hi", "<p>hi</p>");
    if (c.sends) {
      ASSERT_TRUE(st) << st.error().message;
      EXPECT_THAT(peer.Trace(),
                  ElementsAre("EHLO", "AUTH", "AUTH_RESULT", "MAIL", "RCPT", "DATA", "QUIT"));
      ASSERT_EQ(peer.Messages().size(), 1u);
      EXPECT_EQ(peer.Messages()[0].meta["auth_login"], "mailer");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message,
                "refusing to send credentials over an unencrypted connection to 127.1");
      // The server was reached and greeted, and then heard nothing more.
      EXPECT_THAT(peer.Trace(), ElementsAre("EHLO"));
      EXPECT_THAT(peer.Messages(), IsEmpty());
    }
  }
}

TEST(SmtpDelivery, CertificateMustBeTrustedAndNameTheHost) {
  struct Case {
    std::string cert, host;
    bool require_auth;
    std::string error;
  };
  // The certificate "other" passes the chain check but names a different host; "untrusted" fails
  // the chain check itself. The last case takes the authenticated path, where the error has no
  // "failed to start TLS" prefix.
  const Case cases[] = {
      {"other", "localhost", false,
       "failed to start TLS: TLS handshake with localhost: "
       "certificate verify failed: hostname mismatch"},
      {"other", "127.0.0.1", false,
       "failed to start TLS: TLS handshake with 127.0.0.1: "
       "certificate verify failed: IP address mismatch"},
      {"untrusted", "localhost", false,
       "failed to start TLS: TLS handshake with localhost: certificate verify failed: "
       "self-signed certificate"},
      {"other", "localhost", true,
       "TLS handshake with localhost: certificate verify failed: hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.host);
    SmtpPeer peer(Join(Tls(c.cert), kAccount));
    Settings s = SettingsFor(peer);
    s.Host = c.host;
    s.EnableTLS = true;
    s.RequireAuth = c.require_auth;
    auto st = NewService(s).sendEmail("bob@example.test", "Hi", "<p>hi</p>");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
    // The trace ends at STARTTLS: after a failed check neither a second EHLO nor a login nor the
    // mail is sent.
    EXPECT_THAT(peer.Trace(), ElementsAre("EHLO", "STARTTLS"));
    EXPECT_THAT(peer.Messages(), IsEmpty());
  }
}

TEST(SmtpDelivery, NothingSentInClearAfterStartTlsIsBelieved) {
  // The server sends additional bytes along with its 220. StartTls finds them in the receive
  // buffer and stops before the handshake.
  SmtpPeer peer(Join(Tls("localhost"), {"--inject-after-starttls"}));
  Settings s = SettingsFor(peer);
  s.EnableTLS = true;
  auto st = NewService(s).sendEmail("bob@example.test", "Hi", "<p>hi</p>");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "failed to start TLS: server sent data before the TLS handshake");
  EXPECT_THAT(peer.Trace(), ElementsAre("EHLO", "STARTTLS"));
}

// Tries a real bind, since a kernel can support IPv6 without having ::1 configured. The port stays
// 0, so the kernel picks a free one and no fixed port can be in the way.
bool CanListenOnIpv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

TEST(SmtpDelivery, Ipv6LoopbackLiteral) {
  if (!CanListenOnIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  // Certificate checked against its IP address ::1; credentials also allowed
  // in clear text to ::1, which is a loopback name.
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "tls" : "clear");
    // Clear-text login is allowed in both rounds, so the certificate options alone decide whether
    // the session is encrypted.
    SmtpPeer peer(Join(Join({"--host", "::1", "--auth-allow-plaintext"}, kAccount),
                       tls ? Tls("localhost") : std::vector<std::string>{}));
    Settings s = SettingsFor(peer);
    s.Host = "::1";
    s.RequireAuth = true;
    auto st = NewService(s).sendEmail("bob@example.test", "Hi", "<p>hi</p>");
    ASSERT_TRUE(st) << st.error().message;
    ASSERT_EQ(peer.Messages().size(), 1u);
    // With a certificate the login path upgrades although EnableTLS is false; without one it stays
    // in clear text and still logs in.
    EXPECT_EQ(peer.Messages()[0].meta["tls"], tls);
    EXPECT_EQ(peer.Messages()[0].meta["auth_login"], "mailer");
  }
}

TEST(SmtpDelivery, ServerWithoutStartTls) {
  SmtpPeer peer({});
  Settings s = SettingsFor(peer);
  // TLS was asked for, so its absence is an error. The empty rest of the trace shows that the mail
  // does not fall back to clear text.
  s.EnableTLS = true;
  auto st = NewService(s).sendEmail("bob@example.test", "Hi", "<p>hi</p>");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "failed to start TLS: server does not offer STARTTLS");
  EXPECT_THAT(peer.Trace(), ElementsAre("EHLO"));
}

TEST(SmtpDelivery, AuthenticatedSendFailsWhenNoAuthIsOffered) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> trace;
  };
  // The first server is upgraded and then found to lack AUTH; the second offers neither, so the
  // send ends after one EHLO. Both give the same error.
  const Case cases[] = {
      {Tls("localhost"), {"EHLO", "STARTTLS", "EHLO tls"}},
      {{}, {"EHLO"}},
  };
  for (const auto& c : cases) {
    SmtpPeer peer(c.options);
    Settings s = SettingsFor(peer);
    s.RequireAuth = true;
    auto st = NewService(s).sendEmail("bob@example.test", "Hi", "<p>hi</p>");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "server does not support AUTH");
    EXPECT_EQ(peer.Trace(), c.trace);
    EXPECT_THAT(peer.Messages(), IsEmpty());
  }
}

// Binds to port 0 to get a free port from the kernel, reads the number back and closes the socket.
// Nothing listens there, so a connect is refused.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(SmtpDelivery, EachStepReportsItsOwnError) {
  struct Case {
    std::vector<std::string> options;
    bool require_auth;
    std::string error;  // exact, or a prefix when it ends with "..."
    // The number of messages the server has stored after the call. It is 1 only for the refused
    // QUIT, which comes after the message was accepted.
    size_t delivered;
  };
  // Each option makes the server fail at one command, so the prefix in the error shows which step
  // noticed it. The last two cases repeat two of the failures with a login and expect no prefix.
  const Case cases[] = {
      {{"--reject-mail", "550"},
       false,
       "failed to set sender: 550 5.7.1 sender refused by test server",
       0},
      {{"--reject-rcpt", "550"},
       false,
       "failed to set recipient: 550 5.1.1 recipient refused by test server",
       0},
      {{"--reject-data-command", "554"},
       false,
       "failed to get data writer: 554 5.3.0 DATA refused by test server",
       0},
      {{"--drop-after-data-command"}, false, "failed to write email data: write to server: ...", 0},
      // The same under TLS: a hang-up is an error value, never SIGPIPE.
      {Join(Tls("localhost"), {"--drop-after-data-command"}), false,
       "failed to write email data: write to server: ...", 0},
      {{"--reject-data", "554"},
       false,
       "failed to close data writer: 554 5.6.0 message refused by test server",
       0},
      // QUIT's error comes back bare, after the message was accepted.
      {{"--reject-quit", "500"}, false, "500 5.0.0 goodbye refused by test server", 1},
      // The authenticated path reports every error as the client words it.
      {Join({"--auth-allow-plaintext", "--reject-mail", "550"}, kAccount), true,
       "550 5.7.1 sender refused by test server", 0},
      {Join({"--auth-allow-plaintext", "--reject-data", "554"}, kAccount), true,
       "554 5.6.0 message refused by test server", 0},
  };
  // Large enough that the write cannot vanish into socket buffers.
  std::string big;
  // Each line has 40 bytes, so the body comes to 16,000,000 bytes, and a little more once each LF
  // becomes CRLF.
  for (int i = 0; i < 400'000; ++i) big += "<p>0123456789 0123456789 0123456789</p>\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    SmtpPeer peer(c.options);
    Settings s = SettingsFor(peer);
    s.RequireAuth = c.require_auth;
    // TLS is switched on exactly when the server has a certificate; otherwise the send would fail
    // at STARTTLS before it reached the step under test.
    s.EnableTLS = std::ranges::count(c.options, "--tls-cert") > 0;
    bool drops = std::ranges::count(c.options, "--drop-after-data-command") > 0;
    // The large body goes only to the servers that hang up during DATA. A short one could be
    // written in full before the client noticed, and the error would then come from a later step.
    auto st = NewService(s).sendEmail("bob@example.test", "Hi", drops ? big : "<p>hi</p>");
    ASSERT_FALSE(st);
    if (c.error.ends_with("...")) {
      // Drops the three dots and compares the start only, because the system's text for a lost
      // connection can differ between runs.
      EXPECT_THAT(st.error().message, StartsWith(c.error.substr(0, c.error.size() - 3)));
    } else {
      EXPECT_EQ(st.error().message, c.error);
    }
    EXPECT_EQ(peer.Messages().size(), c.delivered);
  }

  // A refused connection needs no server, so these settings are built by hand. The send fails
  // before a login would matter, and the user name can stay empty.
  Settings s;
  s.Enabled = true;
  s.Host = "127.0.0.1";
  s.Port = ClosedPort();
  s.FromEmail = "noreply@ferrix.test";
  s.EnableTLS = false;
  s.RequireAuth = false;
  auto st = NewService(s).sendEmail("bob@example.test", "Hi", "<p>hi</p>");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            fmt::format("failed to connect to SMTP server: connect to 127.0.0.1:{}: "
                        "Connection refused",
                        s.Port));
  // The same refused connection on the authenticated path: the client's text comes back without
  // "failed to connect to SMTP server".
  s.RequireAuth = true;
  st = NewService(s).sendEmail("bob@example.test", "Hi", "<p>hi</p>");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, fmt::format("connect to 127.0.0.1:{}: Connection refused", s.Port));
}

}  // namespace
}  // namespace ferrix::email
