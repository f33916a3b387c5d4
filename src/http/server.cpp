#include "http/server.h"

#include <sched.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/detail/rfc7230.hpp>
#include <boost/beast/ssl.hpp>

#include "base/log.h"
#include "http/parse.h"
#include "http/proxies.h"
#include "http/util.h"
#include "http/wire.h"

namespace ferrix::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr size_t kChunk = 64 << 10;
// File answers up to this size are read and written with their header in one
// go; larger ones go from the page cache to the socket (sendfile) on plain
// connections.
constexpr uint64_t kOneWrite = 32 << 10;

// n bytes of fd from offset into buf; a file that shrank under us cannot
// complete its answer.
error_code ReadFully(int fd, char* buf, size_t n, uint64_t offset) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return error_code(errno, boost::system::system_category());
    if (got == 0) return asio::error::eof;
    buf += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return {};
}

// Calls write_some(left), a non-blocking write that answers the bytes it
// wrote (or -1 with errno), until left bytes are out, waiting for room
// whenever the socket's buffer is full.
template <class WriteSome>
awaitable<error_code> WriteAll(tcp::socket& socket, uint64_t left, WriteSome write_some) {
  while (left > 0) {
    const ssize_t n = write_some(left);
    if (n > 0) {
      left -= static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto [e] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
      if (e) co_return e;
      continue;
    }
    co_return n == 0 ? error_code(asio::error::eof)
                     : error_code(errno, boost::system::system_category());
  }
  co_return error_code{};
}

// The head, then length bytes of fd from offset straight to the socket. The
// head is sent with MSG_MORE so that it leaves in the same segments as the
// file's first bytes (sent alone it cost a packet, and the client a wake-up,
// of its own).
awaitable<error_code> SendFile(tcp::socket& socket, std::string_view head, int fd, uint64_t offset,
                               uint64_t length) {
  error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return ec;
  const int out = socket.native_handle();
  ec = co_await WriteAll(socket, head.size(), [&](uint64_t left) {
    return ::send(out, head.data() + (head.size() - left), left, MSG_MORE | MSG_NOSIGNAL);
  });
  if (ec) co_return ec;
  auto off = static_cast<off_t>(offset);
  co_return co_await WriteAll(socket, length, [&](uint64_t left) {
    return ::sendfile(out, fd, &off, static_cast<size_t>(std::min<uint64_t>(left, 1 << 20)));
  });
}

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
         ec != bhttp::error::need_buffer && ec != bhttp::error::need_more &&
         ec != bhttp::error::buffer_overflow;
}

// When the next read must be done by: base, plus the time the bytes read so
// far have earned at rate bytes per second (rate 0: base alone).
struct Deadline {
  Clock::time_point base;
  uint64_t rate = 0;
  uint64_t bytes = 0;
  Clock::time_point At() const {
    if (rate == 0) return base;
    return base +
           std::chrono::microseconds(bytes / rate * 1'000'000 + bytes % rate * 1'000'000 / rate);
  }
};

// How reading a request body ended.
enum class BodyOutcome {
  kRead,         // complete, or there was none
  kTooLarge,     // over the route's limit: the rest stays unread (413 from the router)
  kBad,          // malformed framing: 400
  kSpoolFailed,  // could not be stored: 500
  kGone,         // the client went away, or the 100 Continue could not be sent
};

// A connection's ends as its requests see them.
struct Link {
  tcp::endpoint peer;
  tcp::endpoint local;
  std::string peer_ip;
  std::string peer_port;
  bool secure = false;
};

// Threads for socket I/O (and inline routes): as set, or one per core the
// process may run on.
int IoThreads(const ServerOptions& options) {
  if (options.io_threads > 0) return options.io_threads;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 2;
  return std::clamp(CPU_COUNT(&set), 1, 64);
}

