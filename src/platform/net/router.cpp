#include "platform/net/router.hpp"

#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <span>

#include "platform/log.hpp"

namespace platform::net {

namespace {

// A bad route table is a programming error that shows at the first start of
// the daemon; no request can cause it, so it ends the process with a line
// that names the pattern instead of limping on with a route missing.
[[noreturn]] void route_table_fault(std::string_view pattern, std::string_view what) {
  log_fatal("Router", std::string("invalid route \"") + std::string(pattern) + "\": " + std::string(what));
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

asio::awaitable<Response> answer_not_found() { co_return Response::empty(404); }

asio::awaitable<Response> answer_method_not_allowed(std::string allow) {
  auto response = Response::empty(405);
  response.headers.set("allow", std::move(allow));
  co_return response;
}

asio::awaitable<Response> answer_bad_path_param(std::string name) {
  co_return Response::text(400, "Invalid URL: path parameter `" + name + "` is not valid percent-encoding");
}

//! Runs `layers` (innermost first) around `endpoint`: the last layer is
//! called with a `next` that runs the others.
asio::awaitable<Response> run_layers(std::span<std::shared_ptr<Layer const> const> layers, Handler const& endpoint,
                                     Request& request) {
  if (layers.empty()) co_return co_await endpoint(request);
  auto const inner = layers.first(layers.size() - 1);
  Next next = [inner, &endpoint](Request& r) { return run_layers(inner, endpoint, r); };
  co_return co_await (*layers.back())(request, next);
}

}  // namespace

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  std::string_view rest = path.empty() ? path : path.substr(1);
  for (;;) {
    auto const slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}


std::vector<Router::Segment> Router::parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') route_table_fault(pattern, "must start with \"/\"");
  std::vector<Segment> segments;
  auto const pieces = split_path(pattern);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto piece = pieces[i];
    if (piece.empty() || piece.front() != '{') {
      if (piece.find_first_of("{}") != std::string_view::npos) route_table_fault(pattern, "stray brace");
      segments.push_back({Segment::Kind::literal, std::string(piece)});
      continue;
    }
    if (piece.back() != '}') route_table_fault(pattern, "unclosed capture");
    auto name = piece.substr(1, piece.size() - 2);
    auto kind = Segment::Kind::param;
    if (!name.empty() && name.front() == '*') {
      if (i + 1 != pieces.size()) route_table_fault(pattern, "a rest capture must be the last segment");
      kind = Segment::Kind::rest;
      name.remove_prefix(1);
    }
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_name_char)) {
      route_table_fault(pattern, "capture names are letters, digits and \"_\"");
    }
    for (auto const& earlier : segments) {
      if (earlier.kind != Segment::Kind::literal && earlier.text == name) {
        route_table_fault(pattern, "capture name used twice");
      }
    }
    segments.push_back({kind, std::string(name)});
  }
  return segments;
}

bool Router::same_shape(std::vector<Segment> const& a, std::vector<Segment> const& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind) return false;
    if (a[i].kind == Segment::Kind::literal && a[i].text != b[i].text) return false;
  }
  return true;
}

Router::PathEntry* Router::find_shape(std::vector<Segment> const& segments) {
  for (auto& entry : paths_) {
    if (same_shape(entry.segments, segments)) return &entry;
  }
  return nullptr;
}

