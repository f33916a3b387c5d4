#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/router.h"

namespace ferrix::http {

struct ServerOptions {
  // Threads doing socket I/O and running inline routes, each with its own
  // connections; 0: one per core the process may run on.
  int io_threads = 0;
  int worker_threads = 16;            // threads running handlers (which may block)
  uint64_t max_body_bytes = 1 << 20;  // default body limit; larger bodies get 413
  uint64_t max_header_bytes =
      16 << 10;  // request line and headers; larger get 431 (60 KiB at most)

  // Time limits, each ending the connection without an answer. The request
  // line and headers must arrive within header_timeout of the connection
  // (TLS handshake included) or of the first byte of a later request; a
  // kept-alive connection waits idle_timeout for that byte. A body must keep
  // an average of min_body_rate bytes per second after a grace of body_grace:
  // it may take body_grace + size / min_body_rate in all.
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds body_grace{10'000};
  uint64_t min_body_rate = 1024;

  // Open connections in all and per peer address; one beyond is closed at
  // once, unread. Trusted proxies count only to the total.
  int max_connections = 4096;
  int max_connections_per_client = 256;

  // Peers whose X-Forwarded-For / X-Real-IP are believed (IP or CIDR).
  std::vector<std::string> trusted_proxies = {};
  // Both set: the listener speaks TLS only (PEM files; the chain file may
  // hold intermediates after the certificate).
  std::string tls_cert_file = {};
  std::string tls_key_file = {};
  // Requests count as secure (Context::IsSecure) although they come in plain:
  // a proxy in front terminates TLS.
  bool assume_secure = false;
};

// HTTP/1.0 and 1.1 server with keep-alive and pipelining, optionally over TLS.
// An idle connection holds no thread. Handlers run on the worker pool, socket
// I/O on the I/O threads. The layer itself answers a malformed request (bad
// request line or header, bad percent-encoding in the path, HTTP/1.1 without
// Host) with 400, headers beyond max_header_bytes with 431, then closes; a
// body cut short by the client just closes. A body over the route's limit
// gets 413 from the router (after its steps) unread. Request bodies beyond
// 32 MiB (unlimited routes only) go to a temporary file. No failure inside
// one connection ends another or the process.
class Server {
 public:
  Server(Router& router, const ServerOptions& options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // address in Go's form: ":8080", "127.0.0.1:0", "[::1]:80", "" (":80").
  // Errors read like "listen tcp :8080: bind: address already in use"; a bad
  // trusted proxy entry or an unreadable certificate or key fails here too.
  base::Status Listen(const std::string& address);
  // Reads the certificate and key again; connections accepted afterwards use
  // them, open ones keep theirs. On failure the old pair stays in use.
  base::Status ReloadTls();
  // Calls ReloadTls (logging the outcome) whenever the process gets signo.
  void ReloadTlsOnSignal(int signo);
  bool Tls() const;
  uint16_t Port() const;
  // Serves until Stop(); blocks.
  base::Status Serve();
  // Stops serving; safe from any thread, also before Serve().
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferrix::http
