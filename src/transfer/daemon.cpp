#include "transfer/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/process.h"
#include "base/strings.h"

extern char** environ;

namespace ferrix::transfer {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr size_t kOutputKept = 64 * 1024;

std::string ErrnoText(int err) {
  const char* d = strerrordesc_np(err);
  std::string s = d ? d : fmt::format("errno {}", err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

base::Result<std::string> RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return base::Err("no random bytes for the daemon's credentials");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// A loopback port nobody listens on right now. Another process may take it
// before the daemon binds it; Start then tries again.
base::Result<int> FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Err("socket: {}", ErrnoText(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  const int err = errno;
  ::close(fd);
  if (port < 0) return base::Err("no free loopback port: {}", ErrnoText(err));
  return port;
}

// The parent's environment without any of the daemon's own remote-control
// settings (one of them could turn the password off), then the credentials.
std::vector<std::string> ChildEnvironment(const std::string& user, const std::string& password) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::string_view(*e).starts_with("RCLONE_RC_")) continue;
    env.emplace_back(*e);
  }
  env.push_back("RCLONE_RC_USER=" + user);
  env.push_back("RCLONE_RC_PASS=" + password);
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct ChildFiles {
  int input;   // the null device
  int output;  // write end of the output pipe
  int report;  // write end of the pipe that carries a failed exec's errno
  int umask;   // the tool mask, or -1 to keep this process's
};

// In the forked child: only async-signal-safe calls from here on.
[[noreturn]] void RunChild(const char* program, char* const* argv, char* const* envp,
                           const ChildFiles& files, pid_t parent) {
  // Dies with the parent; a parent already gone before the line above took
  // effect is caught by the check after it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  ::setpgid(0, 0);
  if (files.umask >= 0) ::umask(static_cast<mode_t>(files.umask));
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  if (::dup2(files.input, STDIN_FILENO) < 0 || ::dup2(files.output, STDOUT_FILENO) < 0 ||
      ::dup2(files.output, STDERR_FILENO) < 0) {
    ::_exit(127);
  }
  // Everything else closes: sockets, the database, other runs' pipes. The
  // report pipe closes itself on exec.
  const auto report = static_cast<unsigned>(files.report);
  if (report > 3) ::close_range(3, report - 1, 0);
  ::close_range(report + 1, ~0U, 0);
  ::execve(program, argv, envp);
  const int err = errno;
  [[maybe_unused]] ssize_t n = ::write(files.report, &err, sizeof err);
  ::_exit(127);
}

// How the child ended, in the words base::RunCombined uses.
std::string EndText(int code, int status) {
  if (code == CLD_EXITED) return fmt::format("exited during the start: exit status {}", status);
  if (code == CLD_KILLED || code == CLD_DUMPED) {
    const char* d = sigdescr_np(status);
    return fmt::format("exited during the start: signal: {}", d ? d : "unknown");
  }
  return "exited during the start";
}

std::string MillisText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

base::Result<std::unique_ptr<Daemon>> Daemon::Start(const DaemonOptions& options) {
  std::string tool = options.tool;
  if (tool.empty()) {
    const char* env = std::getenv("RCLONE_PATH");
    tool = env && *env ? env : "rclone";
  }
  auto program = base::LookPath(tool);
  if (!program) return base::Err(program.error());

  // A port taken between the probe and the daemon's bind is tried again.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    std::unique_ptr<Daemon> d(new Daemon());
    d->grace_ = options.stop_grace;
    if (auto s = d->Launch(*program, options); !s) return base::Err(s.error());
    d->client_ = std::make_unique<RcClient>(
        RcEndpoint{fmt::format("http://127.0.0.1:{}", d->port_), d->user_, d->password_, {}});
    auto ready = d->AwaitAnswer(options);
    if (ready) return d;
    d->Stop();  // also takes the rest of the tool's output
    if (attempt == kAttempts || d->Output().find("address already in use") == std::string::npos) {
      return base::Err("{}", d->StartError(ready.error().message));
    }
  }
}

base::Status Daemon::Launch(const std::string& program, const DaemonOptions& options) {
  auto port = FreePort();
  if (!port) return base::Err(port.error());
  port_ = *port;
  auto user = RandomHex(8);
  auto password = RandomHex(24);
  if (!user) return base::Err(user.error());
  if (!password) return base::Err(password.error());
  user_ = "ferrix-" + *user;
  password_ = *password;

  std::vector<std::string> args = {
      program,     "rcd",
      "--rc-addr", fmt::format("127.0.0.1:{}", port_),
      "--config",  options.config_path.empty() ? "/dev/null" : options.config_path};
  args.insert(args.end(), options.flags.begin(), options.flags.end());
  std::vector<std::string> env = ChildEnvironment(user_, password_);
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);

