/*
 * Starts real child processes, most of them shell scripts, and compares the output, exit code and
 * error text that come back with exact strings. LookPath is tested both directly and through
 * RunCombined, which resolves a bare program name with the same PATH rules. The environment,
 * working directory and umask belong to the whole test process, so a test that changes one puts it
 * back. ScopedEnv does this in its destructor, which also runs when a failed ASSERT returns early.
 */
#include "base/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ferrix::base {
namespace {

namespace fs = std::filesystem;

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may stop being valid once the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that did not exist before is removed again, not left behind as an empty one.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs a writable string rather than a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "ferrix-process-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The stream is a temporary that closes at the end of its statement. This matters because Linux
// refuses to execute a file that is still open for writing. The permissions then replace the whole
// mode, whatever the umask was at creation.
void WriteScript(const fs::path& p, const std::string& body, fs::perms perms) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, perms);
}

// The argument after the script becomes $0, so "$@" starts at the empty string. printf repeats its
// format for each argument, which makes empty ones visible as [] and shows that * and $HOME were
// not expanded on the way.
TEST(RunCombinedTest, CapturesBothStreamsInOrderAndArgumentsVerbatim) {
  auto r =
      RunCombined({"/bin/sh", "-c", "echo out1; echo err1 >&2; echo out2; printf '[%s]' \"$@\"",
                   "sh", "", "a b", "*", "$HOME"});
  ASSERT_TRUE(r.ok()) << r.error->message;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "out1\nerr1\nout2\n[][a b][*][$HOME]");
}

TEST(RunCombinedTest, ReportsExitStatusAndSignalsKeepingOutput) {
  auto exited = RunCombined({"sh", "-c", "echo partial; exit 3"});
  ASSERT_FALSE(exited.ok());
  EXPECT_EQ(exited.error->message, "exit status 3");
  EXPECT_EQ(exited.exit_code, 3);
  EXPECT_EQ(exited.output, "partial\n");

  // $$ is the shell's own process id, so the child dies by a signal and has no exit status to
  // report.
  auto killed = RunCombined({"sh", "-c", "kill -KILL $$"});
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(killed.error->message, "signal: killed");
  EXPECT_EQ(killed.exit_code, -1);
}

// A bare name fails in the PATH search and reads "exec: ...", while a name with a slash skips the
// search and fails at the start itself, reading "fork/exec ...".
TEST(RunCombinedTest, MissingOrUnusableProgramsAreNamed) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  auto missing = RunCombined({"ferrix-no-such-tool", "size"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->message,
            "exec: \"ferrix-no-such-tool\": executable file not found in $PATH");

  auto absent = RunCombined({"/nonexistent/dir/rclone"});
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error->message, "fork/exec /nonexistent/dir/rclone: no such file or directory");

  TempDir dir;
  fs::path plain = dir.path() / "plain";
  // No execute bit is set for anyone, so the start is refused even when the tests run as root.
  WriteScript(plain, "echo hi", fs::perms::owner_read | fs::perms::owner_write);
  auto denied = RunCombined({plain.string()});
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error->message, "fork/exec " + plain.string() + ": permission denied");

  auto empty = RunCombined({""});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error->message, "exec: \"\": executable file not found in $PATH");
}

// Only the third entry holds a usable program: a/tool is a directory and b/tool can be read but
// not executed. The search has to pass over both instead of stopping at the first matching name.
TEST(LookPathTest, SearchesPathInOrderSkippingDirectoriesAndNonExecutables) {
  TempDir dir;
  fs::create_directories(dir.path() / "a" / "tool");  // a directory named like the tool
  fs::create_directories(dir.path() / "b");
  fs::create_directories(dir.path() / "c");
  WriteScript(dir.path() / "b" / "tool", "echo b", fs::perms::owner_read);
  WriteScript(dir.path() / "c" / "tool", "echo c \"$@\"", fs::perms::owner_all);
  // The last entry ends in a slash, and the path expected below still has a single one between
  // directory and name.
  std::string list = (dir.path() / "a").string() + ":" + (dir.path() / "b").string() + ":" +
                     (dir.path() / "c").string() + "/";
  ScopedEnv path("PATH", list);

  auto found = LookPath("tool");
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(*found, (dir.path() / "c" / "tool").string());

  auto r = RunCombined({"tool", "x"});
  ASSERT_TRUE(r.ok()) << r.error->message;
  EXPECT_EQ(r.output, "c x\n");
}

