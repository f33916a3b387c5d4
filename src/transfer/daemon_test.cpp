/*
 * Exercises Daemon end to end against the installed transfer tool, and against small shell scripts
 * where a tool must misbehave. The fixture gives each of its tests a scratch folder and an options
 * struct; a test adjusts the options, starts a daemon, calls it, then checks the answers, the
 * files on disk or the process table. Liveness is read from /proc instead of being asked of the
 * Daemon object, so the checks still work once that object is gone. One test runs this same binary
 * again as a helper process, because the parent it kills must not be the test runner itself.
 */
#include "transfer/daemon.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/test_temp_dir.h"

namespace ferrix::transfer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

using base::testing::TempDir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is destroyed at the end of its statement, so the file is flushed and closed
// before the mode changes. That order matters for scripts: Linux refuses to execute a file that is
// still open for writing.
void WriteFile(const std::string& path, const std::string& text, bool executable = false) {
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all);
}

// A process that still runs: present in /proc and not a zombie waiting for
// a reaper.
bool Running(pid_t pid) {
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the
  // search is for the last one. In "1234 (rclone) S 1" it is at index 12, and the state letter at
  // index 14. A process that is gone gives an empty text, hence false.
  const std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  return stat[paren + 2] != 'Z';
}

// Waits a generous while for the process to be gone.
bool GoneSoon(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Running(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The definitions file exists but is empty, so no named remotes are defined and the tests pass
    // plain local paths as the file system.
    WriteFile(dir_ / "rclone.conf", "");
    options_.config_path = dir_ / "rclone.conf";
  }

  std::unique_ptr<Daemon> StartDaemon() {
    // ASSERT macros return void and cannot be used in a function with a result. The failure is
    // recorded here and null returned, so each caller has to assert the pointer before using it.
    auto d = Daemon::Start(options_);
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message);
    return d ? std::move(*d) : nullptr;
  }

  TempDir dir_;
  DaemonOptions options_;
};

TEST_F(DaemonTest, ListsAndMovesLocalFiles) {
  const std::string data = dir_ / "data";
  fs::create_directories(data);
  WriteFile(data + "/a.csv", "AAAA");
  WriteFile(data + "/b.csv", "BBBBBB");
  auto d = StartDaemon();
  ASSERT_TRUE(d);

  auto listed = d->Call("operations/list", {{"fs", data}, {"remote", ""}});
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  std::set<std::string> names;
  for (const json& item : (*listed)["list"]) {
    names.insert(item["Name"].get<std::string>());
    if (item["Name"] == "b.csv") {
      EXPECT_EQ(item["Size"], 6);
    }
  }
  // Comparing whole sets catches an unexpected extra entry as well as a missing one, and does not
  // depend on the listing order.
  EXPECT_EQ(names, (std::set<std::string>{"a.csv", "b.csv"}));

  auto moved = d->Call(
      "operations/movefile",
      {{"srcFs", data}, {"srcRemote", "a.csv"}, {"dstFs", data}, {"dstRemote", "daily.csv"}});
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  // A copy would pass the content check below too; only the missing source shows that the file was
  // moved.
  EXPECT_FALSE(fs::exists(data + "/a.csv"));
  EXPECT_EQ(ReadFile(data + "/daily.csv"), "AAAA");
  EXPECT_EQ(ReadFile(data + "/b.csv"), "BBBBBB");
}

TEST_F(DaemonTest, AnswersVersionFromSeveralThreads) {
  auto d = StartDaemon();
  ASSERT_TRUE(d);
  auto version = d->Call("core/version", json::object());
  ASSERT_TRUE(version.has_value()) << version.error().message;
  EXPECT_THAT((*version)["version"].get<std::string>(), ::testing::StartsWith("v"));

  // The threads share one Daemon and make 40 calls in total. They only count failures, and the
  // joins come before the counter is read and before the daemon goes out of scope, as both are
  // captured by reference.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!d->Call("core/version", json::object())) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

TEST_F(DaemonTest, ErrorsCarryTheDaemonsText) {
  auto d = StartDaemon();
  ASSERT_TRUE(d);
  struct Case {
    const char* method;
    json params;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"no/such/call", json::object(), "couldn't find method \"no/such/call\""},
      {"operations/list", {{"fs", dir_ / "missing"}, {"remote", ""}}, "directory not found"},
      {"operations/movefile",
       {{"srcFs", dir_.path()},
        {"srcRemote", "absent.csv"},
        {"dstFs", dir_.path()},
        {"dstRemote", "x.csv"}},
       "object not found"},
  };
  for (const Case& c : cases) {
    auto answer = d->Call(c.method, c.params);
    // Reading the error requires a failed result, so an unexpected success must end the test here.
    ASSERT_FALSE(answer.has_value()) << c.method;
    EXPECT_THAT(answer.error().message, HasSubstr(c.text)) << c.method;
  }
  // The daemon still answers afterwards.
  EXPECT_TRUE(d->Call("core/version", json::object()).has_value());
}

