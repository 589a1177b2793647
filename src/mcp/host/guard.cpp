#include "mcp/host/guard.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "platform/crypto.hpp"

namespace mcp::host {

namespace net = platform::net;

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

//! The paths that take the bootstrap token and refuse any Origin.
bool is_control_path(std::string_view path) {
  return path.starts_with("/api/agent-scopes") || path == "/api/status" || path == "/api/transport/http" ||
         path == "/api/transport/control";
}

bool host_admitted(net::Request const& request, McpHostState const& state) {
  // Two Host fields would let a proxy and us disagree on which one counts.
  auto hosts = request.headers().find_all("host");
  if (hosts.size() != 1) return false;
  return is_visible_ascii(hosts.front()) && hosts.front() == state.authority;
}

bool bearer_admitted(net::Request const& request, McpHostState const& state) {
  auto values = request.headers().find_all("authorization");
  if (values.size() != 1 || !is_visible_ascii(values.front())) return false;
  std::string expected(kBearerPrefix);
  expected += state.token;
  return platform::crypto::constant_time_equal(values.front(), expected);
}

bool mcp_origin_admitted(net::Request const& request) {
  for (auto origin : request.headers().find_all("origin")) {
    // A value that is not text cannot name a web page's origin; it is let
    // through as no Origin at all.
    if (!is_visible_ascii(origin)) continue;
    if (origin != "http://127.0.0.1" && origin != "http://localhost") return false;
  }
  return true;
}

}  // namespace

bool is_visible_ascii(std::string_view text) {
  for (char c : text) {
    auto const byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

std::optional<unsigned> guard_refusal(net::Request const& request, McpHostState const& state) {
  if (!host_admitted(request, state)) return 400;
  auto const path = request.path();
  if (is_control_path(path)) {
    if (!bearer_admitted(request, state) || request.headers().contains("origin")) return 401;
    return std::nullopt;
  }
  if (path == "/mcp" && !mcp_origin_admitted(request)) return 403;
  return std::nullopt;
}

net::Layer mcp_request_guard(std::shared_ptr<McpHostState> state) {
  return [state = std::move(state)](net::Request& request, net::Next const& next) -> asio::awaitable<net::Response> {
    if (auto status = guard_refusal(request, *state)) co_return net::Response::empty(*status);
    co_return co_await next(request);
  };
}

net::Layer mcp_entry_middleware(std::shared_ptr<McpHostState> state) {
  return [state = std::move(state)](net::Request& request, net::Next const& next) -> asio::awaitable<net::Response> {
    // A session opened on a scope ends with it: its next request closes it.
    if (auto session_id = request.headers().find("mcp-session-id")) {
      std::string id(*session_id);
      auto const* binding = state->sessions.find(id);
      if (binding != nullptr && binding->guard && !binding->guard->is_live()) {
        co_await close_bound_session(state->sessions, std::move(id));
        co_return net::Response::empty(404);
      }
    }

    auto const query = request.query();
    if (query && !query->empty()) {
      constexpr std::string_view kPrefix = "agent_scope=";
      if (!query->starts_with(kPrefix)) co_return net::Response::empty(401);
      // Taken exactly as written: only the create answer's lower-case form
      // names a scope, the other UUID forms pass this check and are refused
      // by the lookup.
      auto const token = query->substr(kPrefix.size());
      if (!platform::crypto::parse_uuid_text(token)) co_return net::Response::empty(401);
      auto guard = state->scopes.acquire(token);
      if (!guard) co_return net::Response::empty(401);
      request.extensions().insert(std::move(*guard));
    }
    co_return co_await next(request);
  };
}

}  // namespace mcp::host