TEST(LookPathTest, RefusesProgramsFoundThroughRelativeEntries) {
  TempDir dir;
  WriteScript(dir.path() / "tool", "echo here", fs::perms::owner_all);
  fs::path old = fs::current_path();
  // The tool has to lie in the current directory for the empty PATH entry to find it.
  fs::current_path(dir.path());
  {
    ScopedEnv path("PATH", "/nonexistent::/bin");  // the empty entry means "."
    auto r = RunCombined({"tool"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->message,
              "exec: \"tool\": cannot run executable found relative to current directory");
    // Naming it by a path with a slash is explicit and allowed.
    auto explicit_run = RunCombined({"./tool"});
    EXPECT_TRUE(explicit_run.ok());
    EXPECT_EQ(explicit_run.output, "here\n");
  }
  {
    // An empty PATH finds nothing, not even sh, so no built-in list of directories steps in.
    ScopedEnv path("PATH", "");
    EXPECT_EQ(LookPath("sh").error().message, "exec: \"sh\": executable file not found in $PATH");
  }
  // Leave the directory before the destructor of dir deletes it, or later tests would run in one
  // that is gone.
  fs::current_path(old);
}

TEST(RunCombinedTest, InheritsEnvironmentAndDirectoryButNoStdinOrDescriptors) {
  TempDir dir;
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  ScopedEnv var("FERRIX_PROCESS_TEST", "value 1");
  // An open descriptor without close-on-exec must not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  // A number below 3 would name one of the child's own standard streams, which are open anyway,
  // and the check in the script would mean nothing.
  ASSERT_GE(leaked, 3);
  // cat ends at once and prints nothing because standard input is the null device; with an
  // inherited terminal it would wait for input.
  auto r = RunCombined({"/bin/sh", "-c",
                        "echo \"$FERRIX_PROCESS_TEST\"; pwd; cat; "
                        "if [ -e /proc/$$/fd/$1 ]; then echo open; else echo closed; fi",
                        "sh", std::to_string(leaked)});
  ::close(leaked);
  fs::current_path(old);
  ASSERT_TRUE(r.ok()) << r.error->message;
  EXPECT_EQ(r.output, "value 1\n" + fs::canonical(dir.path()).string() + "\nclosed\n");
}

TEST(RunCombinedTest, LargeOutputAndParallelRuns) {
  // Three million bytes are far more than a pipe holds, so the child can finish only if the parent
  // reads while it runs. The zero bytes also show that output is kept by length, not cut at the
  // first NUL.
  auto big = RunCombined({"/bin/sh", "-c", "head -c 3000000 /dev/zero; echo end >&2"});
  ASSERT_TRUE(big.ok());
  ASSERT_EQ(big.output.size(), 3000004u);
  EXPECT_EQ(big.output.substr(3000000), "end\n");

  std::vector<std::future<ProcessResult>> runs;
  for (int i = 0; i < 16; ++i) {
    runs.push_back(std::async(std::launch::async, [i] {
      // Output and exit status carry the same number, so results mixed up between threads would
      // show: run 5 must give "2\n" and status 2.
      return RunCombined({"/bin/sh", "-c", "echo $1; exit $1", "sh", std::to_string(i % 3)});
    }));
  }
  for (int i = 0; i < 16; ++i) {
    ProcessResult r = runs[i].get();
    EXPECT_EQ(r.output, std::to_string(i % 3) + "\n");
    EXPECT_EQ(r.exit_code, i % 3);
    EXPECT_EQ(r.ok(), i % 3 == 0);
  }
}

TEST(RunCombinedTest, ChildrenStartWithTheirOwnMaskWhileTheProcessKeepsItsOwn) {
  // The strict mask stands for the process's own; children must print 0022 although eight threads
  // start them at the same time.
  const mode_t before = ::umask(077);
  SetChildUmask(022);
  std::vector<std::future<ProcessResult>> runs;
  for (int i = 0; i < 8; ++i) {
    runs.push_back(std::async(std::launch::async, [] {
      return RunCombined({"/bin/sh", "-c", "umask"});
    }));
  }
  for (auto& run : runs) EXPECT_EQ(run.get().output, "0022\n");
  // umask returns the mask it replaces, so this one call checks that 077 survived the runs and
  // restores the earlier mask.
  EXPECT_EQ(::umask(before), 077u);
}

}  // namespace
}  // namespace ferrix::base
