#include "workspace/host/clients/views.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include <algorithm>
#include <limits>
#include <utility>

#include "module_transport/main_bridge.hpp"
#include "platform/race.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/clients/clients_host.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

protocol::WorkspaceApiError with_status(std::string_view code, unsigned status) {
  return protocol::WorkspaceApiError{status, std::string(code), std::nullopt};
}

std::uint64_t next_revision(std::uint64_t revision) {
  return revision == std::numeric_limits<std::uint64_t>::max() ? revision : revision + 1;
}

}  // namespace

bool is_release_op(std::string_view op) { return op == "desktop.release" || op == "tool.auth.release"; }

asio::awaitable<ApiResult<json::value>> request_main_view(ClientsHost& host, json::array args, std::string client_token,
                                                          std::string op, std::optional<core::CancellationToken> cancel) {
  // 1.
  bool const release = is_release_op(op);
  // 2. Members in byte order of their names.
  json::object body;
  body["args"] = std::move(args);
  body["clientToken"] = std::move(client_token);
  body["op"] = std::move(op);
  module_transport::MainRequest request;
  request.method = "POST";
  request.path = release ? "/view/releases" : "/view/commands";
  request.body = json::value(std::move(body));
  request.timeout = release ? host.view_timings.release_timeout : host.view_timings.command_timeout;
  request.response_limit = release ? kReleaseAnswerLimit : kCommandAnswerLimit;
  request.clock = host.clock;
  // 3.
  auto const bridge = release ? host.release_bridge : host.main_bridge;
  if (!bridge) co_return std::unexpected(protocol::error_for_code(kMainViewRequestFailed));
  if (cancel && cancel->is_cancelled()) co_return std::unexpected(protocol::error_for_code("request_cancelled"));
  std::optional<platform::Result<module_transport::MainReply>> raced;
  if (cancel) {
    // The caller went away: its wait, and the arguments it holds, end now.
    auto asking = platform::result_into(bridge->request_json(std::move(request)), raced);
    auto cancelled = cancel->cancelled();
    auto const won = co_await platform::race(std::move(asking), std::move(cancelled));
    if (won != 0 || !raced) co_return std::unexpected(protocol::error_for_code("request_cancelled"));
  } else {
    raced.emplace(co_await bridge->request_json(std::move(request)));
  }
  auto& reply = *raced;
  // 4.
  if (!reply || module_transport::is_main_unavailable(*reply)) {
    co_return std::unexpected(protocol::error_for_code(kMainViewRequestFailed));
  }
  // 5.
  if (reply->status >= 200 && reply->status <= 299) co_return std::move(reply->value);
  // 6.
  if (auto const* object = reply->value.if_object()) {
    if (auto const* code = object->if_contains("error"); code != nullptr && code->is_string()) {
      co_return std::unexpected(protocol::error_for_code(std::string_view(code->get_string())));
    }
  }
  co_return std::unexpected(protocol::error_for_code(kMainViewRequestFailed));
}

platform::Result<std::string> read_workspace_client_header(platform::net::Request const& request) {
  auto value = request.headers().find("x-workspace-client");
  bool valid = value && !value->empty() && value->size() <= 256;
  if (valid) {
    valid = std::all_of(value->begin(), value->end(), [](char c) {
      auto const byte = static_cast<unsigned char>(c);
      return byte >= 0x21 && byte <= 0x7E;
    });
  }
  if (!valid) return platform::fail("workspace_client_required", 400);
  return std::string(*value);
}

asio::awaitable<std::optional<protocol::WorkspaceApiError>> check_view_command_target(
    ClientsHost& host, std::string client_token, std::string view_id, protocol::RuntimeIdentity identity) {
  // 1.
  auto const registry = host.workspaces;
  if (!registry || !registry->catalog().entry(identity.project_id)) {
    co_return protocol::error_for_code("project_not_found");
  }
  // 2-3 under the project's workspace access, given back before the view lookup.
  auto access = co_await registry->workspace_for_project(identity.project_id);
  // Either change flag: a project flagged mutating or held by the desktop.
  if (access.state()->is_mutating()) co_return with_status("project_mutating", 409);
  auto const& engine = access.engine();
  bool live = false;
  // A daemon that is stopping drives no runtime any more.
  if (engine.node_available && !engine.stopping) {
    auto const key = protocol::execution_scope_key(identity);
    for (auto const* table : {&engine.runtimes, &engine.plugin_runtimes}) {
      auto found = table->find(key);
      if (found == table->end()) continue;
      auto const phase = found->second.phase;
      live = found->second.identity == identity &&
             (phase == protocol::ResourcePhase::starting || phase == protocol::ResourcePhase::ready);
      break;
    }
  }
  access.release();
  if (!live) co_return with_status("runtime_identity_mismatch", 400);
  // 4.
  auto view = host.desktop_clients.view_for_client(client_token, view_id);
  if (!view || !(view->identity == identity)) co_return with_status("view_not_owned", 400);
  co_return std::nullopt;
}

asio::awaitable<bool> view_is_attached(ClientsHost& host, ViewRecord view) {
  if (view.cancel->is_set()) co_return false;
  auto found = host.desktop_clients.view_by_id(view.view_id);
  if (!found) co_return false;
  if (found->client_token != view.client_token || !(found->identity == view.identity) || found->kind != view.kind) {
    co_return false;
  }
  auto refused = co_await check_view_command_target(host, view.client_token, view.view_id, view.identity);
  co_return !refused;
}

asio::awaitable<bool> view_is_current(ClientsHost& host, ViewRecord view, std::uint64_t expected_revision) {
  auto const attached = co_await view_is_attached(host, view);
  if (!attached) co_return false;
  auto found = host.desktop_clients.view_by_id(view.view_id);
  co_return found && found->revision == expected_revision;
}

asio::awaitable<ApiResult<std::uint64_t>> commit_view_bootstrap(ClientsHost& host, ViewRecord view,
                                                                json::value bootstrap) {
  // 1.
  auto const current = co_await view_is_current(host, view, view.revision);
  if (!current) co_return std::unexpected(with_status("view_state_changed", 409));
  // 2.
  json::array args{json::value(view.view_id), bootstrap};
  auto told = co_await request_main_view(host, std::move(args), view.client_token, "desktop.update");
  if (!told) co_return std::unexpected(std::move(told.error()));
  // 3.
  auto const still_current = co_await view_is_current(host, view, view.revision);
  if (still_current) {
    auto* record = host.desktop_clients.views().find(view.view_id);
    if (record == nullptr) co_return std::unexpected(with_status("view_not_found", 409));
    if (!(record->identity == view.identity) || record->revision != view.revision) {
      co_return std::unexpected(with_status("view_revision_conflict", 409));
    }
    record->bootstrap = std::move(bootstrap);
    record->revision = next_revision(record->revision);
    co_return record->revision;
  }
  // The view moved on while Main was told: Main gets the state the table holds.
  auto held = host.desktop_clients.view_by_id(view.view_id);
  if (held && held->client_token == view.client_token && held->identity == view.identity) {
    json::array again{json::value(view.view_id), held->bootstrap};
    (void)co_await request_main_view(host, std::move(again), view.client_token, "desktop.update");
  }
  co_return std::unexpected(with_status("view_state_changed", 409));
}

platform::Result<void> view_set_bootstrap(ClientsHost& host, std::string_view view_id, json::value bootstrap) {
  auto* record = host.desktop_clients.views().find(view_id);
  if (record == nullptr) return platform::fail("view_not_found", 409);
  record->bootstrap = std::move(bootstrap);
  record->revision = next_revision(record->revision);
  return {};
}

}  // namespace workspace::host
