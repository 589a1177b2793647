#include "mcp/host/routes.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "mcp/host/agent_scope_requests.hpp"
#include "mcp/host/guard.hpp"
#include "mcp/host/main_transport.hpp"
#include "mcp/host/mcp_service.hpp"
#include "platform/log.hpp"
#include "platform/net/extract.hpp"
#include "platform/net/websocket.hpp"

namespace mcp::host {

namespace net = platform::net;
using net::Request;
using net::Response;
using StatePtr = std::shared_ptr<McpHostState>;

namespace {

//! Routes that read no body do not bound it here.
constexpr net::RouteOptions kUnbounded{.body_limit = std::numeric_limits<std::size_t>::max()};
constexpr net::RouteOptions kAgentScopeBody{.body_limit = kAgentScopeBodyLimit};

asio::awaitable<Response> get_health(Request&) {
  boost::json::object body;
  body["ok"] = true;
  co_return net::json_response(200, body);
}

asio::awaitable<Response> get_status(Request&, StatePtr state) {
  boost::json::object body;
  body["instanceId"] = state->instance_id;
  body["instance_id"] = state->instance_id;
  body["mainConnected"] = state->http_bridge.bridge->installed_generation() != 0;
  co_return net::json_response(200, body);
}

asio::awaitable<Response> create_agent_scope(Request& request, StatePtr state) {
  auto body = co_await net::json_body<AgentScopeRequest>(request);
  if (!body) co_return net::rejection(body.error());
  if (!is_valid(*body)) co_return Response::empty(400);
  GrantRequest grant{ScopeKey{body->ns, body->session_id, body->project_id}, body->run_id, body->lease_id};
  GrantAttempt result = co_await grant_agent_scope(state->scopes, state->sessions, std::move(grant));
  switch (result.kind) {
    case GrantAttempt::Kind::granted: {
      boost::json::object answer;
      answer["leaseId"] = body->lease_id;
      answer["url"] = "http://" + state->authority + "/mcp?agent_scope=" + result.token;
      co_return net::json_response(200, answer);
    }
    case GrantAttempt::Kind::conflict:
      co_return Response::empty(409);
    case GrantAttempt::Kind::capacity:
    case GrantAttempt::Kind::retry:  // never returned by grant_agent_scope
      break;
  }
  co_return Response::empty(429);
}

asio::awaitable<Response> renew_agent_scope(Request& request, StatePtr state) {
  auto body = co_await net::json_body<LeaseRequest>(request);
  if (!body) co_return net::rejection(body.error());
  if (!is_valid(*body)) co_return Response::empty(400);
  co_return Response::empty(state->scopes.renew(body->ns, body->lease_id) ? 200 : 404);
}

asio::awaitable<Response> release_agent_scope(Request& request, StatePtr state) {
  auto body = co_await net::json_body<LeaseRequest>(request);
  if (!body) co_return net::rejection(body.error());
  if (!is_valid(*body)) co_return Response::empty(400);
  auto closed = state->scopes.release(body->ns, body->lease_id);
  co_await close_scope_sessions(state->sessions, std::move(closed));
  co_return Response::empty(200);
}

asio::awaitable<Response> revoke_agent_scopes(Request& request, StatePtr state) {
  auto body = co_await net::json_body<RevokeRequest>(request);
  if (!body) co_return net::rejection(body.error());
  if (!is_valid(*body)) co_return Response::empty(400);
  std::optional<std::string_view> session_id;
  std::optional<std::string_view> project_id;
  if (body->session_id) session_id = *body->session_id;
  if (body->project_id) project_id = *body->project_id;
  auto closed = state->scopes.revoke(body->ns, session_id, project_id);
  co_await close_scope_sessions(state->sessions, std::move(closed));
  co_return Response::empty(200);
}

//! Binds a handler that also takes the state; the router keeps the copy.
template <class F>
net::Handler with_state(F handler, StatePtr state) {
  return [handler, state = std::move(state)](Request& request) { return handler(request, state); };
}

}  // namespace

std::shared_ptr<net::Router const> build_router(StatePtr state) {
  // "/mcp" gets its own layer, so it is built apart and merged in.
  auto service =
      McpService::create(state, bridge_main_link(state->http_bridge.bridge, state->control_bridge.bridge));
  net::Handler serve_mcp = [service](Request& request) { return service->handle(request); };
  net::Router mcp;
  constexpr std::array kMcpMethods{"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  for (auto const* method : kMcpMethods) mcp.route(method, "/mcp", serve_mcp, {.body_limit = kMcpBodyLimit});
  mcp.layer(mcp_entry_middleware(state));

  auto router = std::make_shared<net::Router>();
  router->merge(std::move(mcp));
  router->get("/health", get_health, kUnbounded);
  router->get("/api/status", with_state(get_status, state), kUnbounded);
  router->post("/api/agent-scopes", with_state(create_agent_scope, state), kAgentScopeBody);
  router->post("/api/agent-scopes/renew", with_state(renew_agent_scope, state), kAgentScopeBody);
  router->post("/api/agent-scopes/release", with_state(release_agent_scope, state), kAgentScopeBody);
  router->post("/api/agent-scopes/revoke", with_state(revoke_agent_scopes, state), kAgentScopeBody);
  // Main's requests on its connections' streams reach only the status,
  // without the guard (they do not come from the loopback listener).
  auto streams = std::make_shared<net::Router>();
  streams->get("/api/status", with_state(get_status, state), kUnbounded);
  std::shared_ptr<net::Router const> stream_router = std::move(streams);
  router->get("/api/transport/http", [state, stream_router](Request& r) {
    return open_main_transport(r, state, TransportKind::http, stream_router);
  }, kUnbounded);
  router->get("/api/transport/control", [state, stream_router](Request& r) {
    return open_main_transport(r, state, TransportKind::control, stream_router);
  }, kUnbounded);
  router->layer(mcp_request_guard(std::move(state)));
  return router;
}

}  // namespace mcp::host
