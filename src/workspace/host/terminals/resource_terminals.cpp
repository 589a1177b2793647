#include "workspace/host/terminals/resource_terminals.hpp"

#include <boost/json/object.hpp>

#include "platform/json.hpp"
#include "platform/net/extract.hpp"
#include "platform/net/websocket.hpp"
#include "workspace/host/terminals/terminals_host.hpp"
#include "workspace/host/common/route_answers.hpp"
#include "workspace/host/terminals/terminal_routes.hpp"
#include "workspace/host/terminals/terminals.hpp"
#include "workspace/host/clients/views.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace net = platform::net;
using platform::Result;
using protocol::ResourceKind;
using protocol::WorkspaceApiError;
using Shape = platform::json::ObjectReader::Shape;

// The query record of the terminal routes (terminal_routes.cpp).
Result<TerminalCursorQuery> tag_invoke(net::query_tag<TerminalCursorQuery>, net::QueryReader& reader);

Result<ResourceKind> resource_kind_param(std::string_view text, std::string_view name) {
  if (auto kind = protocol::resource_kind_from_name(text)) return *kind;
  std::string names;
  for (auto kind : {ResourceKind::compiler, ResourceKind::simulator, ResourceKind::virtualDevice,
                    ResourceKind::language, ResourceKind::remoteDebug, ResourceKind::terminal,
                    ResourceKind::devToolsLocal, ResourceKind::devToolsRemote}) {
    names += (names.empty() ? "`" : ", `") + std::string(protocol::to_string(kind)) + "`";
  }
  return platform::fail("invalid_path", 400,
                        "Invalid URL: Cannot parse `" + std::string(name) + "` with value `" + std::string(text) +
                            "`: unknown variant, expected one of " + names);
}

asio::awaitable<std::optional<WorkspaceApiError>> check_resource_terminal(std::shared_ptr<TerminalsHost> host,
                                                                          std::string project_id, ResourceKind kind,
                                                                          std::string terminal_id) {
  // 1.
  if (kind != ResourceKind::terminal) co_return protocol::error_for_code("unsupported_resource_method");
  // 2. The access is given back at once.
  {
    auto access = co_await host->workspaces->workspace_for_project(project_id);
    auto record = access.engine().find_workspace(project_id);
    if (!record) co_return protocol::error_for_code(record.error().code);
  }
  // 3.
  auto view = terminal_view(*host, terminal_id);
  if (!view) co_return view.error();
  // 4. The answer does not say which project owns it.
  if (view->project_id != project_id) co_return protocol::error_for_code("owner_conflict");
  co_return std::nullopt;
}

