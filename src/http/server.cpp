#include "http/server.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/log.h"
#include "http/parse.h"
#include "http/util.h"

namespace ferrix::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr size_t kChunk = 64 << 10;

// Go's error texts use the lower-case system message.
std::string GoErrorText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z'))) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

std::string AddressText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

std::string EndpointText(const tcp::endpoint& e) {
  std::string host = AddressText(e.address());
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("{}:{}", host, e.port());
}

// A request body on its way in: memory up to kMaxMemoryBytes, then a temporary file.
class BodySink {
 public:
  ~BodySink() { Discard(); }

  base::Status Append(std::string_view data) {
    size_ += data.size();
    if (fd_ < 0 && memory_.size() + data.size() <= kMaxMemoryBytes) {
      memory_.append(data);
      return {};
    }
    if (fd_ < 0) {
      auto tmp = CreateTempFile("ferrix-body-");
      if (!tmp) return base::Err(tmp.error());
      fd_ = tmp->first;
      path_ = tmp->second;
      if (auto st = WriteAllFd(fd_, memory_); !st) return st;
      std::string().swap(memory_);
    }
    return WriteAllFd(fd_, data);
  }

  uint64_t size() const { return size_; }

  void HandOver(RequestData& d) {
    d.body_size = size_;
    d.body = std::move(memory_);
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
      d.body_file = std::move(path_);
      path_.clear();
    }
  }

  void Discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
    std::string().swap(memory_);
  }

 private:
  std::string memory_;
  int fd_ = -1;
  std::string path_;
  uint64_t size_ = 0;
};

// Handlers' threads. The most recently idle thread takes the next task, so a
// light load keeps running on one or two warm threads, while handlers that
// block make the pool use more of them.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit WorkerPool(size_t n) {
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~WorkerPool() { Join(); }

  void Post(Task task) {
    std::unique_lock lock(mu_);
    if (!idle_.empty()) {
      Idle* w = idle_.back();
      idle_.pop_back();
      w->task = std::move(task);
      lock.unlock();
      w->cv.notify_one();
      return;
    }
    queue_.push_back(std::move(task));
  }

  // Stops taking tasks (queued ones are dropped) and waits for running ones.
  void Join() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (Idle* w : idle_) w->cv.notify_one();
    }
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    std::deque<Task> dropped;
    {
      std::lock_guard lock(mu_);
      dropped.swap(queue_);
    }
  }

 private:
  struct Idle {
    std::condition_variable cv;
    Task task;
  };

  void Run() {
    Idle self;
    std::unique_lock lock(mu_);
    while (!stopping_) {
      Task task;
      if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
      } else {
        idle_.push_back(&self);
        self.cv.wait(lock, [&] { return static_cast<bool>(self.task) || stopping_; });
        if (!self.task) {
          std::erase(idle_, &self);
          break;
        }
        task = std::move(self.task);
        self.task = nullptr;
      }
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
    std::erase(idle_, &self);
  }

  std::mutex mu_;
  std::deque<Task> queue_;
  std::vector<Idle*> idle_;  // most recently idle last
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

bool IsParseError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::need_buffer && ec != bhttp::error::need_more;
}

}  // namespace

struct Server::Impl {
  Impl(Router& r, ServerOptions o)
      : router(r),
        options(o),
        io(std::max(1, o.io_threads)),
        workers(static_cast<size_t>(std::max(1, o.worker_threads))) {}

  ~Impl() {
    io.stop();
    workers.Join();
  }

  Router& router;
  ServerOptions options;
  asio::io_context io;
  WorkerPool workers;
  std::optional<tcp::acceptor> acceptor;
  std::string address;
  std::atomic<bool> stopped{false};

  base::Status Listen(const std::string& addr);
  awaitable<void> AcceptLoop();
  awaitable<void> Session(tcp::socket socket);
  awaitable<void> WriteSimple(tcp::socket& socket, int code, std::string_view text);
  awaitable<error_code> WriteAnswer(tcp::socket& socket, Context& ctx, bool keep_alive);
  awaitable<void> Linger(tcp::socket& socket);

