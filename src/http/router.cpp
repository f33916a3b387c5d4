/*
 * Keeps one tree of path segments per HTTP method and turns each request into a list of functions
 * to run. Registration joins prefix and path, puts a copy of the group's guards before the handler
 * and hangs the finished Route in the tree. Traits and Dispatch look routes up through the same
 * Impl::Match, so the body limit chosen before reading and the chain run afterwards belong to the
 * same route. Dispatch passes the context pointers to functions stored here, so the router must
 * stay alive and unchanged while a chain runs.
 */
#include "http/router.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "http/parse.h"
#include "http/static_files.h"
#include "http/util.h"

namespace ferrix::http {
namespace {

// What a matched request runs: the group's guards first, the handler last.
struct Route {
  std::vector<HandlerFunc> chain;
  // Empty means the route has no limit of its own.
  std::optional<uint64_t> body_limit;
  BodyAdmission admit;  // empty: every request gets body_limit
  Runs runs = Runs::kOnPool;
};

// One position in a method's tree. A node without a route is only a step on the way to longer
// paths. The wildcard is a Route and not a Node because nothing may follow it, and both names sit
// on the parent, so a position has a single parameter name.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Route> wildcard;
  std::string wildcard_name;
  std::unique_ptr<Route> route;
};

// "/a/b" -> {"a", "b"}; "/" -> {}; "/a/" -> {"a", ""}.
std::vector<std::string_view> SplitPath(std::string_view path) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> out;
  if (path.empty() || path[0] != '/') return out;
  path.remove_prefix(1);
  if (path.empty()) return out;
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Puts back a trailing slash that cleaning may have removed, because "/jobs" and "/jobs/" are
// different routes. An empty relative part returns the prefix as it is.
std::string JoinPaths(std::string_view absolute, std::string_view relative) {
  if (relative.empty()) return std::string(absolute);
  std::string joined = CleanPath(std::string(absolute) + "/" + std::string(relative));
  if (relative.back() == '/' && joined.back() != '/') joined += '/';
  return joined;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// Searches depth first and backs out of dead ends. With "/jobs/new" and "/jobs/:id/run" in one
// tree, "/jobs/new/run" first enters "new", finds no "run" below it, and then succeeds through the
// parameter with id=new. A failed call leaves params as it found them.
const Route* MatchNode(const Node& node, const std::vector<std::string>& segs,
                       const std::vector<std::string_view>& raw, size_t i, Params& params) {
  if (i == segs.size()) return node.route.get();
  const std::string& seg = segs[i];
  if (auto it = node.statics.find(seg); it != node.statics.end()) {
    if (const Route* r = MatchNode(*it->second, segs, raw, i + 1, params)) return r;
  }
  // An empty segment never fills a parameter, so "/jobs/" does not match "/jobs/:id".
  if (node.param && !seg.empty()) {
    params.emplace_back(node.param_name, seg);
    if (const Route* r = MatchNode(*node.param, segs, raw, i + 1, params)) return r;
    // Removes the value of the failed branch, or it would show up among the parameters of a
    // wildcard tried next.
    params.pop_back();
  }
  // A wildcard takes whatever is left, so reaching it ends the search. The segments are already
  // decoded: "a/b%2Fc" arrives as "a/b/c".
  if (node.wildcard) {
    std::string rest;
    for (size_t k = i; k < segs.size(); ++k) {
      if (k > i) rest += '/';
      rest += segs[k];
    }
    params.emplace_back(node.wildcard_name, std::move(rest));
    return node.wildcard.get();
  }
  return nullptr;
}

// A router-wide step may already have answered, and then nothing is added.
void NotFound(Context& ctx) {
  if (!ctx.Written()) ctx.Data(404, "text/plain", "404 page not found");
}

// Closing the connection keeps unread body bytes from being taken for the next request.
void TooLarge(Context& ctx) {
  ctx.SetHeader("Connection", "close");
  ctx.Text(413, "413 request body too large");
}

}  // namespace

struct Router::Impl {
  std::vector<HandlerFunc> steps;
  std::map<std::string, Node, std::less<>> trees;  // by method
  HandlerFunc no_route = NotFound;
  HandlerFunc too_large = TooLarge;
  std::vector<RouteInfo> listed;

  // Returns null when nothing matches. Methods do not stand in for each other: a HEAD request is
  // looked up in the HEAD tree alone.
  const Route* Match(std::string_view method, std::string_view path, Params& params) const {
    auto tree = trees.find(method);
    if (tree == trees.end() || path.empty() || path[0] != '/') return nullptr;
    // Splitting comes before decoding, otherwise "%2F" would start a new segment.
    std::vector<std::string_view> raw = SplitPath(path);
    std::vector<std::string> segs;
    segs.reserve(raw.size());
    for (auto r : raw) {
      // With false, "+" stays a plus sign. One malformed escape makes the whole path unmatched.
      auto d = PercentDecode(r, false);
      if (!d) return nullptr;
      segs.push_back(std::move(*d));
    }
    return MatchNode(tree->second, segs, raw, 0, params);
  }

