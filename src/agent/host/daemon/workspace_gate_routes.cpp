#include "agent/host/daemon/workspace_gate_routes.hpp"

#include <boost/json/object.hpp>

#include <utility>

#include "agent/host/common/handler_helpers.hpp"
#include "platform/crypto.hpp"
#include "platform/net/extract.hpp"

namespace agent::host {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace net = platform::net;
using platform::Result;

Result<GateAcquireRequest> tag_invoke(platform::json::decode_tag<GateAcquireRequest>, bj::value const& value) {
  GateAcquireRequest request;
  platform::json::ObjectReader reader(value, "GateAcquireRequest");
  reader.required("gate_id", request.gate_id).required("workspace_ids", request.workspace_ids);
  return reader.finish(std::move(request));
}

Result<GateReleaseRequest> tag_invoke(platform::json::decode_tag<GateReleaseRequest>, bj::value const& value) {
  GateReleaseRequest request;
  platform::json::ObjectReader reader(value, "GateReleaseRequest");
  reader.required("gate_id", request.gate_id);
  return reader.finish(std::move(request));
}

std::optional<std::set<std::string>> validated_gate_workspaces(GateAcquireRequest const& request) {
  if (!platform::crypto::parse_uuid_text(request.gate_id)) return std::nullopt;
  auto const& ids = request.workspace_ids;
  if (ids.empty() || ids.size() > kGateWorkspaceLimit) return std::nullopt;
  for (auto const& id : ids) {
    if (id.empty() || id.size() > kGateWorkspaceIdBytes) return std::nullopt;
  }
  return std::set<std::string>(ids.begin(), ids.end());
}

std::optional<std::string_view> acquire_workspace_gate(GateState& gates, std::string const& gate_id,
                                                       std::set<std::string> const& workspaces) {
  auto& table = gates.workspace_gates;
  if (auto held = table.find(gate_id); held != table.end()) {
    if (held->second == workspaces) return std::nullopt;
    return gate_codes::kGateIdConflict;
  }
  if (table.size() >= kWorkspaceGateLimit) return gate_codes::kGateLimit;
  for (auto const& [id, held] : table) {
    // Both sets are sorted: one merge-like walk finds a shared member.
    auto a = held.begin();
    auto b = workspaces.begin();
    while (a != held.end() && b != workspaces.end()) {
      if (*a == *b) return gate_codes::kProjectGateBusy;
      if (*a < *b) {
        ++a;
      } else {
        ++b;
      }
    }
  }
  table.emplace(gate_id, workspaces);
  return std::nullopt;
}

namespace {

net::Response gate_refusal(std::string_view code) {
  GateErrorResponse refusal{std::string(code)};
  return net::json_response(409, bj::value(bj::object{{"error", refusal.error}}));
}

asio::awaitable<net::Response> acquire_gate_route(std::shared_ptr<AgentHostState> state, net::Request& request) {
  auto body = co_await read_json_body<GateAcquireRequest>(request);
  if (!body) co_return net::rejection(body.error());
  auto workspaces = validated_gate_workspaces(*body);
  if (!workspaces) co_return gate_refusal(gate_codes::kInvalidGate);
  {
    auto guard = co_await state->gate_state.mutex.lock();
    if (auto refusal = acquire_workspace_gate(state->gate_state, body->gate_id, *workspaces)) {
      co_return gate_refusal(*refusal);
    }
  }
  GateAcquireResponse answer{body->gate_id, true};
  co_return net::json_response(200, bj::value(bj::object{{"gate_id", answer.gate_id}, {"acquired", answer.acquired}}));
}

asio::awaitable<net::Response> release_gate_route(std::shared_ptr<AgentHostState> state, net::Request& request) {
  auto body = co_await read_json_body<GateReleaseRequest>(request);
  if (!body) co_return net::rejection(body.error());
  if (!platform::crypto::parse_uuid_text(body->gate_id)) co_return gate_refusal(gate_codes::kInvalidGate);
  {
    auto guard = co_await state->gate_state.mutex.lock();
    // Compared as sent: another spelling of the same UUID is another gate.
    state->gate_state.workspace_gates.erase(body->gate_id);
  }
  GateReleaseResponse answer;
  co_return net::json_response(200, bj::value(bj::object{{"released", answer.released}}));
}

}  // namespace

net::Handler acquire_workspace_gate_handler(std::shared_ptr<AgentHostState> state) {
  return [state = std::move(state)](net::Request& request) { return acquire_gate_route(state, request); };
}

net::Handler release_workspace_gate_handler(std::shared_ptr<AgentHostState> state) {
  return [state = std::move(state)](net::Request& request) { return release_gate_route(state, request); };
}

}  // namespace agent::host
