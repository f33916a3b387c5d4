/*
 * Runs the openssl and rclone programs found on the PATH, so both must be installed. A TestCA
 * leaves its certificate files in its own directory, and an Rcd given one passes their paths to
 * the daemon; it keeps only a pointer, so the TestCA must outlive it. An Rcd picks its port once
 * and uses it for each start, which keeps its address the same after Kill and Start. Failures show
 * up as failed checks of the running test.
 */
#pragma once

// Real remote-control daemons of the transfer tool on loopback, for the
// registry's tests: plain http, or https under a CA made for the test with
// the openssl command line. Header only: the server never uses it.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_temp_dir.h"

// POSIX leaves this declaration to the program; the children get the test's own environment
// through it.
extern char** environ;

namespace ferrix::workers::testing {

// The port in the address is 0, which asks the kernel to choose a free one; getsockname then reads
// the choice back. The socket is closed before the return so that the daemon can bind the port.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Tells only that something listens on the port, not that it answers requests. The connection is
// closed at once.
inline bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A file that cannot be opened gives an empty string.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits for the program to end. True only for a normal exit with code 0; a failed start or death
// by a signal is false.
inline bool Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The list must end in a null pointer, as spawn is given no count.
  args.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptors 1 and 2 go to /dev/null so that the program's output stays out of the test's.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A CA and a certificate it signed for 127.0.0.1 and localhost.
struct TestCA {
  base::testing::TempDir dir;
  // The first is the PEM text itself, as a worker's record takes it; the other two are file paths,
  // as the daemon's options take them.
  std::string ca_pem, cert, key;
  TestCA() {
    const std::string ext = dir / "ext.cnf";
    std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    // Three steps that build on each other: a self-signed CA, a server key with its request, and
    // the CA's signature on that request. The first failure skips the rest.
    const bool ok = Run({"openssl",
                         "req",
                         "-x509",
                         "-newkey",
                         "ec",
                         "-pkeyopt",
                         "ec_paramgen_curve:prime256v1",
                         "-nodes",
                         "-keyout",
                         dir / "ca.key",
                         "-out",
                         dir / "ca.pem",
                         "-days",
                         "2",
                         "-subj",
                         "/CN=Ferrix Test CA",
                         "-addext",
                         "basicConstraints=critical,CA:TRUE",
                         "-addext",
                         "keyUsage=critical,keyCertSign,cRLSign"}) &&
                    Run({"openssl", "req", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir / "srv.key",
                         "-out", dir / "srv.csr", "-subj", "/CN=localhost"}) &&
                    Run({"openssl", "x509", "-req", "-in", dir / "srv.csr", "-CA", dir / "ca.pem",
                         "-CAkey", dir / "ca.key", "-CAcreateserial", "-out", dir / "srv.pem",
                         "-days", "2", "-extfile", ext});
    EXPECT_TRUE(ok) << "openssl could not make the test certificates";
    ca_pem = ReadText(dir / "ca.pem");
    cert = dir / "srv.pem";
    key = dir / "srv.key";
  }
};

// `rclone rcd` on a free loopback port, until Kill or the end of the test.
class Rcd {
 public:
  // Returns once the daemon accepts connections, so a test can poll it straight away.
  Rcd(std::string user, std::string pass, const TestCA* tls = nullptr)
      : user_(std::move(user)), pass_(std::move(pass)), tls_(tls), port_(FreePort()) {
    Start();
  }
  ~Rcd() { Kill(); }

  void Start() {
    // The empty config keeps the settings of whoever runs the tests out of the daemon.
    std::vector<std::string> argv = {
        "rclone",    "rcd",      "--rc-addr", "127.0.0.1:" + std::to_string(port_),
        "--rc-user", user_,      "--rc-pass", pass_,
        "--config",  "/dev/null"};
    if (tls_ != nullptr) argv.insert(argv.end(), {"--rc-cert", tls_->cert, "--rc-key", tls_->key});
    std::vector<char*> args;
    // These point into the strings of argv, so argv has to be complete by now: adding to it later
    // could move them.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The spawn returns before the daemon listens, so the port is tried every 50 ms for up to 15
    // s.
    while (!Accepts(port_)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "rclone rcd did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // SIGKILL gives the daemon no chance to shut down in order, like a crash. Waiting for its end
  // means that it is really gone on return and leaves no zombie.
  void Kill() {
    // Makes a second Kill harmless, as when the destructor follows a test's own call. It also
    // keeps -1 from kill, where it would mean every process the test may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string url() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
  }
  int port() const { return port_; }

 private:
  std::string user_, pass_;
  const TestCA* tls_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace ferrix::workers::testing