  template <class F>
  awaitable<void> OnWorker(F& fn) {
    co_await asio::async_initiate<decltype(use_awaitable), void()>(
        [this, &fn](auto handler) {
          workers.Post([&fn, h = std::move(handler)]() mutable {
            fn();
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, std::move(h));
          });
        },
        use_awaitable);
  }
};

base::Status Server::Impl::Listen(const std::string& addr_in) {
  const std::string addr = addr_in.empty() ? ":80" : addr_in;
  address = addr;
  auto fail = [&](std::string_view op, const error_code& ec) {
    return base::Err("listen tcp {}: {}{}", addr, op.empty() ? "" : std::string(op) + ": ",
                     GoErrorText(ec));
  };
  std::string host, port;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos)
      return base::Err("listen tcp {}: address {}: missing ']' in address", addr, addr);
    host = addr.substr(1, close - 1);
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return base::Err("listen tcp {}: address {}: missing port in address", addr, addr);
    }
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) {
      return base::Err("listen tcp {}: address {}: missing port in address", addr, addr);
    }
    host = addr.substr(0, colon);
    if (host.find(':') != std::string::npos) {
      return base::Err("listen tcp {}: address {}: too many colons in address", addr, addr);
    }
    port = addr.substr(colon + 1);
  }
  if (port.empty()) port = "0";
  tcp::resolver resolver(io);
  error_code ec;
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    if (!ec) ec = asio::error::host_not_found;
    return base::Err("listen tcp {}: lookup {}: {}", addr, host.empty() ? port : host,
                     GoErrorText(ec));
  }
  // All interfaces: one dual-stack socket when the system has IPv6.
  tcp::endpoint endpoint = results.begin()->endpoint();
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), endpoint.port());
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    tcp::acceptor a(io);
    a.open(endpoint.protocol(), ec);
    if (ec && host.empty() && attempt == 0) {
      endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
      continue;
    }
    if (ec) return fail("socket", ec);
    a.set_option(asio::socket_base::reuse_address(true), ec);
    if (endpoint.protocol() == tcp::v6() && host.empty()) {
      a.set_option(asio::ip::v6_only(false), ec);
    }
    a.bind(endpoint, ec);
    if (ec) return fail("bind", ec);
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    acceptor.emplace(std::move(a));
    return {};
  }
  return fail("socket", ec);
}

awaitable<void> Server::Impl::AcceptLoop() {
  asio::steady_timer pause(io);
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(io), kTuple);
    if (stopped) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: wait a little and keep serving.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, Session(std::move(socket)), [](std::exception_ptr e) {
      // A failure inside one connection ends that connection only.
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& failure) {
        FERRIX_LOG("http: connection failed: {}", failure.what());
      } catch (...) {
        FERRIX_LOG("http: connection failed");
      }
    });
  }
}

awaitable<void> Server::Impl::WriteSimple(tcp::socket& socket, int code, std::string_view text) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
      code, StatusText(code), text);
  co_await asio::async_write(socket, asio::buffer(out), kTuple);
}