base::Result<std::shared_ptr<ssl::context>> LoadTls(const std::string& cert,
                                                    const std::string& key) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                   ssl::context::single_dh_use);
  error_code ec;
  ctx->use_certificate_chain_file(cert, ec);
  if (ec) return base::Err("tls: certificate {}: {}", cert, GoErrorText(ec));
  ctx->use_private_key_file(key, ssl::context::pem, ec);
  if (ec) return base::Err("tls: key {}: {}", key, GoErrorText(ec));
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return base::Err("tls: key {} does not belong to the certificate {}", key, cert);
  }
  return ctx;
}

// The Date header's text, formatted once a second per thread.
std::string_view DateNow() {
  thread_local int64_t second = -1;
  thread_local std::string text;
  const int64_t now = std::time(nullptr);
  if (now != second) {
    text = FormatHttpDate(now);
    second = now;
  }
  return text;
}

// Head and body as one buffer sequence. Not a two-element std::array: asio
// writes those through a special path that hands the stream an emptied first
// buffer once the head is out, and the TLS stream's flattening then writes
// nothing and the write ends early with the body unsent.
auto HeadAndBody(std::string_view head, std::string_view body) {
  return beast::buffers_cat(asio::const_buffer(head.data(), head.size()),
                            asio::const_buffer(body.data(), body.size()));
}

}  // namespace

// The status line and header block of an answer, as Beast's serializer
// writes them: values trimmed of blanks, a header that repeats an earlier
// name placed after the last one of that name, then Date (unless the
// handlers set one) and Connection when the connection's fate needs saying.
std::string ResponseHead(const ResponseData& r, bool keep_alive, bool http10,
                         std::string_view date) {
  struct Field {
    std::string_view name, value;
  };
  thread_local std::vector<Field> fields;  // kept for its capacity
  fields.clear();
  bool has_date = false;
  size_t bytes = 0;
  for (const auto& [k, v] : r.headers) {
    if (EqualsIgnoreCase(k, "Connection")) continue;
    if (EqualsIgnoreCase(k, "Date")) has_date = true;
    if (k.size() + 2 > UINT16_MAX) throw std::length_error("field name too large");
    if (v.size() + 2 > UINT16_MAX) throw std::length_error("field value too large");
    const Field f{k, bhttp::detail::trim(v)};
    bytes += f.name.size() + f.value.size() + 4;
    size_t pos = fields.size();
    for (size_t i = fields.size(); i > 0; --i) {
      if (EqualsIgnoreCase(fields[i - 1].name, k)) {
        pos = i;
        break;
      }
    }
    fields.insert(fields.begin() + static_cast<ptrdiff_t>(pos), f);
  }
  std::string_view reason = StatusText(r.status);
  std::string unknown;
  if (reason.empty()) reason = unknown = fmt::format("status code {}", r.status);
  std::string out;
  out.reserve(bytes + reason.size() + 80);
  out += "HTTP/1.1 ";
  out += static_cast<char>('0' + r.status / 100 % 10);
  out += static_cast<char>('0' + r.status / 10 % 10);
  out += static_cast<char>('0' + r.status % 10);
  out += ' ';
  out += reason;
  out += "\r\n";
  auto add = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  for (const Field& f : fields) add(f.name, f.value);
  if (!has_date) add("Date", date);
  if (!keep_alive) {
    add("Connection", "close");
  } else if (http10) {
    add("Connection", "keep-alive");
  }
  out += "\r\n";
  return out;
}

void ConfigureParser(RequestParser& parser, const ServerOptions& options) {
  parser.header_limit(
      static_cast<std::uint32_t>(std::min<uint64_t>(options.max_header_bytes, kMaxHeaderBlock)));
  parser.body_limit(boost::none);
}

