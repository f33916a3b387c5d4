#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/router.h"

namespace ferrix::http {

struct ServerOptions {
  int io_threads = 2;                   // threads doing socket I/O
  int worker_threads = 16;              // threads running handlers (which may block)
  uint64_t max_body_bytes = 1 << 20;    // default body limit; larger bodies get 413
  uint64_t max_header_bytes = 1 << 20;  // request line and headers; larger get 431
};

// HTTP/1.0 and 1.1 server with keep-alive and pipelining. Sets no read, write
// or idle time limits; an idle connection holds no thread. Handlers run on the
// worker pool, socket I/O on the I/O threads. The layer itself answers a
// malformed request (bad request line or header, bad percent-encoding in the
// path, HTTP/1.1 without Host) with 400, headers beyond max_header_bytes with
// 431, then closes; a body cut short by the client just closes. A body over
// the route's limit gets 413 from the router (after its steps) unread.
// Request bodies beyond 32 MiB (unlimited routes only) go to a temporary file.
class Server {
 public:
  Server(Router& router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // address in Go's form: ":8080", "127.0.0.1:0", "[::1]:80", "" (":80").
  // Errors read like "listen tcp :8080: bind: address already in use".
  base::Status Listen(const std::string& address);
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