TEST_F(DaemonTest, CredentialsStayOffTheCommandLine) {
  auto d = StartDaemon();
  ASSERT_TRUE(d);
  std::string cmdline = ReadFile(fmt::format("/proc/{}/cmdline", d->pid()));
  // The kernel separates the arguments with NUL bytes. With spaces instead, one substring can span
  // several arguments and also pin their order.
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_THAT(cmdline, HasSubstr(fmt::format("rcd --rc-addr 127.0.0.1:{}", d->port())));

  std::string password, user;
  std::istringstream environ(ReadFile(fmt::format("/proc/{}/environ", d->pid())));
  for (std::string var; std::getline(environ, var, '\0');) {
    // The prefix "RCLONE_RC_PASS=" is 15 characters long, and so is the one for the user, so both
    // values start at offset 15.
    if (var.starts_with("RCLONE_RC_PASS=")) password = var.substr(15);
    if (var.starts_with("RCLONE_RC_USER=")) user = var.substr(15);
  }
  // These checks must precede the negative ones: every string contains the empty string, so a
  // variable that was not found would make those fail with a misleading message.
  ASSERT_GE(password.size(), 32u);
  ASSERT_FALSE(user.empty());
  EXPECT_THAT(cmdline, Not(HasSubstr(password)));
  EXPECT_THAT(cmdline, Not(HasSubstr(user)));

  // Without the credentials, or with a wrong password, the daemon refuses.
  const std::string url = fmt::format("http://127.0.0.1:{}/core/version", d->port());
  // The body goes to /dev/null and -w prints the status code, which leaves "401" as the entire
  // output. The --noproxy option keeps a proxy set in the environment from taking the loopback
  // request.
  const std::vector<std::vector<std::string>> requests = {
      {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*", "-X", "POST", "-H",
       "Content-Type: application/json", "-d", "{}", url},
      {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*", "-u",
       user + ":wrong", "-X", "POST", "-H", "Content-Type: application/json", "-d", "{}", url},
  };
  for (const auto& argv : requests) {
    const base::ProcessResult r = base::RunCombined(argv);
    EXPECT_EQ(r.output, "401");
  }
}

TEST_F(DaemonTest, StopLeavesNoProcess) {
  auto d = StartDaemon();
  ASSERT_TRUE(d);
  // The pid is copied because it is still needed after the Daemon object is destroyed.
  const pid_t pid = d->pid();
  ASSERT_TRUE(Running(pid));
  d->Stop();
  // There is no polling here: Stop has to reap the child before it returns, so the process must be
  // gone already.
  EXPECT_FALSE(Running(pid));
  auto after = d->Call("core/version", json::object());
  ASSERT_FALSE(after.has_value());
  EXPECT_THAT(after.error().message, HasSubstr("stopped"));
  d->Stop();  // a second stop is harmless
  d.reset();
  EXPECT_FALSE(Running(pid));
}

TEST_F(DaemonTest, DestructorStopsTheDaemon) {
  pid_t pid = -1;
  {
    auto d = StartDaemon();
    ASSERT_TRUE(d);
    pid = d->pid();
  }
  // Checked without waiting, so the destructor must have finished the whole stop, not merely have
  // sent a signal.
  EXPECT_FALSE(Running(pid));
}