void CopyHeader(const RequestParser::value_type& req, RequestData& data, bool* has_host) {
  data.method = std::string(req.method_string());
  data.target = std::string(req.target());
  data.version = static_cast<int>(req.version());
  *has_host = false;
  for (const auto& f : req) {
    if (f.name() == bhttp::field::host) *has_host = true;
    data.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
}

struct Server::Impl {
  Impl(Router& r, ServerOptions o)
      : router(r),
        options(std::move(o)),
        io(1),
        workers(static_cast<size_t>(std::max(1, options.worker_threads))) {
    for (int i = 1; i < IoThreads(options); ++i) {
      extra.push_back(std::make_unique<asio::io_context>(1));
      keep_running.emplace_back(extra.back()->get_executor());
    }
  }

  ~Impl() {
    StopAll();
    workers.Join();
  }

  void StopAll() {
    io.stop();
    for (auto& c : extra) c->stop();
  }
  // The context of the next accepted connection: each thread runs one, and
  // a connection stays on its thread, so its steps take no lock.
  asio::io_context& NextContext() {
    const size_t n = next_context++ % (extra.size() + 1);
    return n == 0 ? io : *extra[n - 1];
  }

  // Open connections: declared before io, whose destruction ends the
  // sessions that still hold a slot.
  struct Slots {
    std::mutex mu;
    std::unordered_map<std::string, int> per_client;
    int total = 0;
  };
  class Slot {
   public:
    Slot(Slots* s, std::string key) : slots_(s), key_(std::move(key)) {}
    Slot(Slot&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)), key_(std::move(o.key_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (slots_ == nullptr) return;
      std::lock_guard lock(slots_->mu);
      --slots_->total;
      if (!key_.empty()) {
        auto it = slots_->per_client.find(key_);
        if (it != slots_->per_client.end() && --it->second == 0) slots_->per_client.erase(it);
      }
    }

   private:
    Slots* slots_;
    std::string key_;  // empty: not counted per client
  };

  Router& router;
  ServerOptions options;
  TrustedProxies proxies;
  Slots slots;
  std::mutex tls_mu;
  std::shared_ptr<ssl::context> tls;  // null: plain HTTP
  std::atomic<int64_t> last_refusal_log{0};
  // The other threads' contexts, declared before io: io's pending accept
  // holds a socket of one of them.
  std::vector<std::unique_ptr<asio::io_context>> extra;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  asio::io_context io;      // listener, signals, and connections like the others
  size_t next_context = 0;  // the accept loop's alone
  WorkerPool workers;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::signal_set> signals;
  std::string address;
  std::atomic<bool> stopped{false};

  base::Status Listen(const std::string& addr);
  std::optional<Slot> TakeSlot(const std::string& peer_ip);
  std::shared_ptr<ssl::context> CurrentTls() {
    std::lock_guard lock(tls_mu);
    return tls;
  }
  void WaitForSignal();
  awaitable<void> AcceptLoop();
  awaitable<void> Connection(tcp::socket socket, Slot slot);
  template <class Stream>
  awaitable<void> Session(Stream& stream, const tcp::endpoint& peer, const tcp::endpoint& local,
                          Clock::time_point started, bool secure);
  template <class Stream>
  awaitable<bool> AwaitNext(Stream& stream, beast::flat_buffer& buffer, Deadline& deadline);
  template <class Stream>
  awaitable<bool> Exchange(Stream& stream, beast::flat_buffer& buffer, Deadline& deadline,
                           const Link& link);
  template <class Stream>
  awaitable<bool> ReadHeader(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                             Deadline& deadline);
  template <class Stream>
  awaitable<std::optional<ParsedTarget>> Admit(Stream& stream, const RequestData& data,
                                               bool has_host);
  template <class Stream>
  awaitable<BodyOutcome> ReadBody(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                  uint64_t limit, RequestData& data);
  void Dispatch(Context& ctx);
  template <class Stream>
  awaitable<bool> Answer(Stream& stream, RequestData data, bool keep_alive, bool drain_after,
                         const Link& link, Runs runs);
  template <class Stream>
  awaitable<bool> Finish(Stream& socket, std::unique_ptr<Context> ctx, bool keep_alive,
                         bool drain_after, const Link& link);
  template <class Stream>
  awaitable<void> Reject(Stream& stream, int code, std::string_view text);
  template <class Stream>
  awaitable<error_code> ReadSome(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                 Deadline& deadline);
  template <class Stream>
  awaitable<void> WriteSimple(Stream& stream, int code, std::string_view text);
  template <class Stream>
  awaitable<error_code> WriteAnswer(Stream& stream, Context& ctx, bool keep_alive);
  template <class Stream>
  awaitable<void> Linger(Stream& stream);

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
  auto parsed = TrustedProxies::Parse(options.trusted_proxies);
  if (!parsed) return base::Err(parsed.error());
  proxies = std::move(*parsed);
  if (options.tls_cert_file.empty() != options.tls_key_file.empty()) {
    return base::Err("tls: both a certificate and a key file are needed");
  }
  if (!options.tls_cert_file.empty()) {
    auto loaded = LoadTls(options.tls_cert_file, options.tls_key_file);
    if (!loaded) return base::Err(loaded.error());
    std::lock_guard lock(tls_mu);
    tls = std::move(*loaded);
  }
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

std::optional<Server::Impl::Slot> Server::Impl::TakeSlot(const std::string& peer_ip) {
  const bool per_client = !proxies.Contains(peer_ip);
  std::lock_guard lock(slots.mu);
  if (slots.total >= options.max_connections) return std::nullopt;
  if (per_client) {
    int& n = slots.per_client[peer_ip];
    if (n >= options.max_connections_per_client) {
      if (n == 0) slots.per_client.erase(peer_ip);
      return std::nullopt;
    }
    ++n;
  }
  ++slots.total;
  return Slot(&slots, per_client ? peer_ip : std::string());
}

awaitable<void> Server::Impl::AcceptLoop() {
  asio::steady_timer pause(io);
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(NextContext(), kTuple);
    if (stopped) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: wait a little and keep serving.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    error_code ignored;
    const std::string peer_ip = AddressText(socket.remote_endpoint(ignored).address());
    std::optional<Slot> slot = TakeSlot(peer_ip);
    if (!slot) {
      // Over a limit: closed unread, so that a flood costs no memory. Logged
      // at most every ten seconds.
      const int64_t now =
          std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
      int64_t last = last_refusal_log.load();
      if (now - last >= 10 && last_refusal_log.compare_exchange_strong(last, now)) {
        FERRIX_LOG("http: connection from {} refused: too many open connections", peer_ip);
      }
      socket.close(ignored);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, Connection(std::move(socket), std::move(*slot)),
                   [](const std::exception_ptr& e) {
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

awaitable<void> Server::Impl::Connection(tcp::socket socket, Slot slot) {
  (void)slot;  // held while the connection lives
  const Clock::time_point started = Clock::now();
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  const tcp::endpoint local = socket.local_endpoint(ec);
  beast::tcp_stream plain(std::move(socket));
  std::shared_ptr<ssl::context> tls_now = CurrentTls();
  if (!tls_now) {
    co_await Session(plain, peer, local, started, options.assume_secure);
  } else {
    beast::ssl_stream<beast::tcp_stream> secured(std::move(plain), *tls_now);
    beast::get_lowest_layer(secured).expires_at(started + options.header_timeout);
    auto [e] = co_await secured.async_handshake(ssl::stream_base::server, kTuple);
    if (!e) co_await Session(secured, peer, local, started, true);
  }
}

template <class Stream>
awaitable<void> Server::Impl::WriteSimple(Stream& stream, int code, std::string_view text) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
      code, StatusText(code), text);
  beast::get_lowest_layer(stream).expires_never();
  co_await asio::async_write(stream, asio::buffer(out), kTuple);
}

// Reads what the client still sends after an early answer, so that closing
// does not reset the connection before the answer arrives; bounded in time
// and bytes.
template <class Stream>
awaitable<void> Server::Impl::Linger(Stream& stream) {
  auto& lowest = beast::get_lowest_layer(stream);
  error_code ec;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
  lowest.expires_after(std::chrono::seconds(1));
  std::vector<char> buf(kChunk);
  size_t total = 0;
  while (total < (4u << 20)) {
    auto [e, n] = co_await stream.async_read_some(asio::buffer(buf), kTuple);
    if (e) co_return;
    total += n;
  }
}

// One step of reading a request, as Beast's read_some does it but inside the
// session's coroutine, so that anything the parser throws ends this
// connection only. Each read must complete by deadline.
template <class Stream>
awaitable<error_code> Server::Impl::ReadSome(Stream& stream, beast::flat_buffer& buffer,
                                             RequestParser& parser, Deadline& deadline) {
  for (;;) {
    if (buffer.size() > 0) {
      error_code ec;
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec != bhttp::error::need_more) co_return ec;
    }
    const size_t room =
        std::min<size_t>(std::max<size_t>(512, buffer.capacity() - buffer.size()),
                         std::min<size_t>(kChunk, buffer.max_size() - buffer.size()));
    if (room == 0) co_return bhttp::error::buffer_overflow;
    auto& lowest = beast::get_lowest_layer(stream);
    if (deadline.At() <= Clock::now()) co_return beast::error::timeout;
    lowest.expires_at(deadline.At());
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(room), kTuple);
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      error_code eof;
      parser.put_eof(eof);
      co_return eof ? eof : error_code(bhttp::error::partial_message);
    }
    if (ec) co_return ec;
    buffer.commit(n);
    deadline.bytes += n;
  }
}

