#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace ferrix::http {

class Router;

// Routes under a path prefix with ordered guards. Paths use ":name" for one
// segment and "*name" (last segment only) for the rest of the path. Guards are
// joined to a route when it is registered: Use() affects later routes only.
// Whether a request, judged by its headers before its body is read, may send
// a body up to a route's own limit.
using BodyAdmission = std::function<bool(const HeaderList& headers)>;

// Where a route's chain runs: on the handler pool (the default: handlers may
// block on the store, the tool or a hash), or inline on the I/O thread that
// read the request, for handlers that never block (fixed pages, redirects,
// static files), which saves the hand-over to a pool thread and back. A
// kInlineFirst route is tried on the I/O thread: a step that would have to
// wait there calls Context::Defer, and the request starts again on the pool
// with a fresh context (GET routes for requests without a body only).
enum class Runs { kOnPool, kInline, kInlineFirst };

class StaticFiles;

class RouteGroup {
 public:
  RouteGroup& Use(HandlerFunc guard);
  RouteGroup Group(std::string_view prefix, std::vector<HandlerFunc> guards = {});

  void GET(std::string_view path, HandlerFunc handler, Runs runs = Runs::kOnPool);
  void POST(std::string_view path, HandlerFunc handler);
  void PUT(std::string_view path, HandlerFunc handler);
  void DELETE(std::string_view path, HandlerFunc handler);
  void PATCH(std::string_view path, HandlerFunc handler);
  void HEAD(std::string_view path, HandlerFunc handler);
  void Handle(std::string_view method, std::string_view path, HandlerFunc handler,
              Runs runs = Runs::kOnPool);
  // Same with a body limit of its own instead of the server's max_body_bytes
  // (kUnlimitedBody: any size, spooled to a temporary file beyond 32 MiB).
  // The body is read before any guard runs, so `admit` decides from the
  // headers alone who gets the lifted limit; everyone else gets the default.
  void HandleWithLimit(std::string_view method, std::string_view path, uint64_t body_limit,
                       HandlerFunc handler, BodyAdmission admit = {});

  const std::string& Prefix() const { return prefix_; }

 protected:
  RouteGroup(Router* router, std::string prefix, std::vector<HandlerFunc> guards);
  void Add(std::string_view method, std::string_view path, std::optional<uint64_t> limit,
           std::vector<HandlerFunc> chain, BodyAdmission admit = {}, Runs runs = Runs::kOnPool);

  Router* router_;
  std::string prefix_;
  std::vector<HandlerFunc> guards_;
};

// The router. Router-wide steps (Use) run for every request in the order
// installed, also for requests without a route; then the route's guards and
// handler, or the 404 answer "404 page not found". Register everything before
// serving: the router is read concurrently afterwards and never locked.
//
// Matching works on the path as received, split on "/", each segment
// percent-decoded: static segments win over parameters, which win over "*"
// tails; "/jobs/" is not "/jobs"; an encoded slash stays inside its segment.
// Registration errors (conflicting parameter names, bad paths) throw
// std::invalid_argument.
class Router : public RouteGroup {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  Router& Use(HandlerFunc step);
  // GET and HEAD of files under url_prefix from dir; missing files and
  // directories answer 404, nothing outside dir is reachable. Runs inline.
  void Static(std::string_view url_prefix, std::string dir);
  void Static(std::string_view url_prefix, std::shared_ptr<StaticFiles> files);
  // Replaces the answer for requests without a route (after the router-wide steps).
  void NoRoute(HandlerFunc handler);

  // Runs the chain for the request in ctx.
  void Dispatch(Context& ctx) const;
  // The body limit of the route a request would reach, when it has its own
  // and the request's headers are admitted to it.
  std::optional<uint64_t> BodyLimit(std::string_view method, std::string_view path,
                                    const HeaderList& headers = {}) const;
  // What the server needs to know of a request's route before reading its
  // body: its own body limit (as BodyLimit) and where its chain runs. Requests
  // without a route run on the pool (NoRoute may be any handler).
  struct RouteTraits {
    std::optional<uint64_t> body_limit;
    Runs runs = Runs::kOnPool;
  };
  RouteTraits Traits(std::string_view method, std::string_view path,
                     const HeaderList& headers = {}) const;

  struct RouteInfo {
    std::string method;
    std::string path;  // as registered, with ":name" and "*name"
  };
  // Every registered route in registration order, for checks over the whole table.
  std::vector<RouteInfo> Routes() const;

  struct Impl;

 private:
  friend class RouteGroup;
  std::unique_ptr<Impl> impl_;
};

// The file a static directory serves for the (decoded) path below its prefix,
// resolved through symlinks; nothing when it must answer 404 (missing, a
// directory, "..", NUL or backslash, or a target outside dir).
std::optional<std::string> ResolveStaticPath(const std::string& dir, std::string_view rest);

}  // namespace ferrix::http
