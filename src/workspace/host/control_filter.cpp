#include "workspace/host/control_filter.hpp"

#include <boost/json/parse.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "platform/error_json.hpp"
#include "platform/net/extract.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace net = platform::net;

namespace {

// The pieces after "/api/v1"; "*" is any piece, an empty one included.
struct ControlRoute {
  std::string_view method;
  std::vector<std::string_view> pieces;
};

std::vector<ControlRoute> const& control_routes() {
  static std::vector<ControlRoute> const routes = {
      {"GET", {"status"}},
      {"GET", {"operations", "*"}},
      {"GET", {"stop-plans", "*"}},
      {"GET", {"workspaces", "*", "snapshot"}},
      {"POST", {"operations"}},
      {"POST", {"stop-plan"}},
      {"POST", {"mcp", "cancel"}},
      {"POST", {"desktop", "clients"}},
      {"POST", {"operations", "*", "cancel"}},
      {"POST", {"workspaces", "*", "stop-plan"}},
      {"POST", {"projects", "*", "stop-plan"}},
      {"POST", {"desktop", "clients", "revoke"}},
  };
  return routes;
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    auto const slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      pieces.push_back(path.substr(start));
      return pieces;
    }
    pieces.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

net::Response refuse(unsigned status, std::string_view code) {
  return net::json_response(status, platform::workspace_error_body(code));
}

bool is_stop_plan_operation(std::string_view body) {
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  if (ec || !value.is_object()) return false;
  auto const* kind = value.as_object().if_contains("kind");
  return kind != nullptr && kind->is_string() && kind->as_string() == "stop.plan";
}

}  // namespace

bool is_control_route(std::string_view method, std::string_view path) {
  auto const pieces = split_path(path);
  if (pieces.size() < 3 || !pieces[0].empty() || pieces[1] != "api" || pieces[2] != "v1") return false;
  for (auto const& route : control_routes()) {
    if (route.method != method || route.pieces.size() != pieces.size() - 3) continue;
    bool matched = true;
    for (std::size_t i = 0; i < route.pieces.size() && matched; ++i) {
      matched = route.pieces[i] == "*" || route.pieces[i] == pieces[i + 3];
    }
    if (matched) return true;
  }
  return false;
}

asio::awaitable<net::Response> filter_control_request(net::Request& request, net::Next const& next) {
  std::string_view const method = request.method();
  if ((method != "GET" && method != "POST") || !is_control_route(method, request.path())) {
    co_return refuse(403, "control_route_required");
  }
  if (method == "GET") co_return co_await next(request);

  auto const route_limit = request.body_limit();
  request.set_body_limit(kControlBodyLimit);
  auto body = co_await request.read_body();
  request.set_body_limit(route_limit);
  if (!body) co_return refuse(413, "control_body_too_large");
  std::string buffered(*body);
  if (request.path() == "/api/v1/operations" && !is_stop_plan_operation(buffered)) {
    co_return refuse(403, "control_operation_required");
  }
  request.set_body(std::move(buffered));
  co_return co_await next(request);
}

net::Router build_control_service(net::Router api_service) {
  api_service.layer([](net::Request& request, net::Next const& next) { return filter_control_request(request, next); });
  return api_service;
}

}  // namespace workspace::host