template <class Stream>
awaitable<error_code> Server::Impl::WriteAnswer(Stream& socket, Context& ctx, bool keep_alive) {
  beast::get_lowest_layer(socket).expires_never();
  ResponseData& r = ctx.Response();
  const std::string head = ResponseHead(r, keep_alive, ctx.Version() == 10, DateNow());
  const bool send_body = !r.omit_body;
  const bool stream_file = send_body && r.file && r.file_length > 0;
  if (!stream_file) {
    std::string_view body;
    if (send_body && r.file_bytes) {
      body = std::string_view(*r.file_bytes).substr(r.file_offset, r.file_length);
    } else if (send_body && !r.file) {
      body = r.body;
    }
    auto [ec, n] = co_await asio::async_write(socket, HeadAndBody(head, body), kTuple);
    co_return ec;
  }
  // A small file goes out with its header in one write.
  if (r.file_length <= kOneWrite) {
    std::unique_ptr<char[]> buf(new char[r.file_length]);
    if (error_code ec = ReadFully(r.file.fd(), buf.get(), r.file_length, r.file_offset)) {
      co_return ec;
    }
    auto [ec, n] = co_await asio::async_write(
        socket, HeadAndBody(head, {buf.get(), static_cast<size_t>(r.file_length)}), kTuple);
    co_return ec;
  }
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    co_return co_await SendFile(socket.socket(), head, r.file.fd(), r.file_offset, r.file_length);
  }
  {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), kTuple);
    if (ec) co_return ec;
  }
  // Over TLS the bytes pass through here. Not zero-filled: clearing 64 KiB
  // for every file was a visible share of serving it.
  std::unique_ptr<char[]> buf(new char[kChunk]);
  uint64_t offset = r.file_offset;
  uint64_t left = r.file_length;
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
    if (error_code ec = ReadFully(r.file.fd(), buf.get(), n, offset)) co_return ec;
    offset += n;
    left -= n;
    auto [ec, w] = co_await asio::async_write(socket, asio::buffer(buf.get(), n), kTuple);
    if (ec) co_return ec;
  }
  co_return error_code{};
}