void Router::add_endpoint(std::string pattern, std::vector<Segment> segments, Endpoint endpoint) {
  if (endpoint.options.cancel_when_client_leaves) watches_clients_ = true;
  auto* entry = find_shape(segments);
  if (entry == nullptr) {
    paths_.push_back(PathEntry{std::move(pattern), std::move(segments), {}});
    paths_.back().endpoints.push_back(std::move(endpoint));
    return;
  }
  // One path shape is one path: its captures must agree in name, or a handler
  // would look for a parameter that another route of the same path calls differently.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].text != entry->segments[i].text) {
      route_table_fault(pattern, "conflicts with \"" + entry->pattern + "\" (capture names differ)");
    }
  }
  for (auto const& existing : entry->endpoints) {
    if (existing.method == endpoint.method) route_table_fault(pattern, "registered twice for " + endpoint.method);
  }
  entry->endpoints.push_back(std::move(endpoint));
}

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options) {
  if (method.empty()) route_table_fault(pattern, "empty method");
  if (!handler) route_table_fault(pattern, "empty handler");
  auto segments = parse_pattern(pattern);
  add_endpoint(std::string(pattern), std::move(segments),
               Endpoint{std::string(method), std::move(handler), options, {}});
  return *this;
}

Router& Router::get(std::string_view pattern, Handler handler, RouteOptions options) {
  return route("GET", pattern, std::move(handler), options);
}
Router& Router::post(std::string_view pattern, Handler handler, RouteOptions options) {
  return route("POST", pattern, std::move(handler), options);
}
Router& Router::put(std::string_view pattern, Handler handler, RouteOptions options) {
  return route("PUT", pattern, std::move(handler), options);
}
Router& Router::patch(std::string_view pattern, Handler handler, RouteOptions options) {
  return route("PATCH", pattern, std::move(handler), options);
}
Router& Router::del(std::string_view pattern, Handler handler, RouteOptions options) {
  return route("DELETE", pattern, std::move(handler), options);
}

Router& Router::body_limit(std::size_t bytes) {
  for (auto& entry : paths_) {
    for (auto& endpoint : entry.endpoints) endpoint.options.body_limit = bytes;
  }
  fallback_.options.body_limit = bytes;
  return *this;
}

Router& Router::layer(Layer layer) {
  auto shared = std::make_shared<Layer const>(std::move(layer));
  for (auto& entry : paths_) {
    for (auto& endpoint : entry.endpoints) endpoint.layers.push_back(shared);
  }
  fallback_.layers.push_back(std::move(shared));
  return *this;
}

Router& Router::merge(Router other) {
  for (auto& entry : other.paths_) {
    for (auto& endpoint : entry.endpoints) add_endpoint(entry.pattern, entry.segments, std::move(endpoint));
  }
  return *this;
}

bool Router::cancels_when_client_leaves(std::string_view method, std::string_view path) const {
  if (!watches_clients_) return false;
  auto const route = match(method, path);
  return route.kind == MatchKind::found && route.options.cancel_when_client_leaves;
}

std::vector<Router::RouteListing> Router::routes() const {
  std::vector<RouteListing> out;
  for (auto const& entry : paths_) {
    for (auto const& endpoint : entry.endpoints) out.push_back({endpoint.method, entry.pattern, endpoint.options});
  }
  return out;
}

