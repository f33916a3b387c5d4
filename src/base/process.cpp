#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace ferrix::base {
namespace {

// Quotes a name the way error texts of the exec family show it.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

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
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::atomic<int> g_child_umask{-1};
// The mask is the process's: swapped and put back by one spawn at a time.
std::mutex g_spawn_mutex;

}  // namespace

void SetChildUmask(mode_t mask) { g_child_umask = static_cast<int>(mask); }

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

ProcessResult RunCombined(const std::vector<std::string>& argv) {
  ProcessResult result;
  if (argv.empty()) {
    result.error = Error{"exec: no command"};
    return result;
  }
  std::string path;
  if (argv[0].find('/') != std::string::npos) {
    path = argv[0];
  } else {
    auto found = LookPath(argv[0]);
    if (!found) {
      result.error = found.error();
      return result;
    }
    path = *found;
  }
  auto start_error = [&](int err) {
    result.error = Error{fmt::format("fork/exec {}: {}", path, ErrnoText(err))};
    return result;
  };

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return start_error(errno);
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  // Sockets, the database and other runs' pipes stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = 0;
  {
    std::lock_guard lock(g_spawn_mutex);
    const int child_mask = g_child_umask;
    const mode_t own = child_mask < 0 ? 0 : ::umask(static_cast<mode_t>(child_mask));
    rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
    if (child_mask >= 0) ::umask(own);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  write_end.Reset();
  if (rc != 0) return start_error(rc);

  char buf[65536];
  for (;;) {
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  read_end.Reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.error = Error{fmt::format("wait: {}", ErrnoText(errno))};
      return result;
    }
  }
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
  return result;
}

}  // namespace ferrix::base