// Before a later request on a connection: a kept-alive connection waits for
// the next request's first byte (a pipelined one has it already), then the
// header clock starts. False when the connection ended while waiting.
template <class Stream>
awaitable<bool> Server::Impl::AwaitNext(Stream& socket, beast::flat_buffer& buffer,
                                        Deadline& deadline) {
  if (buffer.size() == 0) {
    auto& lowest = beast::get_lowest_layer(socket);
    lowest.expires_after(options.idle_timeout);
    auto [e, n] = co_await socket.async_read_some(buffer.prepare(512), kTuple);
    if (e) co_return false;
    buffer.commit(n);
  }
  deadline.base = Clock::now() + options.header_timeout;
  co_return true;
}

template <class Stream>
awaitable<void> Server::Impl::Reject(Stream& socket, int code, std::string_view text) {
  co_await WriteSimple(socket, code, text);
  co_await Linger(socket);
}

// Reads the request line and headers. A block over the limit is answered 431,
// a malformed one 400; false when no request follows.
template <class Stream>
awaitable<bool> Server::Impl::ReadHeader(Stream& socket, beast::flat_buffer& buffer,
                                         RequestParser& parser, Deadline& deadline) {
  error_code e;
  while (!e && !parser.is_header_done()) {
    e = co_await ReadSome(socket, buffer, parser, deadline);
  }
  if (!e) co_return true;
  if (e == bhttp::error::header_limit || e == bhttp::error::buffer_overflow) {
    co_await Reject(socket, 431, "431 Request Header Fields Too Large");
  } else if (IsParseError(e)) {
    co_await Reject(socket, 400, "400 Bad Request");
  }
  co_return false;
}