RouteMatch Router::match(std::string_view method, std::string_view path) const {
  RouteMatch result;
  result.body_limit = fallback_.options.body_limit;
  result.options = fallback_.options;
  result.layer_count = fallback_.layers.size();
  if (path.empty() || path.front() != '/') return result;
  auto const pieces = split_path(path);

  // Find every pattern that matches and keep the most specific one.
  PathEntry const* best = nullptr;
  std::size_t best_index = 0;
  std::vector<std::pair<std::string, std::string>> best_params;
  for (std::size_t index = 0; index < paths_.size(); ++index) {
    auto const& entry = paths_[index];
    std::vector<std::pair<std::string, std::string>> params;
    bool matched = true;
    std::size_t i = 0;
    for (; i < entry.segments.size(); ++i) {
      auto const& segment = entry.segments[i];
      if (segment.kind == Segment::Kind::rest) {
        // The rest of the path from this segment on, slashes included.
        if (i >= pieces.size()) {
          matched = false;
          break;
        }
        auto const offset = static_cast<std::size_t>(pieces[i].data() - path.data());
        auto rest = path.substr(offset);
        if (rest.empty()) matched = false;
        else params.emplace_back(segment.text, std::string(rest));
        i = pieces.size();
        break;
      }
      if (i >= pieces.size()) {
        matched = false;
        break;
      }
      if (segment.kind == Segment::Kind::literal) {
        if (pieces[i] != segment.text) {
          matched = false;
          break;
        }
      } else if (pieces[i].empty()) {
        matched = false;
        break;
      } else {
        params.emplace_back(segment.text, std::string(pieces[i]));
      }
    }
    if (!matched || i != pieces.size()) continue;
    bool better = best == nullptr;
    if (!better) {
      // Compare segment by segment; the first difference decides.
      auto const& a = entry.segments;
      auto const& b = best->segments;
      for (std::size_t k = 0; k < std::min(a.size(), b.size()); ++k) {
        if (a[k].kind != b[k].kind) {
          better = a[k].kind > b[k].kind;
          break;
        }
      }
    }
    if (better) {
      best = &entry;
      best_index = index;
      best_params = std::move(params);
    }
  }
  if (best == nullptr) return result;

  result.pattern = best->pattern;
  result.params = std::move(best_params);
  result.path_index = best_index;
  auto const find_method = [&](std::string_view wanted) -> std::optional<std::size_t> {
    for (std::size_t k = 0; k < best->endpoints.size(); ++k) {
      if (best->endpoints[k].method == wanted) return k;
    }
    return std::nullopt;
  };
  auto endpoint = find_method(method);
  if (!endpoint && method == "HEAD") endpoint = find_method("GET");
  if (endpoint) {
    result.kind = MatchKind::found;
    result.endpoint_index = *endpoint;
  } else {
    // The 405 passes the layers of the path's first route, like its routes do.
    result.kind = MatchKind::method_not_allowed;
    result.endpoint_index = 0;
    bool const has_head = find_method("HEAD").has_value();
    for (auto const& e : best->endpoints) {
      if (!result.allow.empty()) result.allow += ", ";
      result.allow += e.method;
      if (e.method == "GET" && !has_head) result.allow += ", HEAD";
    }
  }
  auto const& chosen = best->endpoints[result.endpoint_index];
  result.body_limit = chosen.options.body_limit;
  // A 405 reads as its path's first route, as it passes that route's layers.
  result.options = chosen.options;
  result.layer_count = chosen.layers.size();
  return result;
}

asio::awaitable<Response> Router::dispatch(Request& request) const {
  auto route = match(request.method(), request.path());
  request.set_body_limit(route.body_limit);
  request.set_route_options(route.options, route.kind == MatchKind::found);

  std::span<LayerPtr const> layers = fallback_.layers;
  // The router's own answers; a route's handler is used in place, not copied.
  Handler answer;
  Handler const* endpoint = &answer;
  if (route.kind == MatchKind::not_found) {
    answer = [](Request&) { return answer_not_found(); };
  } else {
    auto const& chosen = paths_[route.path_index].endpoints[route.endpoint_index];
    layers = chosen.layers;
    // Captures are matched percent-encoded and handed over decoded; a 405
    // gets them too, so its layers see the path as its routes' layers do.
    std::vector<std::pair<std::string, std::string>> decoded;
    std::optional<std::string> bad_param;
    for (auto& [name, raw] : route.params) {
      auto pct = boost::urls::make_pct_string_view(raw);
      if (!pct) {
        bad_param = name;
        break;
      }
      decoded.emplace_back(name, pct->decode());
    }
    if (!bad_param) request.set_path_params(std::move(decoded));
    if (route.kind == MatchKind::method_not_allowed) {
      answer = [allow = route.allow](Request&) { return answer_method_not_allowed(allow); };
    } else if (bad_param) {
      answer = [name = *bad_param](Request&) { return answer_bad_path_param(name); };
    } else {
      endpoint = &chosen.handler;
    }
  }
  co_return co_await run_layers(layers, *endpoint, request);
}

}  // namespace platform::net
