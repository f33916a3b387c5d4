/*
 * Checks that control characters are escaped and that log output keeps its line structure. Two of
 * the tests swap the process's real descriptor 2 or 1 for a pipe or a temporary file, log through
 * the normal functions, and read back what arrived. They save the old descriptor with dup and put
 * it back before judging the text, so that a failure report goes where the test runner's output
 * normally goes.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"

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
  // Only the final newline is dropped before escaping, so the \r in front of it survives and shows
  // as a literal \r, as does the inner \n.
  FERRIX_LOG("reset requested for {}", "x@y\n2025/01/01 00:00:00 fake line\r\n");
  FERRIX_LOG("ends with its newline\n");  // its own newline ends the line, unescaped
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // read returns 0 only once no write end is left open: fds[1] is closed and the dup2 above
  // replaced the copy on descriptor 2. With either still open this loop would block for good.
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

// The request log is written by a thread of its own: lines from many threads
// still arrive whole, each thread's in its order, none lost.
TEST(StdoutWrite, LinesFromManyThreadsArriveWholeAndInOrder) {
  const std::string path = ::testing::TempDir() + "/ferrix-stdout-" + std::to_string(::getpid());
  // Text still buffered by stdio would otherwise be flushed into the file under test.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDOUT_FILENO);
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        StdoutWriteSoon(fmt::format("thread {} line {} end\n", t, i));
    });
  }
  for (auto& th : threads) th.join();
  // Queued after every thread was joined, so it stands behind all their lines, and its arrival
  // shows that they were written.
  StdoutWriteSoon("last\n");
  std::string out;
  // Waits up to 500 times 10 ms for the writer thread, rereading the whole file each time.
  // Standard output may be restored only afterwards, or lines still waiting would go to the old
  // descriptor.
  for (int tries = 0; tries < 500 && !out.ends_with("last\n"); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(path);
    out.assign(std::istreambuf_iterator<char>(in), {});
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fd);
  ::unlink(path.c_str());
  // next[t] is the line number expected from thread t. Threads may mix freely, but each one's
  // numbers must rise by one from 0.
  std::vector<int> next(kThreads, 0);
  std::istringstream lines(out);
  int count = 0;
  for (std::string line; std::getline(lines, line) && line != "last"; ++count) {
    int t = -1, i = -1;
    // sscanf returns 2 as soon as both numbers are read, even if the tail is cut, hence the
    // separate check for " end" below.
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d end", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]++) << line;
    EXPECT_TRUE(line.ends_with(" end")) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_TRUE(out.ends_with("last\n"));
}

}  // namespace
}  // namespace ferrix::base
