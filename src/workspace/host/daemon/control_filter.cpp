#include "workspace/host/daemon/control_filter.hpp"

#include <boost/json/parse.hpp>

#include <string>
#include <string_view>

#include "platform/error_json.hpp"
#include "platform/net/extract.hpp"
#include "workspace/host/common/guard.hpp"
#include "workspace/host/common/route_answers.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace net = platform::net;

namespace {

bool is_stop_plan_operation(std::string_view body) {
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  if (ec || !value.is_object()) return false;
  auto const* kind = value.as_object().if_contains("kind");
  return kind != nullptr && kind->is_string() && kind->as_string() == "stop.plan";
}

}  // namespace

asio::awaitable<net::Response> filter_control_request(net::Request& request, net::Next const& next) {
  std::string_view const method = request.method();
  // HEAD reaches a GET route through the router, so the method is checked too.
  if ((method != "GET" && method != "POST") || !request.route_found() || !request.route_options().control) {
    co_return refusal_answer(403, "control_route_required");
  }
  if (method == "GET") co_return co_await next(request);

  auto const route_limit = request.body_limit();
  request.set_body_limit(kControlBodyLimit);
  auto body = co_await request.read_body();
  request.set_body_limit(route_limit);
  if (!body) co_return refusal_answer(413, "control_body_too_large");
  std::string buffered(*body);
  bool const starts_operation = request.route_options().kind == route_kind(RouteKind::start_operation);
  if (starts_operation && !is_stop_plan_operation(buffered)) {
    co_return refusal_answer(403, "control_operation_required");
  }
  request.set_body(std::move(buffered));
  co_return co_await next(request);
}

net::Router build_control_service(net::Router api_service) {
  api_service.layer([](net::Request& request, net::Next const& next) { return filter_control_request(request, next); });
  return api_service;
}

}  // namespace workspace::host