  auto fail = [&](std::string_view what) {
    return base::Err("fork/exec {}: {}: {}", program, what, ErrnoText(errno));
  };
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (input < 0) return fail("open /dev/null");
  int out[2] = {-1, -1}, report[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0 ||
      ::pipe2(wake_fd_, O_CLOEXEC) != 0) {
    const int err = errno;
    for (int fd : {input, out[0], out[1], report[0], report[1]}) {
      if (fd >= 0) ::close(fd);
    }
    errno = err;
    return fail("pipe");
  }
  const std::optional<mode_t> mask = base::ChildUmask();
  const int child_mask = mask ? static_cast<int>(*mask) : -1;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    RunChild(program.c_str(), argv.data(), envp.data(), {input, out[1], report[1], child_mask},
             parent);
  }
  const int fork_errno = errno;
  for (int fd : {input, out[1], report[1]}) ::close(fd);
  output_fd_ = out[0];
  ::fcntl(output_fd_, F_SETFL, O_NONBLOCK);  // a drain at the stop never waits
  if (pid < 0) {
    ::close(report[0]);
    errno = fork_errno;
    return fail("fork");
  }
  pid_ = pid;
  reader_ = std::thread([this] { ReadOutput(); });

  // The report pipe closes on a successful exec; an errno on it means none.
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == sizeof exec_errno) {
    Stop();
    return base::Err("fork/exec {}: {}", program, ErrnoText(exec_errno));
  }
  return {};
}

base::Status Daemon::AwaitAnswer(const DaemonOptions& options) {
  const auto deadline = Clock::now() + options.start_timeout;
  for (;;) {
    {
      std::lock_guard lock(life_mutex_);
      if (Ended()) return base::Err("{}", EndText(end_code_, end_status_));
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    auto answer = Post("core/version", json::object(), std::max<long>(left, 1));
    if (answer && answer->contains("version")) return {};
    ::poll(nullptr, 0, 5);
    if (Clock::now() >= deadline) break;
  }
  return base::Err("did not answer within {}", MillisText(options.start_timeout));
}

base::Result<json> Daemon::Post(std::string_view method, const json& params, long timeout_ms) {
  if (stopped_) return base::Err("calling {}: the daemon is stopped", method);
  return client_->Call(method, params, std::chrono::milliseconds(timeout_ms));
}

base::Result<json> Daemon::Call(std::string_view method, const json& params) {
  return Post(method, params, 0);
}

base::Result<json> Daemon::Call(std::string_view method, const json& params,
                                std::chrono::milliseconds timeout) {
  return Post(method, params, std::max<long>(0, static_cast<long>(timeout.count())));
}

std::optional<std::string> Daemon::EndReason() {
  std::lock_guard lock(life_mutex_);
  if (stopped_ || !Ended()) return std::nullopt;
  if (end_code_ == CLD_EXITED) return fmt::format("exit status {}", end_status_);
  const char* d = sigdescr_np(end_status_);
  return fmt::format("signal: {}", d ? base::ToLower(d) : "unknown");
}

// With life_mutex_ held. True once the child has ended; it stays a zombie
// (so that its pid and group id cannot be reused) until Stop reaps it.
bool Daemon::Ended() {
  if (ended_ || pid_ <= 0) return true;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 || info.si_pid == pid_) {
    ended_ = true;
    end_code_ = info.si_code;
    end_status_ = info.si_status;
  }
  return ended_;
}

void Daemon::Stop() {
  std::lock_guard lock(life_mutex_);
  stopped_ = true;
  if (pid_ > 0 && !reaped_) {
    if (!Ended()) {
      // The group, so that whatever the tool started goes too.
      if (::kill(-pid_, SIGTERM) != 0) ::kill(pid_, SIGTERM);
      const auto deadline = Clock::now() + grace_;
      while (!Ended() && Clock::now() < deadline) ::poll(nullptr, 0, 2);
    }
    // Also whatever is left of the group after the tool ended; the unreaped
    // child keeps the group id from being reused.
    if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
    pid_t got;
    do {
      got = ::waitpid(pid_, nullptr, 0);
    } while (got < 0 && errno == EINTR);
    reaped_ = true;
  }
  if (reader_.joinable()) {
    [[maybe_unused]] ssize_t n = ::write(wake_fd_[1], "x", 1);
    reader_.join();
  }
  for (int* fd : {&output_fd_, &wake_fd_[0], &wake_fd_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

Daemon::~Daemon() { Stop(); }

// The reader thread: keeps the tail of the tool's output until it ends or
// Stop wakes it.
void Daemon::ReadOutput() {
  for (;;) {
    pollfd fds[2] = {{output_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // At the stop, what is already there is taken, then the thread ends.
    if (!Drain() || fds[1].revents != 0) return;
  }
}

// Reads what the pipe holds now; false at its end.
bool Daemon::Drain() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(output_fd_, buf, sizeof buf);
    if (n == 0) return false;
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    std::lock_guard lock(output_mutex_);
    output_.append(buf, static_cast<size_t>(n));
    if (output_.size() > kOutputKept) output_.erase(0, output_.size() - kOutputKept);
  }
}

std::string Daemon::Output() const {
  std::lock_guard lock(output_mutex_);
  return output_;
}

std::string Daemon::StartError(std::string_view what) const {
  std::string out(base::TrimSpace(Output()));
  return fmt::format("rclone rcd {}: {}", what, out.empty() ? "no output" : out);
}

}  // namespace ferrix::transfer