  // Walks the tree along the path, creating missing nodes, and stores the route at the end. It
  // takes ownership of the route and throws on a clash.
  void Add(std::string_view method, const std::string& path, std::unique_ptr<Route> route) {
    if (method.empty()) throw std::invalid_argument("route without a method");
    if (path.empty() || path[0] != '/') {
      throw std::invalid_argument(fmt::format("route path must begin with '/': {:?}", path));
    }
    listed.push_back(RouteInfo{std::string(method), path});
    Node* node = &trees[std::string(method)];
    auto segs = SplitPath(path);
    for (size_t i = 0; i < segs.size(); ++i) {
      std::string_view seg = segs[i];
      if (!seg.empty() && seg[0] == ':') {
        std::string name(seg.substr(1));
        if (name.empty()) throw std::invalid_argument("unnamed parameter in " + path);
        // "/jobs/:id" and "/jobs/:id/run" share a node, but "/jobs/:job" would need a second name
        // for it and is refused.
        if (node->param && node->param_name != name) {
          throw std::invalid_argument(
              fmt::format("parameter :{} in {} conflicts with :{}", name, path, node->param_name));
        }
        if (!node->param) {
          node->param = std::make_unique<Node>();
          node->param_name = name;
        }
        node = node->param.get();
      } else if (!seg.empty() && seg[0] == '*') {
        if (i + 1 != segs.size()) throw std::invalid_argument("'*' must end the path " + path);
        if (node->wildcard) throw std::invalid_argument("duplicate route " + path);
        node->wildcard_name = std::string(seg.substr(1));
        node->wildcard = std::move(route);
        return;
      } else {
        // Static text is stored as written but compared with decoded request segments, so register
        // "a b" and not "a%20b". An empty segment gets a child too, which keeps "/jobs/" apart
        // from "/jobs".
        auto& child = node->statics[std::string(seg)];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
      }
    }
    if (node->route) {
      throw std::invalid_argument(fmt::format("duplicate route {} {}", method, path));
    }
    node->route = std::move(route);
  }
};

// ---- RouteGroup

RouteGroup::RouteGroup(Router* router, std::string prefix, std::vector<HandlerFunc> guards)
    : router_(router), prefix_(std::move(prefix)), guards_(std::move(guards)) {}

RouteGroup& RouteGroup::Use(HandlerFunc guard) {
  // The router is itself a group, so a call through a RouteGroup reference to it must still
  // install a router-wide step.
  if (static_cast<RouteGroup*>(router_) == this) {
    router_->Use(std::move(guard));
  } else {
    guards_.push_back(std::move(guard));
  }
  return *this;
}

// Copies the guards collected so far, parent's first. A later Use() on the parent does not reach
// this group.
RouteGroup RouteGroup::Group(std::string_view prefix, std::vector<HandlerFunc> guards) {
  std::vector<HandlerFunc> all = guards_;
  for (auto& g : guards) all.push_back(std::move(g));
  return RouteGroup(router_, JoinPaths(prefix_, prefix), std::move(all));
}

void RouteGroup::GET(std::string_view path, HandlerFunc h, Runs runs) {
  Handle("GET", path, std::move(h), runs);
}
void RouteGroup::POST(std::string_view path, HandlerFunc h) { Handle("POST", path, std::move(h)); }
void RouteGroup::PUT(std::string_view path, HandlerFunc h) { Handle("PUT", path, std::move(h)); }
void RouteGroup::DELETE(std::string_view path, HandlerFunc h) {
  Handle("DELETE", path, std::move(h));
}
void RouteGroup::PATCH(std::string_view path, HandlerFunc h) {
  Handle("PATCH", path, std::move(h));
}
void RouteGroup::HEAD(std::string_view path, HandlerFunc h) { Handle("HEAD", path, std::move(h)); }

// Copying guards_ here is what fixes the guards of a route at registration.
void RouteGroup::Handle(std::string_view method, std::string_view path, HandlerFunc handler,
                        Runs runs) {
  std::vector<HandlerFunc> chain = guards_;
  chain.push_back(std::move(handler));
  Add(method, path, std::nullopt, std::move(chain), {}, runs);
}

void RouteGroup::HandleWithLimit(std::string_view method, std::string_view path,
                                 uint64_t body_limit, HandlerFunc handler, BodyAdmission admit) {
  std::vector<HandlerFunc> chain = guards_;
  chain.push_back(std::move(handler));
  Add(method, path, body_limit, std::move(chain), std::move(admit));
}

void RouteGroup::Add(std::string_view method, std::string_view path, std::optional<uint64_t> limit,
                     std::vector<HandlerFunc> chain, BodyAdmission admit, Runs runs) {
  auto route = std::make_unique<Route>();
  route->chain = std::move(chain);
  route->body_limit = limit;
  route->admit = std::move(admit);
  route->runs = runs;
  router_->impl_->Add(method, JoinPaths(prefix_, path), std::move(route));
}

// ---- Router

Router::Router() : RouteGroup(this, "/", {}), impl_(std::make_unique<Impl>()) {}
// Defined here because deleting Impl needs its complete type.
Router::~Router() = default;

// Steps are read at dispatch, so unlike guards they also apply to routes registered earlier.
Router& Router::Use(HandlerFunc step) {
  impl_->steps.push_back(std::move(step));
  return *this;
}

void Router::NoRoute(HandlerFunc handler) { impl_->no_route = std::move(handler); }

void Router::Static(std::string_view url_prefix, std::string dir) {
  Static(url_prefix, StaticFiles::Load(std::move(dir)));
}

// Both routes share the same files object through the captured pointer. They go straight into the
// tree without group guards; only router-wide steps run before them.
void Router::Static(std::string_view url_prefix, std::shared_ptr<StaticFiles> files) {
  std::string prefix = JoinPaths(prefix_, url_prefix);
  if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  HandlerFunc serve = [files = std::move(files)](Context& ctx) {
    files->Serve(ctx, ctx.Param("filepath"));
  };
  for (const char* method : {"GET", "HEAD"}) {
    impl_->Add(method, prefix + "/*filepath",
               std::make_unique<Route>(Route{{serve}, std::nullopt, {}, Runs::kInline}));
  }
}

// Builds the chain as router-wide steps followed by exactly one ending: the refusal, the route or
// the no-route handler.
void Router::Dispatch(Context& ctx) const {
  std::vector<const HandlerFunc*> chain;
  chain.reserve(impl_->steps.size() + 4);
  for (const auto& s : impl_->steps) chain.push_back(&s);
  Params params;
  // An oversized body is answered without a route lookup, so no guard or handler sees the
  // incomplete request.
  if (ctx.Request().body_too_large) {
    chain.push_back(&impl_->too_large);
  } else if (const Route* route = impl_->Match(ctx.Method(), ctx.Path(), params)) {
    ctx.SetParams(std::move(params));
    for (const auto& h : route->chain) chain.push_back(&h);
  } else {
    chain.push_back(&impl_->no_route);
  }
  ctx.SetChain(std::move(chain));
  ctx.Next();
}

std::optional<uint64_t> Router::BodyLimit(std::string_view method, std::string_view path,
                                          const HeaderList& headers) const {
  return Traits(method, path, headers).body_limit;
}

// The matched parameters are dropped here; Dispatch matches again and keeps them.
Router::RouteTraits Router::Traits(std::string_view method, std::string_view path,
                                   const HeaderList& headers) const {
  Params params;
  const Route* route = impl_->Match(method, path, params);
  if (!route) return {};
  RouteTraits traits{.body_limit = std::nullopt, .runs = route->runs};
  // A refused admission leaves the limit empty but keeps the route's choice of thread.
  if (!route->admit || route->admit(headers)) traits.body_limit = route->body_limit;
  return traits;
}

std::vector<Router::RouteInfo> Router::Routes() const { return impl_->listed; }

// Checks the text of the path first, then where it really leads on disk. The result is the
// resolved path, not the requested one.
std::optional<std::string> ResolveStaticPath(const std::string& dir, std::string_view rel) {
  // A NUL would cut the path short at c_str().
  if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  if (!rel.empty() && rel[0] == '/') rel.remove_prefix(1);
  if (rel.empty() || rel.back() == '/') return std::nullopt;  // a directory
  const std::string rooted = "/" + std::string(rel);
  // Only one leading slash was removed, so "//x" still has an empty segment and is refused.
  for (std::string_view seg : SplitPath(rooted)) {
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
  }
  char root_buf[PATH_MAX];
  // The directory is resolved too, since it may be a symlink itself and the prefix comparison
  // needs both sides in real form.
  if (::realpath(dir.c_str(), root_buf) == nullptr) return std::nullopt;
  std::string root(root_buf);
  std::string full = root + "/" + std::string(rel);
  char real_buf[PATH_MAX];
  if (::realpath(full.c_str(), real_buf) == nullptr) return std::nullopt;
  std::string real(real_buf);
  // The added slash keeps "/srv/www2/a" from passing as inside "/srv/www". A root of "/" already
  // ends in one.
  std::string inside = root == "/" ? root : root + "/";
  if (real.compare(0, inside.size(), inside) != 0) return std::nullopt;
  struct stat st {};
  // Directories, devices and pipes are refused; only regular files pass.
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return real;
}

}  // namespace ferrix::http
