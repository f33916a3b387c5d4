/*
 * Drives the server over real loopback TCP sockets and checks what comes back. Conn is a blocking
 * client that writes raw bytes and cuts responses out of a buffer, so broken or partial requests
 * are as easy to send as good ones. LiveServer registers the routes and log callbacks; Start then
 * listens on a free port and runs Serve in a thread of its own, so a test adds its extra routes
 * before calling it. Handlers and log callbacks fill strings that the test thread also reads,
 * which is why both sides take mu_.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/steps.h"

namespace ferrix::http {
namespace {

// A blocking loopback client speaking raw bytes.
class Conn {
 public:
  explicit Conn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    timeval tv{.tv_sec = 30, .tv_usec = 0};  // a hung server fails the test, not the run
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  // Leaves -1 in the source so that its destructor does not close the descriptor now owned here.
  // The tests that keep connections in a std::vector depend on this.
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}

  // Loops because send may take just part of the data. MSG_NOSIGNAL turns a write to a closed
  // connection into an error instead of a SIGPIPE that would kill the test process; the error
  // surfaces as an exception, which the trickle helper in SlowClientsAreCutOff uses as its stop
  // signal.
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Half-close: the server sees the end of the input while its answer can still be read here.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads until EOF (or the timeout).
  std::string ReadAll() {
    // Starts with what Fill had read past the last response, so surplus bytes from the server show
    // up in the result instead of being lost.
    std::string out = std::move(buf_);
    buf_.clear();
    char tmp[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return out;
      out.append(tmp, static_cast<size_t>(n));
    }
  }

  struct Response {
    std::string head;  // status line and headers
    std::string body;
    int status = 0;
    std::string Header(std::string_view name) const {
      // The leading line break ties the match to the start of a header line, so a name inside a
      // value or a longer name does not match. The comparison is case-sensitive.
      std::string needle = "\r\n" + std::string(name) + ": ";
      size_t at = head.find(needle);
      if (at == std::string::npos) return "";
      at += needle.size();
      return head.substr(at, head.find("\r\n", at) - at);
    }
  };

  // One response, delimited by Content-Length; status 0 when the connection closed first.
  Response ReadResponse(bool head_request = false) {
    Response r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return r;
    }
    // Keeps the line break that ends the last header, since Header looks for it to find the end of
    // a value; the blank line after it is dropped from the buffer. Bytes beyond that stay for the
    // body or the next pipelined response.
    r.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    // In "HTTP/1.1 200 OK" the version takes 8 characters and the space one, so the code is the
    // three characters from offset 9.
    r.status = std::stoi(r.head.substr(9, 3));
    std::string cl = r.Header("Content-Length");
    // An answer to HEAD may announce a length but carries no body; waiting for one would block
    // until the receive timeout. A missing length, as in a 100 response, counts as 0 too.
    size_t length = cl.empty() || head_request ? 0 : std::stoul(cl);
    while (buf_.size() < length) {
      if (!Fill()) break;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, std::min(length, buf_.size()));
    return r;
  }

  // False on a close, an error or the 30 second timeout alike; callers cannot tell them apart.
  bool Fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

class LiveServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs on the server's threads, hence the lock; the notify wakes WaitForLog.
    router_.Use(RequestLogger([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += line;
      cv_.notify_all();
    }));
    router_.Use(Recovery([this](std::string_view text) {
      std::lock_guard lock(mu_);
      recovery_ += text;
    }));
    router_.GET("/hello", [](Context& c) { c.Text(200, "hello " + c.ClientIP()); });
    router_.GET("/boom", [](Context&) { throw std::runtime_error("handler exploded"); });
    router_.POST("/echo", [](Context& c) { c.Text(200, c.Body()); });
    // Notes the path of the spooled file so that the test can look for it after the answer, when
    // the handler's context is out of reach.
    router_.HandleWithLimit("POST", "/upload", kUnlimitedBody, [this](Context& c) {
      {
        std::lock_guard lock(mu_);
        spooled_ = c.BodyFile();
      }
      struct stat st {};
      // Checked while the handler runs: the file has to exist and hold the whole body, so a partly
      // written one is reported as "in memory".
      bool on_disk = !c.BodyFile().empty() && ::stat(c.BodyFile().c_str(), &st) == 0 &&
                     static_cast<uint64_t>(st.st_size) == c.BodySize();
      c.Text(200, std::to_string(c.BodySize()) + (on_disk ? " on disk" : " in memory"));
    });
    router_.GET("/big", [](Context& c) {
      c.Data(200, "application/octet-stream", std::string(64 << 20, 'b'));
    });
  }

  // Port 0 lets the kernel pick a free port, so parallel runs do not collide. Listen comes before
  // the thread starts, so clients can connect at once even if Serve has yet to run.
  void Start(ServerOptions options = {}) {
    server_ = std::make_unique<Server>(router_, options);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
    thread_ = std::thread([this] { EXPECT_TRUE(server_->Serve()); });
  }

  // Stop makes Serve return, which lets the join finish; the thread uses server_ until then. The
  // reset is explicit because mu_, cv_ and the strings are declared after server_ and would
  // otherwise be destroyed before it, while callbacks could still use them. Both checks cover a
  // test skipped before Start.
  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  // A fresh connection answers: the server is still serving.
  void ExpectServing() {
    Conn c(port_);
    c.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    Conn::Response r = c.ReadResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello 127.0.0.1");
  }

  // The log line may be written after the client has its answer, so tests wait for it. Text logged
  // earlier counts as well, because log_ is not cleared within a test. Takes mu_ itself: calling
  // it with the lock held would deadlock.
  bool WaitForLog(std::string_view needle) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30),
                        [&] { return log_.find(needle) != std::string::npos; });
  }

  Router router_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string log_, recovery_, spooled_;
};

TEST_F(LiveServer, KeepAlivePipeliningAndHttp10) {
  Start();
  Conn c(port_);
  // two requests in one write: answered in order on the same connection
  c.Send(
      "GET /hello HTTP/1.1\r\nHost: t\r\n\r\nPOST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: "
      "3\r\n\r\nabc");
  Conn::Response a = c.ReadResponse();
  Conn::Response b = c.ReadResponse();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello 127.0.0.1");
  EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(a.Header("Date").empty());
  EXPECT_EQ(b.body, "abc");
  // chunked request body
  c.Send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nxyz\r\n2\r\n12\r\n0\r\n\r\n");
  // Chunks of 3 and 2 bytes arrive as one five-byte body, without the chunk sizes.
  EXPECT_EQ(c.ReadResponse().body, "xyz12");
  c.Send("GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  Conn::Response last = c.ReadResponse();
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_EQ(c.ReadAll(), "");  // closed after it

  // HTTP/1.0 has the opposite default from 1.1: the connection closes after the answer unless the
  // client asks for keep-alive, as old_keep does below. Host is not required either.
  Conn old(port_);
  old.Send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.ReadResponse().status, 200);
  EXPECT_EQ(old.ReadAll(), "");
  Conn old_keep(port_);
  old_keep.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(old_keep.ReadResponse().Header("Connection"), "keep-alive");
  old_keep.Send("HEAD /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  Conn::Response head = old_keep.ReadResponse(true);
  EXPECT_EQ(head.status, 404);  // no HEAD route
  EXPECT_TRUE(WaitForLog("| HEAD    /hello\n"));
}

// A route tried on the I/O thread first: answered there when it can be, and
// otherwise started again on the pool with a fresh context (nothing of the
// first attempt in the answer or the log); a request with a body goes to the
// pool at once, its body intact.
TEST_F(LiveServer, InlineFirstRoutesDeferToThePoolFromAFreshStart) {
  std::atomic<int> attempts{0};
  router_.GET(
      "/kept",
      [&attempts](Context& c) {
        ++attempts;
        // Defers on the first attempt alone; on the pool MayDefer is expected to be false, so the
        // second run falls through to the answer. The header and the value set here are traces
        // that would show in the answer if the first context were reused.
        if (c.MayDefer() && c.Query("defer")) {
          c.SetHeader("X-First-Attempt", "1");
          c.Set("seen", true);
          c.Defer();
          return;
        }
        std::string where = c.RunsInline() ? "inline" : "pool";
        if (c.Get("seen")) where += " with a value of the first attempt";
        c.Text(200, where + c.Body());
      },
      Runs::kInlineFirst);
  Start();
  Conn c(port_);
  c.Send("GET /kept HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body, "inline");
  EXPECT_EQ(attempts.exchange(0), 1);

  c.Send("GET /kept?defer=1 HTTP/1.1\r\nHost: t\r\n\r\n");
  Conn::Response deferred = c.ReadResponse();
  EXPECT_EQ(deferred.status, 200);
  EXPECT_EQ(deferred.body, "pool");
  EXPECT_EQ(deferred.Header("X-First-Attempt"), "");
  // Two runs, one on the I/O thread and one on the pool. The exchange also resets the count for
  // the next request.
  EXPECT_EQ(attempts.exchange(0), 2);

  c.Send("GET /kept?defer=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n body");
  EXPECT_EQ(c.ReadResponse().body, "pool body");
  // A single run although the query asks to defer: with a body there is no inline attempt. The
  // five body bytes " body" follow "pool" directly.
  EXPECT_EQ(attempts.exchange(0), 1);

  ASSERT_TRUE(WaitForLog("/kept?defer=1\n"));
  c.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().status, 200);
  ASSERT_TRUE(WaitForLog("/hello\n"));
  // Taken after the last WaitForLog, which needs the same mutex. The /hello request came last on
  // this connection, so waiting for its line gives the earlier ones time to be written.
  std::lock_guard lock(mu_);
  size_t lines = 0;
  // The handler ran four times (1 + 2 + 1) for three requests; a line logged for the deferred
  // attempt would make the count 4.
  for (size_t at = log_.find("/kept"); at != std::string::npos; at = log_.find("/kept", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u) << log_;  // one line per request
}

TEST_F(LiveServer, CrashRecoveryKeepsServing) {
  Start();
  Conn c(port_);
  c.Send("GET /boom HTTP/1.1\r\nHost: t\r\n\r\n");
  Conn::Response r = c.ReadResponse();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("Content-Length"), "0");
  EXPECT_EQ(r.body, "");
  // Sent on the same connection: an exception in a handler costs that request a 500, not the
  // connection.
  c.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().status, 200);
  EXPECT_TRUE(WaitForLog("| 500 |"));
  std::lock_guard lock(mu_);
  EXPECT_EQ(recovery_.rfind("[Recovery] ", 0), 0u) << recovery_;
  EXPECT_NE(recovery_.find("handler exploded"), std::string::npos);
}

TEST_F(LiveServer, MalformedRequestsGetAnErrorAndTheServerGoesOn) {
  Start();
  // The sizes are set against the default limits: a 17 KiB field is just over the 16 KiB for
  // headers, and an announced 2000000 bytes is over the 1048576 for a body.
  struct Case {
    std::string request;
    int status;  // 0: closed without an answer
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /a b c HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\n\r\n", 400},  // HTTP/1.1 without Host
      {"GET /hello HTTP/3.0\r\nHost: t\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", 431},
      // one field past what Beast can store: refused before it is stored
      {"GET /hello HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(66000, 'a') + "\r\n\r\n", 431},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nCookie: a=" + std::string(65530, 'a') + "\r\n\r\n", 431},
      {"GET /hello HTTP/1.1\r\nHost: t\r\n" + std::string(70000, 'b') + ": 1\r\n\r\n", 431},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nX-Block: " + std::string(17 << 10, 'a') + "\r\n\r\n",
       431},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", 0},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n", 413},
      {"GET /hello HTTP/1.1\r\nHost: t\r\n", 0},  // cut inside the headers
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    Conn conn(port_);
    conn.Send(c.request);
    // Tells the server that no more is coming. In the cut-short cases, such as 3 bytes sent of 10
    // announced, it would otherwise wait for the rest until a time limit.
    conn.ShutdownWrite();
    std::string answer = conn.ReadAll();
    if (c.status == 0) {
      EXPECT_EQ(answer, "");
    } else {
      // "HTTP/1.1 400" is 12 characters, the least that holds a full status code to parse.
      ASSERT_GE(answer.size(), 12u) << answer;
      EXPECT_EQ(std::stoi(answer.substr(9, 3)), c.status) << answer;
      EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    }
    ExpectServing();
  }
}

TEST_F(LiveServer, LargeBodiesAreSpooledAndLimited) {
  Start();
  // Expect: 100-continue, then a body beyond 32 MiB for the unlimited route
  const size_t size = kMaxMemoryBytes + (1 << 20);
  Conn c(port_);
  c.Send("POST /upload HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: " +
         std::to_string(size) + "\r\n\r\n");
  // The body is held back until this interim response arrives. It has no body of its own, so the
  // next ReadResponse gets the final answer.
  Conn::Response cont = c.ReadResponse();
  EXPECT_EQ(cont.status, 100);
  std::string chunk(1 << 20, 'u');
  // With the 32 MiB threshold, size is 33 MiB and the loop sends 33 chunks. Keep size a multiple
  // of the chunk, or more than the announced length goes out.
  for (size_t sent = 0; sent < size; sent += chunk.size()) c.Send(chunk);
  Conn::Response r = c.ReadResponse();
  EXPECT_EQ(r.body, std::to_string(size) + " on disk");
  {
    std::lock_guard lock(mu_);
    struct stat st {};
    EXPECT_FALSE(spooled_.empty());
    // Looked up right after the answer with no waiting, so the server has to remove the file
    // before the client has the whole response.
    EXPECT_NE(::stat(spooled_.c_str(), &st), 0) << "spooled body left behind: " << spooled_;
  }
  // over the default limit without sending the body: 413 at once, handler never runs
  Conn big(port_);
  big.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5000000\r\n\r\n");
  Conn::Response over = big.ReadResponse();
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.Header("Connection"), "close");
  EXPECT_TRUE(WaitForLog("| 413 |"));
  ExpectServing();
}

TEST_F(LiveServer, FailedWriteIsRecordedInTheLog) {
  Start();
  {
    Conn c(port_);
    c.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
    char one;
    ::recv(-1, &one, 0, 0);
  }  // closed without reading: the server's write fails
  // The needle spans two lines: the end of the request's own line and the error listed below it.
  // It stops before the port, which varies.
  EXPECT_TRUE(WaitForLog("| GET     /big\nError #01: write tcp 127.0.0.1:"));
  ExpectServing();
}

TEST_F(LiveServer, IdleAndSlowConnectionsDoNotBlockNewRequests) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4096) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  // Client and server share this process, so 1000 connections take 2000 descriptors; the rest is
  // room for everything else that is open.
  if (lim.rlim_cur < 2200) GTEST_SKIP() << "too few file descriptors";
  Start(ServerOptions{.io_threads = 2, .worker_threads = 4, .max_connections_per_client = 2000});
  std::vector<Conn> idle;
  idle.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    idle.emplace_back(port_);
    if (i % 2 == 0) {
      // half of them finished one request and stay open
      idle.back().Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    } else {
      // the other half are slow clients stuck inside their headers
      idle.back().Send("GET /hello HTTP/1.1\r\nHo");
    }
  }
  for (int i = 0; i < 1000; i += 2)
    ASSERT_EQ(idle[static_cast<size_t>(i)].ReadResponse().status, 200);
  for (int round = 0; round < 5; ++round) ExpectServing();
  // the slow ones still finish their request
  idle[1].Send("st: t\r\n\r\n");
  // "Ho" from the loop and "st: t" from here make up one Host header, so the server has to keep
  // partial input between reads.
  EXPECT_EQ(idle[1].ReadResponse().status, 200);
}

TEST_F(LiveServer, SlowClientsAreCutOff) {
  using std::chrono::milliseconds;
  Start(ServerOptions{.header_timeout = milliseconds(500),
                      .idle_timeout = milliseconds(400),
                      .body_grace = milliseconds(300),
                      .min_body_rate = 1000});
  // Sends a byte every 50 ms for up to two seconds, until the server closes.
  auto trickle = [](Conn& c) {
    // Send throws once the server has closed the connection, which is the outcome wanted here, so
    // the exception just ends the loop.
    try {
      for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(milliseconds(50));
        c.Send("X");
      }
    } catch (const std::exception&) {
    }
  };
  // Stuck inside the headers, even while trickling bytes.
  Conn headers(port_);
  // The limit runs from the connection's start, not from the last byte, so the trickled bytes do
  // not extend the 500 ms.
  headers.Send("GET /hello HTTP/1.1\r\nHo");
  trickle(headers);
  EXPECT_EQ(headers.ReadAll(), "");
  // A connection that never sends a byte.
  Conn silent(port_);
  EXPECT_EQ(silent.ReadAll(), "");
  // Kept alive after an answer, then idle.
  Conn kept(port_);
  kept.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(kept.ReadResponse().status, 200);
  // Here the 400 ms idle limit applies, as no byte of a second request arrives. The empty result
  // also shows that the server closes without sending an error response.
  EXPECT_EQ(kept.ReadAll(), "");
  // A body well below the rate: 20 of 100 000 bytes announced.
  Conn body(port_);
  body.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n");
  // One byte per 50 ms is at most 20 bytes a second, against the 1000 required once the 300 ms
  // grace is over.
  trickle(body);
  EXPECT_EQ(body.ReadAll(), "");
  ExpectServing();
}

TEST_F(LiveServer, ConnectionsBeyondTheCapsAreClosedUnread) {
  Start(ServerOptions{.max_connections = 6, .max_connections_per_client = 3});
  std::vector<Conn> held;
  for (int i = 0; i < 3; ++i) {
    held.emplace_back(port_);
    held.back().Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    // Reading the answer proves that the connection was accepted and counted before the next one
    // opens, so the fourth is surely the one beyond the cap of 3. The total of 6 is not reached.
    ASSERT_EQ(held.back().ReadResponse().status, 200);
  }
  Conn fourth(port_);
  fourth.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(fourth.ReadAll(), "");
  held.pop_back();  // one closes: room again, once the server has noticed
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    Conn again(port_);
    again.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    // A refused connection yields status 0, so the loop tries again, for about two seconds of
    // pauses in all (100 times 20 ms).
    served = again.ReadResponse().status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
}

TEST(ServerListen, Errors) {
  Router router;
  Server a(router);
  ASSERT_TRUE(a.Listen("127.0.0.1:0"));
  // Server a keeps listening on this port to the end of the test, so b is certain to find it in
  // use.
  const std::string taken = "127.0.0.1:" + std::to_string(a.Port());
  Server b(router);
  auto st = b.Listen(taken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "listen tcp " + taken + ": bind: address already in use");
  EXPECT_EQ(b.Listen("localhost").error().message,
            "listen tcp localhost: address localhost: missing port in address");
  Server c(router);
  EXPECT_TRUE(c.Listen(":0"));
  EXPECT_NE(c.Port(), 0);
  // The stop has to be remembered: if Serve forgot it, the next call would block forever.
  c.Stop();
  EXPECT_TRUE(c.Serve());  // stopped before serving: returns at once
}

}  // namespace
}  // namespace ferrix::http
