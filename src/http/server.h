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
// or idle time limits; an idle connection holds no thread.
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