// Reads what the client still sends after an early answer, so that closing
// does not reset the connection before the answer arrives; bounded in time
// and bytes.
awaitable<void> Server::Impl::Linger(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  auto drain = [&socket]() -> awaitable<void> {
    std::vector<char> buf(kChunk);
    size_t total = 0;
    while (total < (4u << 20)) {
      auto [e, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
      if (e) co_return;
      total += n;
    }
  };
  asio::steady_timer timer(socket.get_executor(), std::chrono::seconds(1));
  co_await (drain() || timer.async_wait(use_awaitable));
}

awaitable<error_code> Server::Impl::WriteAnswer(tcp::socket& socket, Context& ctx,
                                                bool keep_alive) {
  ResponseData& r = ctx.Response();
  bhttp::response<bhttp::buffer_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(r.status));
  std::string_view reason = StatusText(r.status);
  std::string unknown = fmt::format("status code {}", r.status);
  res.reason(reason.empty() ? std::string_view(unknown) : reason);
  bool has_date = false;
  for (const auto& [k, v] : r.headers) {
    if (EqualsIgnoreCase(k, "Connection")) continue;
    if (EqualsIgnoreCase(k, "Date")) has_date = true;
    res.insert(k, v);
  }
  if (!has_date) res.set(bhttp::field::date, FormatHttpDate(std::time(nullptr)));
  if (!keep_alive) {
    res.set(bhttp::field::connection, "close");
  } else if (ctx.Version() == 10) {
    res.set(bhttp::field::connection, "keep-alive");
  }
  res.body().data = nullptr;
  res.body().size = 0;
  res.body().more = false;
  const bool send_body = !r.omit_body;
  if (send_body && !r.file && !r.body.empty()) {
    res.body().data = r.body.data();
    res.body().size = r.body.size();
  }
  const bool stream_file = send_body && r.file && r.file_length > 0;
  bhttp::response_serializer<bhttp::buffer_body> sr(res);
  if (!stream_file) {
    auto [ec, n] = co_await bhttp::async_write(socket, sr, kTuple);
    co_return ec;
  }
  res.body().more = true;
  {
    auto [ec, n] = co_await bhttp::async_write_header(socket, sr, kTuple);
    if (ec) co_return ec;
  }
  // Not zero-filled and no larger than the file: clearing 64 KiB for every
  // small static file was a visible share of serving it.
  const size_t buf_size = static_cast<size_t>(std::min<uint64_t>(r.file_length, kChunk));
  std::unique_ptr<char[]> buf(new char[buf_size]);
  uint64_t offset = r.file_offset;
  uint64_t left = r.file_length;
  while (left > 0) {
    ssize_t n = ::pread(r.file.fd(), buf.get(), std::min<uint64_t>(left, buf_size),
                        static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The file shrank or failed under us: the answer cannot be completed.
      co_return n == 0 ? error_code(asio::error::eof)
                       : error_code(errno, boost::system::system_category());
    }
    offset += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
    res.body().data = buf.get();
    res.body().size = static_cast<size_t>(n);
    res.body().more = left > 0;
    auto [ec, w] = co_await bhttp::async_write(socket, sr, kTuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return ec;
  }
  if (!sr.is_done()) {
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = false;
    auto [ec, w] = co_await bhttp::async_write(socket, sr, kTuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    co_return ec;
  }
  co_return error_code{};
}

awaitable<void> Server::Impl::Session(tcp::socket socket) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  const tcp::endpoint local = socket.local_endpoint(ec);
  const std::string peer_ip = AddressText(peer.address());
  const std::string peer_port = std::to_string(peer.port());
  beast::flat_buffer buffer;
  for (;;) {
    // An idle connection keeps no large buffer from an earlier request.
    if (buffer.size() == 0 && buffer.capacity() > (16 << 10)) buffer.shrink_to_fit();
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(
        static_cast<std::uint32_t>(std::min<uint64_t>(options.max_header_bytes, UINT32_MAX)));
    parser.body_limit(boost::none);
    {
      auto [e, n] = co_await bhttp::async_read_header(socket, buffer, parser, kTuple);
      if (e) {
        if (e == bhttp::error::header_limit) {
          co_await WriteSimple(socket, 431, "431 Request Header Fields Too Large");
          co_await Linger(socket);
        } else if (IsParseError(e)) {
          co_await WriteSimple(socket, 400, "400 Bad Request");
          co_await Linger(socket);
        }
        break;
      }
    }
    auto& req = parser.get();
    RequestData data;
    data.method = std::string(req.method_string());
    data.target = std::string(req.target());
    data.version = static_cast<int>(req.version());
    data.peer_ip = peer_ip;
    data.peer_port = peer_port;
    bool has_host = false;
    for (const auto& f : req) {
      if (f.name() == bhttp::field::host) has_host = true;
      data.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    if (data.version != 10 && data.version != 11) {
      co_await WriteSimple(socket, 505, "505 HTTP Version Not Supported");
      break;
    }
    auto target = ParseTarget(data.target);
    if (!target || (data.version == 11 && !has_host)) {
      co_await WriteSimple(
          socket, 400,
          target ? "400 Bad Request: missing required Host header" : "400 Bad Request");
      co_await Linger(socket);
      break;
    }
    const uint64_t limit =
        router.BodyLimit(data.method, target->path, data.headers).value_or(options.max_body_bytes);
    bool keep_alive = req.keep_alive();
    bool drain_after = false;
    if (auto cl = parser.content_length(); cl && *cl > limit) {
      data.body_too_large = true;
      keep_alive = false;
      drain_after = true;
    } else if (!parser.is_done()) {
      if (data.version == 11 && EqualsIgnoreCase(req[bhttp::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [e, n] = co_await asio::async_write(socket, asio::buffer(kContinue), kTuple);
        if (e) break;
      }
      std::vector<char> chunk(kChunk);
      BodySink sink;
      bool broken = false;
      bool bad = false;
      bool spool_failed = false;
      while (!parser.is_done()) {
        req.body().data = chunk.data();
        req.body().size = chunk.size();
        auto [e, n] = co_await bhttp::async_read(socket, buffer, parser, kTuple);
        if (e == bhttp::error::need_buffer) e = {};
        const size_t got = chunk.size() - req.body().size;
        if (got > 0) {
          if (sink.size() + got > limit) {
            data.body_too_large = true;
            break;
          }
          if (auto st = sink.Append(std::string_view(chunk.data(), got)); !st) {
            FERRIX_LOG("http: spooling a request body failed: {}", st.error().message);
            spool_failed = true;
            break;
          }
        }
        if (e) {
          if (IsParseError(e)) {
            bad = true;
          } else {
            broken = true;  // the client went away mid-body
          }
          break;
        }
      }
      if (broken) break;
      if (bad) {
        co_await WriteSimple(socket, 400, "400 Bad Request");
        co_await Linger(socket);
        break;
      }
      if (spool_failed) {
        co_await WriteSimple(socket, 500, "500 Internal Server Error");
        co_await Linger(socket);
        break;
      }
      if (data.body_too_large) {
        sink.Discard();
        keep_alive = false;
        drain_after = true;
      } else {
        sink.HandOver(data);
      }
    }
    auto created = Context::Create(std::move(data));
    if (!created) break;  // checked above already
    std::unique_ptr<Context> ctx = std::move(*created);
    auto run = [this, &ctx] {
      try {
        router.Dispatch(*ctx);
      } catch (const std::exception& e) {
        FERRIX_LOG("http: handler failed: {}", e.what());
        ctx->ResetAnswer(500);
      } catch (...) {
        FERRIX_LOG("http: handler failed");
        ctx->ResetAnswer(500);
      }
      ctx->ReleaseTemporaryFiles();
    };
    co_await OnWorker(run);
    PrepareAnswer(ctx->Response(), ctx->Method());
    if (EqualsIgnoreCase(ctx->ResponseHeader("Connection"), "close")) keep_alive = false;
    error_code werr = co_await WriteAnswer(socket, *ctx, keep_alive);
    if (werr) {
      ctx->RecordError(fmt::format("write tcp {}->{}: write: {}", EndpointText(local),
                                   EndpointText(peer), GoErrorText(werr)));
      keep_alive = false;
      drain_after = false;
    }
    ctx->RunFinishHooks();
    ctx.reset();
    if (drain_after) co_await Linger(socket);
    if (!keep_alive) break;
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

Server::Server(Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, options)) {}

Server::~Server() = default;

base::Status Server::Listen(const std::string& address) { return impl_->Listen(address); }

uint16_t Server::Port() const {
  if (!impl_->acceptor) return 0;
  error_code ec;
  return impl_->acceptor->local_endpoint(ec).port();
}

base::Status Server::Serve() {
  if (!impl_->acceptor) return base::Err("http: Serve called before Listen");
  if (impl_->stopped) return {};
  asio::co_spawn(impl_->io, impl_->AcceptLoop(), [](std::exception_ptr e) {
    if (e) FERRIX_LOG("http: accept loop ended by a failure");
  });
  std::vector<std::thread> threads;
  for (int i = 1; i < std::max(1, impl_->options.io_threads); ++i) {
    threads.emplace_back([this] { impl_->io.run(); });
  }
  impl_->io.run();
  for (auto& t : threads) t.join();
  return {};
}

void Server::Stop() {
  impl_->stopped = true;
  asio::post(impl_->io, [impl = impl_.get()] {
    error_code ec;
    if (impl->acceptor) impl->acceptor->close(ec);
    impl->io.stop();
  });
  impl_->io.stop();
}

}  // namespace ferrix::http
