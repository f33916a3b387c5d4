#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/strings.h"

extern char** environ;

namespace ferrix::base {
namespace {

std::string LowerFirst(const char* text) {
  std::string s = text ? text : "unknown error";
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string ErrnoText(int err) {
  const char* d = strerrordesc_np(err);
  return d ? LowerFirst(d) : fmt::format("errno {}", err);
}

std::string SignalText(int sig) {
  const char* d = sigdescr_np(sig);
  return d ? LowerFirst(d) : fmt::format("signal {}", sig);
}

// 0 when path is a file that may be executed, else the errno explaining why not.
int CheckExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if ((st.st_mode & 0111) == 0) return EACCES;
  return 0;
}

// Joins a directory of PATH and a file name, dropping the redundant "./".
std::string JoinDir(std::string_view dir, std::string_view file) {
  if (dir == ".") return std::string(file);
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out != "/") out.push_back('/');
  out.append(file);
  return out;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::atomic<int> g_child_umask{-1};
// The mask is the process's: swapped and put back by one spawn at a time.
std::mutex g_spawn_mutex;

using Clock = std::chrono::steady_clock;

// Milliseconds from now until `at`, rounded up, for poll; 0 when past.
int MillisUntil(Clock::time_point at) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 60'000));
}

// Stops a child past its deadline in steps: SIGTERM to its group, SIGKILL
// after the grace time, and after one more grace time gives up on output
// still held open by something that left the group.
class Stopper {
 public:
  Stopper(pid_t pid, const RunLimits* limits)
      : pid_(pid), limits_(limits), next_(limits ? limits->deadline : Clock::time_point::max()) {}

  // Poll timeout in milliseconds until the next step; -1 without a deadline.
  int Timeout() const {
    if (!limits_) return -1;
    const int left = MillisUntil(next_);
    return limits_->stop && step_ == 0 ? std::min(left, 50) : left;
  }
  bool Due() const {
    if (!limits_) return false;
    if (step_ == 0 && limits_->stop && limits_->stop->load()) return true;
    return Clock::now() >= next_;
  }
  bool TimedOut() const { return step_ > 0; }
  bool GaveUp() const { return step_ > 2; }

  // Takes the next step; the child is not reaped yet, so its pid still names it.
  void Step() {
    ++step_;
    if (step_ == 1) Signal(SIGTERM);
    if (step_ == 2) Signal(SIGKILL);
    next_ = Clock::now() + limits_->grace;
  }

 private:
  void Signal(int sig) {
    if (::kill(-pid_, sig) != 0) ::kill(pid_, sig);
  }

  pid_t pid_;
  const RunLimits* limits_;
  Clock::time_point next_;
  int step_ = 0;
};

}  // namespace

void SetChildUmask(mode_t mask) { g_child_umask = static_cast<int>(mask); }

std::optional<mode_t> ChildUmask() {
  const int mask = g_child_umask;
  if (mask < 0) return std::nullopt;
  return static_cast<mode_t>(mask);
}

Result<std::string> LookPath(std::string_view file) {
  if (file.find('/') != std::string_view::npos) {
    std::string path(file);
    if (int err = CheckExecutable(path); err != 0) {
      return Err("exec: {}: {}", Quote(file), ErrnoText(err));
    }
    return path;
  }
  const char* env = std::getenv("PATH");
  std::string_view list = env ? env : "";
  while (!list.empty()) {
    size_t colon = list.find(':');
    std::string_view dir = list.substr(0, colon);
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    if (dir.empty()) dir = ".";
    std::string path = JoinDir(dir, file);
    if (CheckExecutable(path) != 0) continue;
    // A program found through a relative PATH entry would be whatever sits in
    // the current directory; refuse it rather than run it.
    if (path.front() != '/') {
      return Err("exec: {}: cannot run executable found relative to current directory",
                 Quote(file));
    }
    return path;
  }
  return Err("exec: {}: executable file not found in $PATH", Quote(file));
}

