#include "workspace/host/retirement/project_mutation.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <cctype>

#include "platform/json.hpp"
#include "platform/net/extract.hpp"
#include "workspace/core/operations.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/retirement/project_retirement.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace net = platform::net;
using Shape = platform::json::ObjectReader::Shape;

platform::Result<ProjectMutation> tag_invoke(platform::json::decode_tag<ProjectMutation>, json::value const& value) {
  ProjectMutation out;
  platform::json::ObjectReader reader(value, "ProjectMutation", Shape::object_or_array);
  reader.required("projectId", out.project_id)
      .required("gateId", out.gate_id)
      .required("acquire", out.acquire)
      .optional("verify", out.verify);
  return reader.finish(std::move(out));
}

bool is_gate_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool const hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

namespace {

std::optional<protocol::WorkspaceApiError> refusal(std::string_view code) { return protocol::error_for_code(code); }

bool held_by(core::Engine const& engine, std::string const& project_id, std::string const& gate_id) {
  auto found = engine.mutating.find(project_id);
  return found != engine.mutating.end() && found->second == gate_id;
}

}  // namespace

asio::awaitable<std::optional<protocol::WorkspaceApiError>> apply_project_mutation(std::shared_ptr<HostState> host,
                                                                                    ProjectMutation mutation) {
  auto const& project_id = mutation.project_id;
  auto const& gate_id = mutation.gate_id;
  // 2.
  if (!is_gate_id(gate_id) || project_id.empty()) co_return refusal("invalid_request");
  // 3.
  auto failed = co_await refresh_catalog(part_of<HostCore>(*host), true);
  if (failed) co_return failed;
  // 4. Until step 8 the project's engine is held.
  auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(project_id);
  auto& engine = access.engine();
  auto& queue = access.state()->operations;
  if (mutation.verify) {
    // 5. Reads only.
    if (!mutation.acquire || !held_by(engine, project_id, gate_id)) co_return refusal(core::kProjectMutatingCode);
    auto coordination =
        part_of<HostCore>(*host).operations->coordination({project_id}, {core::ResourceClaim::all()}, std::nullopt);
    if (auto record = engine.find_workspace(project_id)) {
      bool const stopped = std::all_of(record->resources.begin(), record->resources.end(), [](auto const& resource) {
        return resource.phase == protocol::ResourcePhase::stopped;
      });
      if (!stopped) co_return refusal("project_cleanup_unconfirmed");
    }
    if (!engine.node_executions.empty()) co_return refusal("project_cleanup_unconfirmed");
    auto const& view = coordination.coordination;
    if (!view.active_operations.empty() || !view.unknown_operations.empty()) {
      co_return refusal("project_cleanup_unconfirmed");
    }
    auto state = access.state();
    auto pending = co_await state->pending_lock.lock();
    if (!state->pending_requests.empty()) co_return refusal("project_cleanup_unconfirmed");
  } else if (!mutation.acquire) {
    // 6. Someone else's hold, or none, stays as it is.
    if (held_by(engine, project_id, gate_id)) {
      engine.mutating.erase(project_id);
      queue.desktop_hold = 0;
    }
  } else {
    // 7.
    auto held = engine.mutating.find(project_id);
    if (held != engine.mutating.end() && held->second != gate_id) co_return refusal(core::kProjectMutatingCode);
    if (!engine.catalog_entry(project_id)) co_return refusal(core::kProjectNotFoundCode);
    engine.mutating.insert_or_assign(project_id, gate_id);
    queue.desktop_hold = 1;
  }
  // 8.
  access.release();
  // 9.
  if (!mutation.acquire) ProjectRetirement::sweep(host, part_of<HostCore>(*host).operations->executor());
  co_return std::nullopt;
}

namespace {

asio::awaitable<net::Response> handle_mutation(std::shared_ptr<HostState> host, net::Request& request) {
  // 1.
  auto body = co_await net::json_body<ProjectMutation>(request);
  if (!body) co_return net::rejection(body.error());
  auto refused = co_await apply_project_mutation(host, std::move(*body));
  if (refused) co_return net::json_response(refused->status, protocol::error_body(*refused));
  // 10.
  co_return net::json_response(200, json::value(json::object{{"ok", true}}));
}

}  // namespace

std::vector<RouteHandler> project_mutation_route_handlers(std::shared_ptr<HostState> const& host) {
  std::weak_ptr<HostState> const weak = host;
  return {{"POST", "/api/v1/desktop/projects/mutation", with_host(weak, handle_mutation)}};
}

}  // namespace workspace::host
