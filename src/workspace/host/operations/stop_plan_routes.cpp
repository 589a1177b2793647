#include "workspace/host/operations/stop_plan_routes.hpp"

#include <boost/json/value_from.hpp>

#include <utility>
#include <variant>

#include "platform/json.hpp"
#include "platform/net/extract.hpp"
#include "workspace/core/engine.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/common/route_answers.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace net = platform::net;
namespace json = boost::json;

namespace {

std::unexpected<platform::Error> invalid() { return std::unexpected(core::core_error("invalid_request")); }

//! null gives no list; a list of texts gives the list.
platform::Result<std::optional<std::vector<std::string>>> resource_ids(json::value const& value) {
  if (value.is_null()) return std::optional<std::vector<std::string>>();
  auto const* list = value.if_array();
  if (list == nullptr) return invalid();
  std::vector<std::string> ids;
  for (auto const& item : *list) {
    if (!item.is_string()) return invalid();
    ids.emplace_back(item.get_string());
  }
  return std::optional<std::vector<std::string>>(std::move(ids));
}

}  // namespace

platform::Result<std::optional<std::vector<std::string>>> parse_stop_plan_value(json::value const& value) {
  if (auto const* object = value.if_object()) {
    for (auto const& member : *object) {
      if (member.key() != "resourceIds") return invalid();
    }
    auto const* ids = object->if_contains("resourceIds");
    if (ids == nullptr) return std::optional<std::vector<std::string>>();
    return resource_ids(*ids);
  }
  if (auto const* array = value.if_array(); array != nullptr && array->size() == 1) {
    return resource_ids(array->front());
  }
  return invalid();
}

platform::Result<std::optional<std::vector<std::string>>> parse_stop_plan_request(std::string_view body) {
  if (body.empty()) return std::optional<std::vector<std::string>>();
  auto value = platform::json::parse(body);
  if (!value) return invalid();
  return parse_stop_plan_value(*value);
}

namespace {

asio::awaitable<net::Response> handle_workspace_plan(std::shared_ptr<HostCore> host, net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  auto body = co_await request.read_body();
  if (!body) co_return net::rejection(net::detail::body_rejection(body.error()));
  auto requested = parse_stop_plan_request(*body);
  if (!requested) co_return error_answer(requested.error().code);
  auto registry = host->workspaces;
  auto access = co_await registry->workspace_for_project(std::move(id));
  auto plan = access.engine().create_stop_plan(access.project_id(), *requested);
  access.release();
  if (!plan) co_return error_answer(plan.error().code);
  co_return net::json_response(200, json::value_from(*plan));
}

asio::awaitable<net::Response> handle_batch_plan(std::shared_ptr<HostCore> host, net::Request& request) {
  auto body = co_await net::json_body<core::BatchStopRequest>(request);
  if (!body) co_return net::rejection(body.error());
  auto registry = host->workspaces;
  auto scope = co_await registry->exclusive_scope();
  auto batch = scope.engine().create_batch_stop_plan(body->project_ids);
  scope.release();
  if (!batch) co_return error_answer(batch.error().code);
  co_return net::json_response(200, json::value_from(*batch));
}

asio::awaitable<net::Response> handle_project_plan(std::shared_ptr<HostCore> host, net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  auto registry = host->workspaces;
  auto access = co_await registry->workspace_for_project(id);
  auto batch = access.engine().create_batch_stop_plan({id});
  access.release();
  if (!batch) co_return error_answer(batch.error().code);
  co_return net::json_response(200, json::value_from(*batch));
}

asio::awaitable<net::Response> handle_plan_result(std::shared_ptr<HostCore> host, net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  auto registry = host->workspaces;
  auto access = co_await registry->access_for_plan(id);
  platform::Result<core::StopResult> result;
  if (auto* project = std::get_if<0>(&access)) {
    result = project->engine().stop_plan_phase(id);
    project->release();
  } else {
    auto& scope = std::get<1>(access);
    result = scope.engine().stop_plan_phase(id);
    scope.release();
  }
  if (!result) co_return error_answer(result.error().code);
  co_return net::json_response(200, json::value_from(*result));
}

}  // namespace

std::vector<RouteHandler> stop_plan_route_handlers(std::shared_ptr<HostCore> const& host) {
  std::weak_ptr<HostCore> const weak = host;
  return {
      {"POST", "/api/v1/workspaces/{id}/stop-plan", with_host(weak, handle_workspace_plan)},
      {"POST", "/api/v1/stop-plan", with_host(weak, handle_batch_plan)},
      {"POST", "/api/v1/projects/{id}/stop-plan", with_host(weak, handle_project_plan)},
      {"GET", "/api/v1/stop-plans/{id}", with_host(weak, handle_plan_result)},
  };
}

}  // namespace workspace::host
