#include "base/log.h"

#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "base/text.h"

namespace ferrix::base {
namespace {

TEST(EscapeControl, EveryControlCharacterAndNothingElse) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text, ünïcode ✓ \\ \"q\"", "plain text, ünïcode ✓ \\ \"q\""},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"c1 \xc2\x85 \xc2\x9b end", "c1 \\u0085 \\u009b end"},
      {"\xc2\xa0 stays", "\xc2\xa0 stays"},  // no-break space is not a control
      {"cut \xc2", "cut \xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControl(c.in), c.out) << c.in;
}

// The process log writes one line per message, whatever the message holds.
TEST(LogLine, AMessageCannotStartALineOfItsOwn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  FERRIX_LOG("reset requested for {}", "x@y\n2025/01/01 00:00:00 fake line\r\n");
  FERRIX_LOG("ends with its newline\n");  // its own newline ends the line, unescaped
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_TRUE(std::regex_match(
      out,
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log_test\.cpp:\d+: reset requested for )"
                 R"(x@y\\n2025/01/01 00:00:00 fake line\\r\n)"
                 R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log_test\.cpp:\d+: ends with its newline\n)")))
      << out;
}

}  // namespace
}  // namespace ferrix::base