namespace {

// Reads the child's output to its end while feeding `input` (when given) to
// its standard input, so that neither side waits on a full buffer.
// Past a deadline the stopper's steps run between reads.
void Exchange(int out_fd, Fd& in, std::string_view input, std::string& output, Stopper& stopper) {
  char buf[65536];
  for (;;) {
    if (in.get() >= 0 && input.empty()) in.Reset();  // end of file for the child
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {in.get(), POLLOUT, 0}};
    const int ready = ::poll(fds, in.get() >= 0 ? 2 : 1, stopper.Timeout());
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) fds[0].revents = fds[1].revents = 0;
    if (in.get() >= 0 && fds[1].revents != 0) {
      // A socket, so that a child which stops reading gives EPIPE, not SIGPIPE.
      ssize_t n = ::send(in.get(), input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        input.remove_prefix(static_cast<size_t>(n));
      } else if (errno != EINTR && errno != EAGAIN) {
        in.Reset();
      }
    }
    if (fds[0].revents != 0) {
      ssize_t n = ::read(out_fd, buf, sizeof buf);
      if (n > 0) {
        output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    if (stopper.Due()) {
      stopper.Step();
      if (stopper.GaveUp()) break;
    }
  }
  in.Reset();
}

// The program to start: argv[0] itself when it holds a "/", else its place
// in PATH.
Result<std::string> ProgramPath(const std::string& argv0) {
  if (argv0.find('/') != std::string::npos) return argv0;
  return LookPath(argv0);
}

// Standard input from input_fd (or /dev/null when it is -1), standard output
// and error both to out_fd, nothing else open.
void SetUpFiles(posix_spawn_file_actions_t* actions, int input_fd, int out_fd) {
  if (input_fd >= 0) {
    posix_spawn_file_actions_adddup2(actions, input_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions, out_fd, STDERR_FILENO);
  // Sockets, the database and other runs' pipes stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

void SetUpAttributes(posix_spawnattr_t* attr, bool own_group) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A group of its own, so that a deadline stops whatever the child started.
  if (own_group) {
    posix_spawnattr_setpgroup(attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(attr, flags);
}

// Starts the child; 0 or the errno of the failed start.
int Spawn(const std::string& path, const std::vector<std::string>& argv, int input_fd, int out_fd,
          bool own_group, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  SetUpFiles(&actions, input_fd, out_fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  SetUpAttributes(&attr, own_group);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int rc = 0;
  {
    std::lock_guard lock(g_spawn_mutex);
    const int child_mask = g_child_umask;
    const mode_t own = child_mask < 0 ? 0 : ::umask(static_cast<mode_t>(child_mask));
    rc = ::posix_spawn(pid, path.c_str(), &actions, &attr, args.data(), environ);
    if (child_mask >= 0) ::umask(own);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Waits for the child's end. The output may end before the child does: the
// deadline still holds.
Result<int> Reap(pid_t pid, const RunLimits* limits, Stopper& stopper) {
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, limits && !stopper.GaveUp() ? WNOHANG : 0);
    if (got == pid) return status;
    if (got < 0) {
      if (errno == EINTR) continue;
      return Err("wait: {}", ErrnoText(errno));
    }
    if (stopper.Due()) stopper.Step();
    ::poll(nullptr, 0, std::min(stopper.Timeout(), 20));
  }
}

// The exit code, and the error any end but exit status 0 gives.
void SetEnd(ProcessResult& result, int status) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
    if (result.exit_code != 0)
      result.error = Error{fmt::format("exit status {}", result.exit_code)};
  } else if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    result.error = Error{text};
  } else {
    result.error = Error{fmt::format("exit status unknown ({})", status)};
  }
}

ProcessResult Run(const std::vector<std::string>& argv, std::optional<std::string_view> input,
                  const RunLimits* limits) {
  ProcessResult result;
  if (limits && Clock::now() >= limits->deadline) {
    result.timed_out = true;
    result.error = Error{"deadline passed before the start"};
    return result;
  }
  if (limits && limits->stop && limits->stop->load()) {
    result.timed_out = true;
    result.error = Error{"stopped before the start"};
    return result;
  }
  if (argv.empty()) {
    result.error = Error{"exec: no command"};
    return result;
  }
  auto path = ProgramPath(argv[0]);
  if (!path) {
    result.error = path.error();
    return result;
  }
  auto start_error = [&](int err) {
    result.error = Error{fmt::format("fork/exec {}: {}", *path, ErrnoText(err))};
    return result;
  };

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return start_error(errno);
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  Fd input_parent, input_child;
  if (input) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return start_error(errno);
    input_parent.Reset(pair[0]);
    input_child.Reset(pair[1]);
  }

  pid_t pid = 0;
  const int rc =
      Spawn(*path, argv, input ? input_child.get() : -1, write_end.get(), limits != nullptr, &pid);
  write_end.Reset();
  input_child.Reset();
  if (rc != 0) return start_error(rc);

  Stopper stopper(pid, limits);
  Exchange(read_end.get(), input_parent, input.value_or(std::string_view()), result.output,
           stopper);
  read_end.Reset();

  auto status = Reap(pid, limits, stopper);
  if (!status) {
    result.error = status.error();
    return result;
  }
  result.timed_out = stopper.TimedOut();
  SetEnd(result, *status);
  return result;
}

}  // namespace

ProcessResult RunCombined(const std::vector<std::string>& argv) {
  return Run(argv, std::nullopt, nullptr);
}

ProcessResult RunCombined(const std::vector<std::string>& argv, const RunLimits& limits) {
  return Run(argv, std::nullopt, &limits);
}

ProcessResult RunCombinedWithInput(const std::vector<std::string>& argv, std::string_view input) {
  return Run(argv, input, nullptr);
}

}  // namespace ferrix::base