namespace {

// ---- the command route's records ----

//! RuntimeCommandRequest: requestId (optional, unused here), method, payload.
struct ResourceCommand {
  std::optional<std::string> request_id;
  std::string method;
  json::value payload;
};

Result<ResourceCommand> tag_invoke(platform::json::decode_tag<ResourceCommand>, json::value const& value) {
  ResourceCommand out;
  platform::json::ObjectReader reader(value, "RuntimeCommandRequest");
  reader.optional("requestId", out.request_id).required("method", out.method).required("payload", out.payload);
  return reader.finish(std::move(out));
}

// The payload records as this route reads them: unknown members refused,
// an absent generation counts as 1.
struct ResourceInput {
  TerminalInput record;
};
struct ResourceResize {
  TerminalResize record;
};
struct ResourceStop {
  TerminalStop record;
};

Result<ResourceInput> tag_invoke(platform::json::decode_tag<ResourceInput>, json::value const& value) {
  ResourceInput out;
  platform::json::ObjectReader reader(value, "Input", Shape::object_or_array);
  reader.optional("generation", out.record.generation).required("data", out.record.data);
  return reader.finish(std::move(out));
}

Result<ResourceResize> tag_invoke(platform::json::decode_tag<ResourceResize>, json::value const& value) {
  ResourceResize out;
  platform::json::ObjectReader reader(value, "Resize", Shape::object_or_array);
  reader.optional("generation", out.record.generation)
      .required("rows", out.record.rows)
      .required("cols", out.record.cols);
  return reader.finish(std::move(out));
}

Result<ResourceStop> tag_invoke(platform::json::decode_tag<ResourceStop>, json::value const& value) {
  ResourceStop out;
  platform::json::ObjectReader reader(value, "Stop", Shape::object_or_array);
  reader.optional("generation", out.record.generation).required("requestId", out.record.request_id);
  return reader.finish(std::move(out));
}

//! The path's three parameters; the kind through the path extractor.
struct InstancePath {
  std::string project_id;
  ResourceKind kind = ResourceKind::terminal;
  std::string terminal_id;
};

Result<InstancePath> instance_path(net::Request const& request) {
  auto kind = resource_kind_param(request.path_param("resource_id").value_or(""));
  if (!kind) return std::unexpected(std::move(kind.error()));
  return InstancePath{std::string(request.path_param("project_id").value_or("")), *kind,
                      std::string(request.path_param("terminal_id").value_or(""))};
}

asio::awaitable<net::Response> handle_view(std::shared_ptr<TerminalsHost> host, net::Request& request) {
  auto path = instance_path(request);
  if (!path) co_return net::rejection(path.error());
  auto refused = co_await check_resource_terminal(host, path->project_id, path->kind, path->terminal_id);
  if (refused) co_return error_answer(*refused);
  // Looked up again: the terminal may have changed since the check.
  auto info = terminal_view(*host, path->terminal_id);
  if (!info) co_return error_answer(info.error());
  co_return net::json_response(200, json::value(core::terminal_view_object(*info)));
}

asio::awaitable<net::Response> handle_output(std::shared_ptr<TerminalsHost> host, net::Request& request) {
  auto path = instance_path(request);
  if (!path) co_return net::rejection(path.error());
  auto query = net::query<TerminalCursorQuery>(request);
  if (!query) co_return net::rejection(query.error());
  auto refused = co_await check_resource_terminal(host, path->project_id, path->kind, path->terminal_id);
  if (refused) co_return error_answer(*refused);
  auto page = terminal_output_page(*host, path->terminal_id, *query);
  if (!page) co_return error_answer(page.error());
  co_return net::json_response(200, json::value(std::move(*page)));
}

asio::awaitable<net::Response> handle_stream(std::shared_ptr<TerminalsHost> host, net::Request& request) {
  auto path = instance_path(request);
  if (!path) co_return net::rejection(path.error());
  auto query = net::query<TerminalCursorQuery>(request);
  if (!query) co_return net::rejection(query.error());
  // The layer's refusal of a request that is no upgrade comes first.
  if (auto refusal = net::check_websocket_upgrade(request)) co_return std::move(*refusal);
  auto refused = co_await check_resource_terminal(host, path->project_id, path->kind, path->terminal_id);
  if (refused) co_return error_answer(*refused);
  co_return accept_terminal_stream(host, path->terminal_id, *query, request);
}

asio::awaitable<net::Response> handle_command(std::shared_ptr<TerminalsHost> host, net::Request& request) {
  auto path = instance_path(request);
  if (!path) co_return net::rejection(path.error());
  auto body = co_await net::json_body<ResourceCommand>(request);
  if (!body) co_return net::rejection(body.error());
  auto refused = co_await check_resource_terminal(host, path->project_id, path->kind, path->terminal_id);
  if (refused) co_return error_answer(*refused);
  auto const invalid = protocol::error_for_code("invalid_request");
  if (body->method == "input") {
    auto input = platform::json::decode<ResourceInput>(body->payload);
    if (!input) co_return error_answer(invalid);
    auto written = co_await write_terminal_input(host, path->terminal_id, std::move(input->record));
    if (!written) co_return error_answer(written.error());
    co_return net::json_response(200, json::value(std::move(*written)));
  }
  if (body->method == "resize") {
    auto resize = platform::json::decode<ResourceResize>(body->payload);
    if (!resize) co_return error_answer(invalid);
    auto resized = resize_terminal(*host, path->terminal_id, resize->record);
    if (!resized) co_return error_answer(resized.error());
    co_return net::json_response(200, json::value(core::terminal_view_object(*resized)));
  }
  if (body->method == "stop") {
    auto stop = platform::json::decode<ResourceStop>(body->payload);
    if (!stop) co_return error_answer(invalid);
    auto stopped = co_await stop_terminal_route(host, path->terminal_id, request, std::move(stop->record));
    if (!stopped) co_return error_answer(stopped.error());
    co_return net::json_response(200, json::value(std::move(*stopped)));
  }
  co_return error_answer(protocol::error_for_code("unsupported_resource_method"));
}

// ---- the account auth command route ----

constexpr unsigned kRoleForbiddenStatus = 403;

asio::awaitable<net::Response> handle_auth_command(std::shared_ptr<TerminalsHost> host, net::Request& request) {
  // 1. The body is checked before the header.
  auto body = co_await net::json_body<ClientCommand>(request);
  if (!body) co_return net::rejection(body.error());
  // 2.
  auto token = read_workspace_client_header(request);
  if (!token) co_return error_answer(protocol::error_for_code(token.error().code));
  // 3-4. An unknown or closed token and a guest get one answer.
  auto client = host->desktop_clients.resolve_client(*token);
  if (!client || !client->is_owner() || client->closed) {
    co_return error_answer(WorkspaceApiError{kRoleForbiddenStatus, "workspace_client_role_forbidden", std::nullopt});
  }
  client.reset();
  // 5.
  if (!host->toolbar_auth) co_return error_answer(protocol::error_for_code("toolbar_auth_unavailable"));
  auto answer = co_await host->toolbar_auth(std::move(*token), std::move(body->op), std::move(body->args));
  if (!answer) co_return error_answer(answer.error());
  co_return net::json_response(200, *answer);
}

}  // namespace

Result<ClientCommand> tag_invoke(platform::json::decode_tag<ClientCommand>, json::value const& value) {
  ClientCommand out;
  platform::json::ObjectReader reader(value, "ClientCommand");
  reader.required("op", out.op).required("args", out.args);
  return reader.finish(std::move(out));
}

std::vector<RouteHandler> resource_terminal_route_handlers(std::shared_ptr<TerminalsHost> const& host) {
  std::weak_ptr<TerminalsHost> const weak = host;
  auto with = [weak](auto handle) { return host::with_host(weak, std::move(handle)); };
  return {
      {"GET", "/api/v1/projects/{project_id}/resources/{resource_id}/instances/{terminal_id}", with(handle_view)},
      {"GET", "/api/v1/projects/{project_id}/resources/{resource_id}/instances/{terminal_id}/output",
       with(handle_output)},
      {"GET", "/api/v1/projects/{project_id}/resources/{resource_id}/instances/{terminal_id}/stream",
       with(handle_stream)},
      {"POST", "/api/v1/projects/{project_id}/resources/{resource_id}/instances/{terminal_id}/commands",
       with(handle_command)},
      {"POST", "/api/v1/auth/commands", with(handle_auth_command)},
  };
}

}  // namespace workspace::host
