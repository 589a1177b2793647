// The route table of a daemon: method + path patterns with `{param}` and
// `{*rest}` captures, a body limit per route, and layers (middleware) that
// wrap every route and the not-found and method-not-allowed answers. Build it
// once at start-up, then share it as `std::shared_ptr<const Router>`: serving
// never changes it, so one router can serve plain TCP, TLS and the streams of
// a multiplexed connection at the same time.
//
// Matching: a path is split at "/"; a literal segment matches itself, `{name}`
// matches exactly one non-empty segment and `{*name}` (last only) the
// non-empty rest of the path, slashes included. When several patterns match,
// the one whose first differing segment is more specific wins (literal over
// `{name}` over `{*name}`). The path decides first, the method second: a path
// with no route for the method is 405 with an `Allow` header, a path with no
// route at all is 404; both have empty bodies. GET routes also answer HEAD.
//
// Each route carries its `RouteOptions` (route_options.hpp); the router hands
// the matched route's options to the request. A 405 carries the options of
// its path's first route, a 404 the not-found answer's, whose caller is
// `RouteCaller::any`; `Request::route_found` tells both from a served route.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/request.hpp"
#include "platform/net/response.hpp"
#include "platform/net/route_options.hpp"

namespace platform::net {

namespace asio = boost::asio;

//! Produces the answer to a request. Stored in the router, which outlives
//! every request it serves, so a handler's captures stay valid while it runs.
using Handler = std::function<asio::awaitable<Response>(Request&)>;
//! The rest of the chain as a layer sees it.
using Next = Handler;
//! Middleware: may answer itself or call `next` (at most once) and change the
//! answer. `next` is valid until the layer's coroutine returns.
using Layer = std::function<asio::awaitable<Response>(Request&, Next const&)>;

enum class MatchKind {
  //! A route for the path and method (or GET for a HEAD request).
  found,
  //! Routes for the path, none for the method: 405.
  method_not_allowed,
  //! No route for the path: 404.
  not_found,
};

//! What the router decided for one method and path; pure, for tests and logs.
//! The pieces of a path at every "/", the leading one dropped: "/a/b/" gives
//! "a", "b", "". The router matches patterns against these pieces.
std::vector<std::string_view> split_path(std::string_view path);

struct RouteMatch {
  MatchKind kind = MatchKind::not_found;
  //! The matching pattern as registered; empty when not found.
  std::string pattern;
  //! Captures in pattern order, still percent-encoded.
  std::vector<std::pair<std::string, std::string>> params;
  //! Value of the Allow header for a 405 ("GET, HEAD, POST").
  std::string allow;
  //! Body limit that applies (the route's, or the not-found answer's).
  std::size_t body_limit = kDefaultBodyLimit;
  //! Options handed to the request: the route's when found, the path's
  //! first route's for a 405, the not-found answer's for a 404.
  RouteOptions options;
  //! How many layers wrap the answer.
  std::size_t layer_count = 0;
  //! Where the route sits in the table; internal to the router.
  std::size_t path_index = 0;
  std::size_t endpoint_index = 0;
};

class Router {
 public:
  //! Adds a route. A malformed pattern, or a second route for the same method
  //! and path shape, is a programming error that ends the process at start-up.
  Router& route(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& get(std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& post(std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& put(std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& patch(std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& del(std::string_view pattern, Handler handler, RouteOptions options = {});

  //! Sets the body limit of every route added so far and of the not-found answer.
  Router& body_limit(std::size_t bytes);

  //! Wraps every route added so far, and the not-found and 405 answers, in
  //! `layer`. Each later layer wraps the former, so it runs first.
  Router& layer(Layer layer);

  //! Takes over every route of `other`, each with its own limit and layers.
  //! This router keeps its not-found answer (and the layers around it).
  Router& merge(Router other);

  //! Decides what answers `method` on `path`, without running anything.
  RouteMatch match(std::string_view method, std::string_view path) const;

  //! Whether a request for `method` and `path` reaches a route whose handler
  //! is cancelled when its client leaves (`RouteOptions`); false at once when
  //! no route asks for it, so other routers pay nothing per request.
  bool cancels_when_client_leaves(std::string_view method, std::string_view path) const;

  //! Every route as registered (method, pattern, options), in table order;
  //! for tests that list a daemon's routes with their options.
  struct RouteListing {
    std::string method;
    std::string pattern;
    RouteOptions options;
  };
  std::vector<RouteListing> routes() const;

  //! Routes `request` (setting its path parameters, options and body limit) and runs
  //! the layers and the handler, or the not-found or 405 answer.
  asio::awaitable<Response> dispatch(Request& request) const;

 private:
  struct Segment {
    enum class Kind { rest, param, literal };
    Kind kind = Kind::literal;
    //! Literal text, or the parameter's name.
    std::string text;
  };
  using LayerPtr = std::shared_ptr<Layer const>;
  struct Endpoint {
    std::string method;
    Handler handler;
    RouteOptions options;
    //! Innermost first.
    std::vector<LayerPtr> layers;
  };
  struct PathEntry {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<Endpoint> endpoints;
  };
  struct Fallback {
    RouteOptions options{.caller = RouteCaller::any};
    std::vector<LayerPtr> layers;
  };

  static std::vector<Segment> parse_pattern(std::string_view pattern);
  static bool same_shape(std::vector<Segment> const& a, std::vector<Segment> const& b);
  PathEntry* find_shape(std::vector<Segment> const& segments);
  void add_endpoint(std::string pattern, std::vector<Segment> segments, Endpoint endpoint);

  std::vector<PathEntry> paths_;
  Fallback fallback_;
  //! Some route's handler is cancelled when its client leaves.
  bool watches_clients_ = false;
};

}  // namespace platform::net