// The request's target, or nullopt after refusing a version other than 1.0
// and 1.1 (505), a bad target or HTTP/1.1 without Host (400).
template <class Stream>
awaitable<std::optional<ParsedTarget>> Server::Impl::Admit(Stream& socket, const RequestData& data,
                                                           bool has_host) {
  if (data.version != 10 && data.version != 11) {
    co_await WriteSimple(socket, 505, "505 HTTP Version Not Supported");
    co_return std::nullopt;
  }
  auto target = ParseTarget(data.target);
  if (!target || (data.version == 11 && !has_host)) {
    co_await Reject(socket, 400,
                    target ? "400 Bad Request: missing required Host header" : "400 Bad Request");
    co_return std::nullopt;
  }
  co_return std::move(*target);
}

// Reads the body into data, in memory or a temporary file, up to limit bytes.
template <class Stream>
awaitable<BodyOutcome> Server::Impl::ReadBody(Stream& socket, beast::flat_buffer& buffer,
                                              RequestParser& parser, uint64_t limit,
                                              RequestData& data) {
  if (auto cl = parser.content_length(); cl && *cl > limit) {
    data.body_too_large = true;
    co_return BodyOutcome::kTooLarge;
  }
  if (parser.is_done()) co_return BodyOutcome::kRead;
  auto& req = parser.get();
  if (data.version == 11 && EqualsIgnoreCase(req[bhttp::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::get_lowest_layer(socket).expires_never();
    auto [e, n] = co_await asio::async_write(socket, asio::buffer(kContinue), kTuple);
    if (e) co_return BodyOutcome::kGone;
  }
  std::vector<char> chunk(kChunk);
  BodySink sink;  // discards what it holds unless handed over
  // A body must keep up an average rate after its grace (see ServerOptions).
  Deadline body_deadline{Clock::now() + options.body_grace,
                         std::max<uint64_t>(1, options.min_body_rate)};
  while (!parser.is_done()) {
    req.body().data = chunk.data();
    req.body().size = chunk.size();
    error_code e = co_await ReadSome(socket, buffer, parser, body_deadline);
    if (e == bhttp::error::need_buffer) e = {};
    const size_t got = chunk.size() - req.body().size;
    if (got > 0) {
      if (sink.size() + got > limit) {
        data.body_too_large = true;
        co_return BodyOutcome::kTooLarge;
      }
      if (auto st = sink.Append(std::string_view(chunk.data(), got)); !st) {
        FERRIX_LOG("http: spooling a request body failed: {}", st.error().message);
        co_return BodyOutcome::kSpoolFailed;
      }
    }
    // Not a parse error: the client went away mid-body.
    if (e) co_return IsParseError(e) ? BodyOutcome::kBad : BodyOutcome::kGone;
  }
  sink.HandOver(data);
  co_return BodyOutcome::kRead;
}

void Server::Impl::Dispatch(Context& ctx) {
  try {
    router.Dispatch(ctx);
  } catch (const std::exception& e) {
    FERRIX_LOG("http: handler failed: {}", e.what());
    ctx.ResetAnswer(500);
  } catch (...) {
    FERRIX_LOG("http: handler failed");
    ctx.ResetAnswer(500);
  }
  ctx.ReleaseTemporaryFiles();
}

// Runs the handlers (on a worker, or here for a route that never blocks) and
// writes their answer; true when the connection stays open. drain_after: the
// client may still be sending a body that was left unread.
template <class Stream>
awaitable<bool> Server::Impl::Answer(Stream& socket, RequestData data, bool keep_alive,
                                     bool drain_after, const Link& link, Runs runs) {
  // Tried here first only without a body: a second run must find the
  // request as it came.
  if (runs == Runs::kInlineFirst) {
    runs = Runs::kOnPool;
    if (data.body_size == 0 && data.body_file.empty()) {
      auto attempt = Context::Create(std::move(data));
      if (!attempt) co_return false;  // checked above already
      (*attempt)->MarkDeferrable();
      Dispatch(**attempt);
      if (!(*attempt)->Deferred()) {
        co_return co_await Finish(socket, std::move(*attempt), keep_alive, drain_after, link);
      }
      data = (*attempt)->ReleaseRequest();
    }
  }
  auto created = Context::Create(std::move(data));
  if (!created) co_return false;  // checked above already
  std::unique_ptr<Context> ctx = std::move(*created);
  if (runs == Runs::kInline) {
    ctx->MarkInline();
    Dispatch(*ctx);
  } else {
    auto run = [this, &ctx] { Dispatch(*ctx); };
    co_await OnWorker(run);
  }
  co_return co_await Finish(socket, std::move(ctx), keep_alive, drain_after, link);
}

// Writes the answer the handlers left and runs the context's finish hooks.
template <class Stream>
awaitable<bool> Server::Impl::Finish(Stream& socket, std::unique_ptr<Context> ctx, bool keep_alive,
                                     bool drain_after, const Link& link) {
  PrepareAnswer(ctx->Response(), ctx->Method());
  if (EqualsIgnoreCase(ctx->ResponseHeader("Connection"), "close")) keep_alive = false;
  error_code werr = co_await WriteAnswer(socket, *ctx, keep_alive);
  if (werr) {
    ctx->RecordError(fmt::format("write tcp {}->{}: write: {}", EndpointText(link.local),
                                 EndpointText(link.peer), GoErrorText(werr)));
    keep_alive = false;
    drain_after = false;
  }
  ctx->RunFinishHooks();
  ctx.reset();
  if (drain_after) co_await Linger(socket);
  co_return keep_alive;
}

// One request and its answer; true when the connection stays open for the next.
template <class Stream>
awaitable<bool> Server::Impl::Exchange(Stream& socket, beast::flat_buffer& buffer,
                                       Deadline& deadline, const Link& link) {
  RequestParser parser;
  ConfigureParser(parser, options);
  if (!co_await ReadHeader(socket, buffer, parser, deadline)) co_return false;
  RequestData data;
  bool has_host = false;
  CopyHeader(parser.get(), data, &has_host);
  data.peer_ip = link.peer_ip;
  data.peer_port = link.peer_port;
  data.client_ip = proxies.ClientAddress(link.peer_ip, data.headers);
  data.secure = link.secure;
  std::optional<ParsedTarget> target = co_await Admit(socket, data, has_host);
  if (!target) co_return false;
  const Router::RouteTraits route = router.Traits(data.method, target->path, data.headers);
  const uint64_t limit = route.body_limit.value_or(options.max_body_bytes);
  bool keep_alive = parser.get().keep_alive();
  bool drain_after = false;
  switch (co_await ReadBody(socket, buffer, parser, limit, data)) {
    case BodyOutcome::kRead:
      break;
    case BodyOutcome::kTooLarge:
      keep_alive = false;
      drain_after = true;
      break;
    case BodyOutcome::kBad:
      co_await Reject(socket, 400, "400 Bad Request");
      co_return false;
    case BodyOutcome::kSpoolFailed:
      co_await Reject(socket, 500, "500 Internal Server Error");
      co_return false;
    case BodyOutcome::kGone:
      co_return false;
  }
  co_return co_await Answer(socket, std::move(data), keep_alive, drain_after, link, route.runs);
}

template <class Stream>
awaitable<void> Server::Impl::Session(Stream& socket, const tcp::endpoint& peer,
                                      const tcp::endpoint& local, Clock::time_point started,
                                      bool secure) {
  const Link link{peer, local, AddressText(peer.address()), std::to_string(peer.port()), secure};
  // Room for one read beyond a whole header block; bodies pass through it in
  // pieces of at most that size.
  beast::flat_buffer buffer(kChunk);
  bool first = true;
  for (;;) {
    // An idle connection keeps no large buffer from an earlier request.
    if (buffer.size() == 0 && buffer.capacity() > (16 << 10)) buffer.shrink_to_fit();
    Deadline deadline{started + options.header_timeout};
    if (!first && !co_await AwaitNext(socket, buffer, deadline)) break;
    first = false;
    if (!co_await Exchange(socket, buffer, deadline, link)) break;
  }
  // TLS ends without close_notify: every answer carries its own length, and
  // waiting for the peer's reply could hold the connection.
  error_code ignored;
  beast::get_lowest_layer(socket).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(socket).socket().close(ignored);
}

void Server::Impl::WaitForSignal() {
  signals->async_wait([this](const error_code& ec, int) {
    if (ec) return;
    if (CurrentTls()) {
      auto loaded = LoadTls(options.tls_cert_file, options.tls_key_file);
      if (loaded) {
        {
          std::lock_guard lock(tls_mu);
          tls = std::move(*loaded);
        }
        FERRIX_LOG("TLS certificate reloaded from {}", options.tls_cert_file);
      } else {
        FERRIX_LOG("TLS certificate not reloaded, the old one stays in use: {}", loaded.error());
      }
    }
    WaitForSignal();
  });
}

Server::Server(Router& router, const ServerOptions& options)
    : impl_(std::make_unique<Impl>(router, options)) {}

Server::~Server() = default;

base::Status Server::Listen(const std::string& address) { return impl_->Listen(address); }

base::Status Server::ReloadTls() {
  if (!impl_->CurrentTls()) return base::Err("tls: not serving TLS");
  auto loaded = LoadTls(impl_->options.tls_cert_file, impl_->options.tls_key_file);
  if (!loaded) return base::Err(loaded.error());
  std::lock_guard lock(impl_->tls_mu);
  impl_->tls = std::move(*loaded);
  return {};
}

void Server::ReloadTlsOnSignal(int signo) {
  if (!impl_->signals) impl_->signals.emplace(impl_->io);
  impl_->signals->add(signo);
  impl_->WaitForSignal();
}

bool Server::Tls() const { return impl_->CurrentTls() != nullptr; }

uint16_t Server::Port() const {
  if (!impl_->acceptor) return 0;
  error_code ec;
  return impl_->acceptor->local_endpoint(ec).port();
}

base::Status Server::Serve() {
  if (!impl_->acceptor) return base::Err("http: Serve called before Listen");
  if (impl_->stopped) return {};
  asio::co_spawn(impl_->io, impl_->AcceptLoop(), [](const std::exception_ptr& e) {
    if (e) FERRIX_LOG("http: accept loop ended by a failure");
  });
  // Sessions catch their own failures; this is the last line, for anything
  // thrown from a completion handler outside them.
  auto run = [](asio::io_context& ctx) {
    for (;;) {
      try {
        ctx.run();
        return;
      } catch (const std::exception& e) {
        FERRIX_LOG("http: I/O failure: {}", e.what());
      } catch (...) {
        FERRIX_LOG("http: I/O failure");
      }
    }
  };
  std::vector<std::thread> threads;
  for (auto& ctx : impl_->extra) threads.emplace_back([&run, &ctx] { run(*ctx); });
  run(impl_->io);
  impl_->StopAll();
  for (auto& t : threads) t.join();
  return {};
}

void Server::Stop() {
  impl_->stopped = true;
  asio::post(impl_->io, [impl = impl_.get()] {
    error_code ec;
    if (impl->acceptor) impl->acceptor->close(ec);
    impl->StopAll();
  });
  impl_->StopAll();
}

}  // namespace ferrix::http