// Not a test of its own: the body of the process that the next test kills.
// It starts a daemon, tells its pid, and waits to be killed.
TEST(DaemonParent, StartAndWait) {
  // In an ordinary run the variable is unset and this body is skipped; otherwise the endless loop
  // at its end would hang the suite.
  const char* pid_file = std::getenv("FERRIX_DAEMON_PID_FILE");
  if (!pid_file) GTEST_SKIP() << "runs only as the helper of DiesWithItsParent";
  DaemonOptions options;
  options.config_path = "/dev/null";
  auto d = Daemon::Start(options);
  ASSERT_TRUE(d.has_value()) << d.error().message;
  // The pid is written under another name and then renamed, which is atomic within a folder. The
  // waiting test polls for the final name, so it cannot read a half-written number.
  WriteFile(std::string(pid_file) + ".tmp", std::to_string((*d)->pid()));
  fs::rename(std::string(pid_file) + ".tmp", pid_file);
  // pause returns after a handled signal, hence the loop. The thread must also stay alive, since
  // the daemon is killed when the thread that started it ends.
  for (;;) ::pause();
}

// The daemon goes when its parent is killed with SIGKILL, which leaves the
// parent no chance to stop it.
TEST_F(DaemonTest, DiesWithItsParent) {
  const std::string pid_file = dir_ / "daemon.pid";
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  // The child replaces itself with a fresh copy of this binary, limited to the helper test. If
  // that fails, _exit leaves without running the destructors and exit handlers inherited from the
  // test runner, such as the one that owns the scratch folder.
  if (parent == 0) {
    ::setenv("FERRIX_DAEMON_PID_FILE", pid_file.c_str(), 1);
    ::execl("/proc/self/exe", "daemon-parent", "--gtest_filter=DaemonParent.StartAndWait",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The pid is read first, but asserted only after the helper has been killed and reaped, so a
  // failed start does not leave the helper behind.
  const pid_t daemon = fs::exists(pid_file) ? std::stoi(ReadFile(pid_file)) : -1;
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  ASSERT_GT(daemon, 0) << "the helper did not start a daemon";
  // The daemon is a grandchild, which this process cannot wait for, and its death follows the
  // helper's with some delay, so it is polled for.
  EXPECT_TRUE(GoneSoon(daemon));
}

// A tool that never answers: the start gives up after its timeout, names it
// with what the tool wrote, and the tool and its own child are gone.
TEST_F(DaemonTest, ToolThatNeverAnswersTimesOut) {
  const std::string pids = dir_ / "pids";
  options_.tool = dir_ / "fake-rclone";
  // The script records its own pid ($$) and that of a background sleep ($!), then blocks in wait.
  // The second process shows whether the whole process group is ended and not just the direct
  // child.
  WriteFile(options_.tool,
            "#!/bin/sh\necho \"fake tool waiting\"\necho $$ > " + pids +
                "\nsleep 60 &\necho $! >> " + pids + "\nwait\n",
            true);
  options_.start_timeout = std::chrono::seconds(1);
  options_.stop_grace = std::chrono::seconds(1);

  const auto started = std::chrono::steady_clock::now();
  auto d = Daemon::Start(options_);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(d.has_value());
  EXPECT_THAT(d.error().message, HasSubstr("did not answer within 1s"));
  EXPECT_THAT(d.error().message, HasSubstr("fake tool waiting"));
  // A loose bound for slow machines: one second of timeout plus one of grace is expected, while
  // waiting for the script's own end would take 60.
  EXPECT_LT(took, std::chrono::seconds(20));

  std::istringstream list(ReadFile(pids));
  int count = 0;
  for (pid_t pid; list >> pid; ++count) EXPECT_TRUE(GoneSoon(pid)) << pid;
  // Without this count, an empty pid file would let the loop above pass with nothing checked.
  EXPECT_EQ(count, 2);
}

TEST_F(DaemonTest, StartFailuresNameTheCause) {
  const std::string exits = dir_ / "exits";
  WriteFile(exits, "#!/bin/sh\necho 'cannot start: bad setup' >&2\nexit 3\n", true);
  const std::string not_executable = dir_ / "plain";
  WriteFile(not_executable, "#!/bin/sh\n");
  // This file exists and is executable, but its interpreter does not exist. The system reports
  // that as a missing file, so the expected text names the script to tell where it came from.
  const std::string bad_interpreter = dir_ / "bad-interpreter";
  WriteFile(bad_interpreter, "#!/nonexistent/sh\n", true);
  struct Case {
    std::string tool;
    std::vector<std::string> flags;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"", {"--no-such-flag"}, {"exited during the start", "unknown flag: --no-such-flag"}},
      {exits, {}, {"exit status 3", "cannot start: bad setup"}},
      {dir_ / "absent", {}, {"no such file or directory"}},
      {not_executable, {}, {"permission denied"}},
      {bad_interpreter, {}, {"fork/exec " + bad_interpreter + ": no such file or directory"}},
  };
  for (const Case& c : cases) {
    options_.tool = c.tool;
    options_.flags = c.flags;
    auto d = Daemon::Start(options_);
    ASSERT_FALSE(d.has_value()) << c.tool;
    RecordProperty(c.tool.empty() ? "rclone" : c.tool, d.error().message);
    for (const std::string& text : c.texts) {
      EXPECT_THAT(d.error().message, HasSubstr(text)) << c.tool;
    }
  }
}

// Files the daemon writes get the tool mask, not the server's own.
TEST_F(DaemonTest, ChildStartsWithTheToolMask) {
  const std::string data = dir_ / "data";
  fs::create_directories(data);
  WriteFile(data + "/a.csv", "AAAA");
  base::SetChildUmask(0027);
  // The server's own mask is made stricter than the tool mask so that the two give different
  // modes. It belongs to the whole process, so it is put back right after the start.
  const mode_t own = ::umask(0077);
  auto d = StartDaemon();
  ::umask(own);
  ASSERT_TRUE(d);
  auto copied = d->Call(
      "operations/copyfile",
      {{"srcFs", data}, {"srcRemote", "a.csv"}, {"dstFs", data}, {"dstRemote", "out/b.csv"}});
  ASSERT_TRUE(copied) << copied.error().message;
  struct stat st {};
  ASSERT_EQ(::stat((data + "/out/b.csv").c_str(), &st), 0);
  // New files ask for 0666: the tool mask 0027 leaves 0640, while the server's 0077 would have
  // left 0600.
  EXPECT_EQ(st.st_mode & 0777, 0640);
  d->Stop();
  base::SetChildUmask(own);
}

// Calls run side by side, each on a connection of its own, and a call can be
// bounded in time.
TEST_F(DaemonTest, CallsRunSideBySideAndTimeOut) {
  const std::string data = dir_ / "data";
  fs::create_directories(data);
  const std::string mib(1 << 20, 'x');
  for (int i = 0; i < 4; ++i) WriteFile(fmt::format("{}/f{}", data, i), mib);
  WriteFile(data + "/big", mib + mib + mib + mib);
  options_.flags = {"--bwlimit-file", "1M"};  // each copy takes about a second
  auto d = StartDaemon();
  ASSERT_TRUE(d);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value, since the loop changes it while the threads already run.
    threads.emplace_back([&, i] {
      auto r = d->Call("operations/copyfile",
                       {{"srcFs", data},
                        {"srcRemote", fmt::format("f{}", i)},
                        {"dstFs", data},
                        {"dstRemote", fmt::format("out/f{}", i)}},
                       std::chrono::seconds(60));
      if (r) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  // One after the other they would take four seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));

  // At 1 MiB per second the 4 MiB file needs about four seconds, so the limit of 300 ms expires in
  // the middle of the copy.
  auto slow = d->Call("operations/copyfile",
                      {{"srcFs", data}, {"srcRemote", "big"}, {"dstFs", data}, {"dstRemote", "b2"}},
                      std::chrono::milliseconds(300));
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().message, HasSubstr("calling operations/copyfile: "));
  EXPECT_THAT(slow.error().message, HasSubstr("timed out"));
}

// A daemon that ended by itself says how; one stopped on purpose does not.
TEST_F(DaemonTest, EndReasonTellsAKilledDaemon) {
  auto d = StartDaemon();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->EndReason(), std::nullopt);
  ASSERT_EQ(::kill(d->pid(), SIGKILL), 0);
  std::optional<std::string> reason;
  // The kill takes effect asynchronously, so the reason is polled for, up to about two seconds
  // (200 rounds of 10 ms).
  for (int i = 0; i < 200 && !reason; ++i) {
    reason = d->EndReason();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(reason, "signal: killed");
  EXPECT_FALSE(d->Call("core/version", json::object()));
  d->Stop();
  // A stop takes precedence even over an end that was already reported.
  EXPECT_EQ(d->EndReason(), std::nullopt);
}

}  // namespace
}  // namespace ferrix::transfer
