#include "workspace/host/common/workspace_routes.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>
#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "module_transport/catalog.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/net/extract.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/common/catalog.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/common/route_answers.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace net = platform::net;
namespace json = boost::json;

namespace {

struct OpenWorkspace {
  std::string project_id;
};

platform::Result<OpenWorkspace> tag_invoke(platform::json::decode_tag<OpenWorkspace>, json::value const& value) {
  OpenWorkspace out;
  platform::json::ObjectReader reader(value, "OpenWorkspace", platform::json::ObjectReader::Shape::object_or_array);
  reader.required("projectId", out.project_id);
  return reader.finish(std::move(out));
}

std::int64_t now_ms() {
  auto const since = std::chrono::system_clock::now().time_since_epoch();
  auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

asio::awaitable<net::Response> handle_status(std::shared_ptr<HostState> host) {
  json::array names;
  for (auto name : capabilities(*host)) names.emplace_back(name);
  json::object body;
  body["instanceId"] = host->fixed.instance_id;
  body["protocolVersion"] = 1;
  body["capabilities"] = std::move(names);
  co_return net::json_response(200, json::value(std::move(body)));
}

asio::awaitable<net::Response> handle_list(std::shared_ptr<HostState> host) {
  auto registry = host->workspaces;
  json::array out;
  for (auto const& id : registry->project_ids()) {
    auto access = co_await registry->workspace_for_project(id);
    auto records = access.engine().list_workspaces();
    access.release();
    for (auto& record : records) out.push_back(json::value_from(build_workspace_snapshot(*host, std::move(record))));
  }
  co_return net::json_response(200, json::value(std::move(out)));
}

asio::awaitable<net::Response> handle_open(std::shared_ptr<HostState> host, net::Request& request) {
  auto body = co_await net::json_body<OpenWorkspace>(request);
  if (!body) co_return net::rejection(body.error());
  auto refreshed = co_await reload_catalog(*host);
  if (refreshed) co_return net::json_response(refreshed->status, protocol::error_body(*refreshed));
  auto registry = host->workspaces;
  auto access = co_await registry->workspace_for_project(body->project_id);
  auto opened = core::ensure_project_workspace(access, platform::crypto::uuid_v4);
  // The scope goes back before the answer is written.
  access.release();
  if (!opened) co_return error_answer(opened.error().code);
  co_return net::json_response(200, json::value_from(build_workspace_snapshot(*host, std::move(*opened))));
}

asio::awaitable<net::Response> handle_snapshot(std::shared_ptr<HostState> host, net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  auto registry = host->workspaces;
  auto access = co_await registry->workspace_for_project(std::move(id));
  auto found = access.engine().find_workspace(access.project_id());
  access.release();
  if (!found) co_return error_answer(found.error().code);
  co_return net::json_response(200, json::value_from(build_workspace_snapshot(*host, std::move(*found))));
}

asio::awaitable<net::Response> handle_node_ready_route(std::shared_ptr<HostState> host) {
  return handle_node_ready(std::move(host));
}

}  // namespace

protocol::Snapshot build_workspace_snapshot(HostCore const& host, protocol::Snapshot record) {
  record.compiler_log = core::compiler_log_state(host.fixed.compiler_log, *host.workspaces, record.project_id);
  return record;
}

asio::awaitable<net::Response> handle_node_ready(std::shared_ptr<HostState> host) {
  // 1. The runtime's transport must be there and still open.
  auto const& node = host->node_http_slot;
  bool const connected = node.client.has_value() && !node.client->is_closed();
  if (!connected) co_return error_answer("transport_unavailable");
  // 2. The commit of the scope carries the flag into the catalog and every
  // workspace engine.
  auto registry = host->workspaces;
  {
    auto scope = co_await registry->exclusive_scope();
    scope.engine().node_available = true;
  }
  // 3.
  registry->change_notifier()->notify_all();
  json::object body;
  body["ready"] = true;
  co_return net::json_response(200, json::value(std::move(body)));
}

std::vector<std::string_view> capabilities(HostCore const& host) {
  std::vector<std::string_view> names = {"workspace.open", "workspace.snapshot",  "workspace.events", "files.read",
                                         "git.read",       "git.index",           "files.search",     "terminal.pty",
                                         "stop.execute",   "operation.admission", "operation.queue"};
  if (host.fixed.lease_source) names.push_back("workspace.agent_leases");
  // The runtime's availability is the engine's `node_available`, which the
  // catalog carries: set by the child's ready call, cleared by its loss.
  if (!host.workspaces || !host.workspaces->catalog().node_available) return names;
  names.push_back("runtime.compile");
  if (host.fixed.plugin_assets_present) {
    names.push_back("workspace.plugins");
    names.push_back("runtime.plugins");
  }
  if (host.fixed.runtime_debug) names.push_back("runtime.debug");
  return names;
}

namespace {

using RefreshOutcome = std::optional<protocol::WorkspaceApiError>;

asio::awaitable<platform::Result<std::vector<Project>>> fetch_catalog(HostCore& host) {
  if (host.fixed.catalog_source->kind == Source::Kind::main) {
    auto fetched = co_await module_transport::fetch_catalog_via_main(*host.main_bridge, std::chrono::seconds(3));
    if (!fetched) {
      bool const malformed = fetched.error().kind == module_transport::CatalogFetchErrorKind::invalid_catalog;
      co_return platform::fail(malformed ? "invalid_catalog" : "catalog_unavailable", 400);
    }
    std::vector<Project> projects;
    for (auto& entry : fetched->workspaces) {
      projects.push_back(Project{std::move(entry.project_id), std::move(entry.name), std::move(entry.cwd)});
    }
    co_return projects;
  }
  auto loaded = co_await load_catalog(host.fixed.catalog_source, {});
  co_return loaded;
}

}  // namespace

asio::awaitable<RefreshOutcome> refresh_catalog(HostCore& host, bool force) {
  // 1.
  if (!force && now_ms() - host.last_catalog_refresh_ms < 2000) co_return std::nullopt;
  // 2-3. One refresh at a time; one that finished meanwhile serves this one.
  auto refresh_guard = co_await host.catalog_refresh_lock.lock();
  if (!force && now_ms() - host.last_catalog_refresh_ms < 2000) co_return std::nullopt;
  // 4.
  if (!host.fixed.catalog_source) {
    host.last_catalog_refresh_ms = now_ms();
    co_return std::nullopt;
  }
  auto fetched = co_await fetch_catalog(host);
  if (!fetched) co_return protocol::error_for_code(fetched.error().code);
  // 5-6.
  std::vector<core::Project> entries;
  entries.reserve(fetched->size());
  for (auto& project : *fetched) {
    entries.push_back(core::Project{std::move(project.project_id), std::move(project.name), std::move(project.root)});
  }
  auto checked = core::validate_catalog(entries);
  if (!checked) co_return protocol::error_for_code(checked.error().code);
  std::vector<core::Project> sorted;
  sorted.reserve(checked->size());
  for (auto& [id, project] : *checked) sorted.push_back(std::move(project));
  // 7-9.
  co_await host.workspaces->swap_catalog(std::move(sorted));
  // 10.
  host.last_catalog_refresh_ms = now_ms();
  co_return std::nullopt;
}

asio::awaitable<std::optional<protocol::WorkspaceApiError>> reload_catalog(HostCore& host) {
  return refresh_catalog(host, true);
}

asio::awaitable<std::optional<protocol::WorkspaceApiError>> ensure_catalog_fresh(HostCore& host) {
  return refresh_catalog(host, false);
}

asio::awaitable<net::Response> host_stopping_answer() { co_return error_answer("host_stopping"); }

std::vector<RouteHandler> workspace_route_handlers(std::shared_ptr<HostState> const& host) {
  std::weak_ptr<HostState> const weak = host;
  auto with_host = [weak](auto handle) { return host::with_host(weak, std::move(handle)); };
  return {
      {"GET", "/api/v1/status",
       with_host([](std::shared_ptr<HostState> h, net::Request&) { return handle_status(h); })},
      {"GET", "/api/v1/workspaces",
       with_host([](std::shared_ptr<HostState> h, net::Request&) { return handle_list(h); })},
      {"POST", "/api/v1/workspaces", with_host(handle_open)},
      {"GET", "/api/v1/workspaces/{id}/snapshot", with_host(handle_snapshot)},
      {"GET", "/api/v1/node/ready",
       with_host([](std::shared_ptr<HostState> h, net::Request&) { return handle_node_ready_route(h); })},
  };
}

}  // namespace workspace::host
