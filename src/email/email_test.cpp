/*
 * Covers the mail code from small text helpers up to the service. The first tests check escaping,
 * host names, line encoding and sender names; later ones build whole messages and the password
 * reset page from shared sample settings and data. No test talks to a mail server: the sending
 * tests expect a refusal before a connection is made, and one of them keeps a listening socket to
 * prove it.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/encoding.h"
#include "email/service.h"
#include "email/smtp.h"

namespace ferrix::email {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(EscapeHtml, EscapesTheFiveSpecialCharacters) {
  // Both quote characters become numeric references, so the result also fits inside an attribute
  // quoted either way.
  EXPECT_EQ(base::EscapeHtml(R"(<a href="x">Tom & 'Jerry'</a>)"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  EXPECT_EQ(base::EscapeHtml("&amp;"), "&amp;amp;");  // no double-escape shortcut
  // Bytes outside ASCII are copied unchanged; the page declares UTF-8, so they need no references.
  EXPECT_EQ(base::EscapeHtml("plain Jörg ✓"), "plain Jörg ✓");
  EXPECT_EQ(base::EscapeHtml(""), "");
}

TEST(IsLoopbackName, JudgesTheTextNotTheResolver) {
  struct Case {
    std::string host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.8.9.10", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      // Resolve to loopback, but are not loopback names.
      {"127.1", false},
      {"2130706433", false},
      {"::ffff:127.0.0.1", false},
      {"localhost.", false},
      {"mail.localhost", false},
      {"localhost.example.com", false},
      {"[::1]", false},
      // Not loopback at all.
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"::2", false},
      {"mylocalhost", false},
      {"smtp.example.com", false},
      {"", false},
      {std::string("127.0.0.1\0.example.com", 21), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackName(c.host), c.loopback) << c.host;
  }
}

// In SMTP a line holding a single dot ends the message, so a dot at the start of a line is doubled
// and the receiver removes it again. CR, LF and CRLF each count as one line end, and a last line
// without one gets it. In the row with two CRs before the LF, the first CR ends a line by itself
// and the pair ends an empty one.
TEST(EncodeData, MakesCrlfLinesAndDoublesLeadingDots) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "a\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {"a\nb", "a\r\nb\r\n"},
      {"a\rb", "a\r\nb\r\n"},
      {"a\r\r\nb", "a\r\n\r\nb\r\n"},
      {"\n\n", "\r\n\r\n"},
      {".", "..\r\n"},
      {".starts\n..two\nmid.dle.\n", "..starts\r\n...two\r\nmid.dle.\r\n"},
      // A lone dot line, in any line-end spelling, never ends DATA early.
      {"a\r\n.\r\nMAIL FROM:<x>", "a\r\n..\r\nMAIL FROM:<x>\r\n"},
      {"a\n.\nb", "a\r\n..\r\nb\r\n"},
      {"a\r.\rb", "a\r\n..\r\nb\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeData(c.in), c.out) << c.in;
  }
}

// Decodes one padded base64 text with OpenSSL, for looking inside encoded words. The buffer is as
// long as the input, which is more than the three bytes per four characters that are written.
std::string DecodeBase64(std::string_view b64) {
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  // EVP_DecodeBlock returns a negative number for malformed input; the marker text then makes the
  // comparison in the test fail visibly.
  if (n < 0) return "<bad base64>";
  size_t pad = 0;
  // EVP_DecodeBlock counts padding as zero bytes, so these must come off. For SsO2cmc= it reports
  // 6 bytes, one = is found, and the 5 bytes of Jörg remain.
  for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

TEST(FormatSender, NameIsOptionalAndNonAsciiIsEncoded) {
  EXPECT_EQ(FormatSender("", "noreply@ferrix.test"), "noreply@ferrix.test");
  EXPECT_EQ(FormatSender("Ferrix", "noreply@ferrix.test"), "Ferrix <noreply@ferrix.test>");
  // Only the name is encoded; the address in angle brackets stays readable for mail servers.
  EXPECT_EQ(FormatSender("Jörg", "j@ferrix.test"), "=?UTF-8?B?SsO2cmc=?= <j@ferrix.test>");
}

TEST(FormatSender, LongNonAsciiNameBecomesSeveralWholeCharacterWords) {
  std::string name;
  // Gives 200 bytes without a space or line break, far more than a single encoded word can carry.
  for (int i = 0; i < 40; ++i) name += "ß€";  // 2 + 3 bytes each
  std::string sender = FormatSender(name, "a@b.test");
  ASSERT_THAT(sender, testing::EndsWith(" <a@b.test>"));
  std::string words = sender.substr(0, sender.size() - std::string(" <a@b.test>").size());

  std::string decoded;
  size_t count = 0;
  size_t pos = 0;
  while (pos < words.size()) {
    // Words are joined by a line break and a space, the folding of a long header. The last word
    // has no such mark, so it runs to the end of the text.
    size_t end = words.find("\r\n ", pos);
    if (end == words.npos) end = words.size();
    std::string word = words.substr(pos, end - pos);
    EXPECT_LE(word.size(), 75u) << word;
    ASSERT_THAT(word, StartsWith("=?UTF-8?B?"));
    ASSERT_THAT(word, testing::EndsWith("?="));
    // The opening mark =?UTF-8?B? is 10 characters long and the closing ?= is 2, which makes the
    // 12 taken off the length.
    std::string part = DecodeBase64(word.substr(10, word.size() - 12));
    // Each word holds whole characters: it neither starts inside a sequence
    // nor ends with a truncated one.
    ASSERT_FALSE(part.empty());
    // UTF-8 continuation bytes have the top bits 10, so a masked value of 0x80 would mean the word
    // starts in the middle of a character.
    EXPECT_NE(static_cast<unsigned char>(part[0]) & 0xC0, 0x80);
    EXPECT_TRUE(part.ends_with("ß") || part.ends_with("€")) << word;
    decoded += part;
    ++count;
    // Steps over the three characters of the fold, or ends the loop after the last word.
    pos = end == words.size() ? end : end + 3;
  }
  EXPECT_GT(count, 1u);
  // Joining the parts must give back the name exactly, so no byte was lost or repeated at a cut.
  EXPECT_EQ(decoded, name);
}

// The plainest setup, with mail enabled but neither TLS nor a login. Tests take a copy and change
// only the fields they are about.
Settings TestSettings() {
  Settings s;
  s.BaseURL = "http://ferrix.test:8080";
  s.Enabled = true;
  s.Host = "localhost";
  s.Port = 2525;
  s.FromEmail = "noreply@ferrix.test";
  s.EnableTLS = false;
  s.RequireAuth = false;
  return s;
}

// The body keeps its bare LF and its leading dot here. Line ends and dot doubling are the business
// of EncodeData, and doing them twice would alter the text.
TEST(BuildMessage, HeadersThenBlankLineThenBodyUnchanged) {
  Settings s = TestSettings();
  s.FromName = "Ferrix Mailer";
  s.ReplyTo = "help@ferrix.test";
  auto m = BuildMessage(s, "alice@example.test", "Hi", "<p>x</p>\n.end");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(*m,
            "From: Ferrix Mailer <noreply@ferrix.test>\r\n"
            "To: alice@example.test\r\n"
            "Subject: Hi\r\n"
            "Reply-To: help@ferrix.test\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n"
            "\r\n"
            "<p>x</p>\n.end");

  // Without a name the address stands alone, without angle brackets, and an empty ReplyTo leaves
  // the header out instead of writing an empty one.
  s.FromName = "";
  s.ReplyTo = "";
  m = BuildMessage(s, "alice@example.test", "Hi", "");
  ASSERT_TRUE(m);
  EXPECT_THAT(*m, StartsWith("From: noreply@ferrix.test\r\nTo: alice@example.test\r\n"));
  EXPECT_THAT(*m, Not(HasSubstr("Reply-To")));
}

// A line break inside a value would start a header of the sender's choosing, such as Bcc. The rows
// try CRLF, a lone LF, a lone CR and a NUL, and the error must name the header at fault.
TEST(BuildMessage, RefusesLineBreaksThatWouldAddHeaders) {
  struct Case {
    const char* field;
    std::string to, subject, from_name, reply_to;
  };
  // The NUL row needs its explicit length of 10: eight characters of address, the NUL and the x.
  // Without it the string would end at the NUL and look valid.
  const Case cases[] = {
      {"To", "a@b.test\r\nBcc: victim@c.test", "Hi", "", ""},
      {"To", "a@b.test\nBcc: victim@c.test", "Hi", "", ""},
      {"Subject", "a@b.test", "Hi\rBcc: victim@c.test", "", ""},
      {"From", "a@b.test", "Hi", "Name\r\nBcc: victim@c.test", ""},
      {"Reply-To", "a@b.test", "Hi", "", "r@b.test\nBcc: victim@c.test"},
      {"To", std::string("a@b.test\0x", 10), "Hi", "", ""},
  };
  for (const auto& c : cases) {
    Settings s = TestSettings();
    s.FromName = c.from_name;
    s.ReplyTo = c.reply_to;
    auto m = BuildMessage(s, c.to, c.subject, "body");
    ASSERT_FALSE(m) << c.field;
    EXPECT_EQ(m.error().message,
              fmt::format("invalid {} header: value contains a line break", c.field));
  }
}

TEST(SendEmail, InjectedRecipientIsRefusedBeforeAnyConnection) {
  Settings s = TestSettings();
  s.Port = 1;  // nothing listens there; a connection attempt would say so
  // sendEmail has separate paths with and without a login, and the message must be refused before
  // either begins.
  for (bool auth : {false, true}) {
    s.RequireAuth = auth;
    auto st = Service(s).sendEmail("a@b.test\r\nRCPT TO:<victim@c.test>", "Hi", "body");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "invalid To header: value contains a line break");
  }
}

// The year is fixed so that the page does not depend on the clock, and the token holds the
// characters - _ and = to show that they reach the link unchanged.
ResetEmailData SampleData() {
  return ResetEmailData{.Username = "alice@example.test",
                        .ResetLink = "https://ferrix.test/reset-password?token=abc-_=",
                        .AppName = "Ferrix",
                        .Year = 2031,
                        .ExpiresHours = 0.25};
}

TEST(ResetEmailHtml, HoldsTheFixedTextsTheLinkAndTheYear) {
  auto html = Service(TestSettings()).generatePasswordResetEmailHTML(SampleData());
  ASSERT_TRUE(html) << html.error().message;
  // Pieces are searched for one by one, so layout between them may change without breaking the
  // test. The badge shows F, the first character of the app name.
  for (const char* part : {
           "<!DOCTYPE html>",
           "<meta charset=\"UTF-8\">",
           "<title>Reset Your Password</title>",
           "<div class=\"badge\">F</div>",
           "<h1>Reset Your Password</h1>",
           "<p>Hello alice@example.test,</p>",
           "reset the password for your Ferrix account",
           "href=\"https://ferrix.test/reset-password?token=abc-_=\">Reset Password</a>",
           "If the button doesn't work, you can copy and paste the following link into your "
           "browser:",
           "<div class=\"link-box\">https://ferrix.test/reset-password?token=abc-_=</div>",
           "This link will expire in 15 minutes.",
           "If you didn't request a password reset, you can ignore this email. Your password "
           "will remain unchanged.",
           "&copy; 2031 Ferrix. All rights reserved.",
           "max-width: 600px",
           "word-break: break-all",
       }) {
    EXPECT_THAT(*html, HasSubstr(part));
  }
  EXPECT_THAT(*html, Not(HasSubstr("0.25")));
}

// The space belongs to the name and is written only together with it, so an empty name must give
// Hello followed directly by the comma.
TEST(ResetEmailHtml, GreetingWithoutNameHasNoSpace) {
  ResetEmailData data = SampleData();
  data.Username = "";
  auto html = Service(TestSettings()).generatePasswordResetEmailHTML(data);
  ASSERT_TRUE(html);
  EXPECT_THAT(*html, HasSubstr("<p>Hello,</p>"));
}

TEST(ResetEmailHtml, InsertedValuesAreEscapedForTheirPlace) {
  ResetEmailData data = SampleData();
  data.Username = R"x(<img src=x onerror="alert('x')"> & co)x";
  // The link carries a space, quotes and angle brackets. It appears twice on the page, and each
  // place needs its own encoding: as an address in the href and as plain text in the box below.
  data.ResetLink = R"(https://ferrix.test/a b"onmouseover="evil()<x>?token=t)";
  auto html = Service(TestSettings()).generatePasswordResetEmailHTML(data);
  ASSERT_TRUE(html);
  EXPECT_THAT(*html, HasSubstr("<p>Hello &lt;img src=x onerror=&#34;alert(&#39;x&#39;)&#34;&gt; "
                               "&amp; co,</p>"));
  EXPECT_THAT(*html, Not(HasSubstr("<img")));
  // In the href the URL is percent-encoded, so the quote cannot end the attribute.
  EXPECT_THAT(*html, HasSubstr("href=\"https://ferrix.test/a%20b%22onmouseover=%22evil()%3Cx%3E"
                               "?token=t\">"));
  // As text it is HTML-escaped.
  EXPECT_THAT(*html, HasSubstr("https://ferrix.test/a b&#34;onmouseover=&#34;evil()&lt;x&gt;"));
  EXPECT_THAT(*html, Not(HasSubstr("\"onmouseover")));
}

TEST(ResetEmailHtml, RefusesALinkThatCouldRunScript) {
  // The second link checks that capitals in the scheme make no difference, since browsers ignore
  // case there.
  for (const char* link : {"javascript:alert(1)//reset-password?token=t", "JavaScript:x",
                           "data:text/html,<script>x</script>"}) {
    ResetEmailData data = SampleData();
    data.ResetLink = link;
    auto html = Service(TestSettings()).generatePasswordResetEmailHTML(data);
    ASSERT_FALSE(html) << link;
    EXPECT_THAT(html.error().message, HasSubstr("unsafe URL scheme"));
  }
  ResetEmailData relative = SampleData();
  // A relative link has no scheme, so there is nothing to refuse.
  relative.ResetLink = "/reset-password?token=t";
  EXPECT_TRUE(Service(TestSettings()).generatePasswordResetEmailHTML(relative));
}

TEST(SendPasswordResetEmail, DisabledSendsNothingAndReturnsTheLink) {
  // A listener stands where the server would be; it must see no connection.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the system picks a free one; getsockname below reads it back for
  // the settings.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  Settings s = TestSettings();
  s.Enabled = false;
  s.Host = "127.0.0.1";
  s.Port = ntohs(addr.sin_port);
  struct Case {
    std::string base_url, expected;
  };
  // The second row ends its base URL with a slash, and the link then has two: the parts are joined
  // as they stand.
  const Case cases[] = {
      {"http://ferrix.test:8080",
       "email service is disabled, reset link would be: "
       "http://ferrix.test:8080/reset-password?token=Ab-_9=="},
      {"http://ferrix.test:8080/",
       "email service is disabled, reset link would be: "
       "http://ferrix.test:8080//reset-password?token=Ab-_9=="},
  };
  for (const auto& c : cases) {
    s.BaseURL = c.base_url;
    auto st = NewService(s).SendPasswordResetEmail("alice@example.test", "alice", "Ab-_9==");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.expected);
  }
  // The kernel completes and queues connections without waiting for accept, so an attempt would be
  // found here afterwards. On this non-blocking socket an empty queue gives -1 at once.
  EXPECT_EQ(accept(fd, nullptr, nullptr), -1);
  // POSIX lets a system use either code for an empty queue, and errno must be read before another
  // call can change it.
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  close(fd);
}

}  // namespace
}  // namespace ferrix::email
