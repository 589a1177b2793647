#include "agent/host/common/routes.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/error_json.hpp"
#include "platform/net/extract.hpp"

namespace agent::host {

namespace net = platform::net;
namespace asio = boost::asio;

namespace {

constexpr std::array<RouteRow, 62> kApiRoutes{{
    {"GET", "/api/status", "handle_status"},
    {"POST", "/api/providers/detect", "handle_detect_providers"},
    {"POST", "/api/internal/questions", "ask_question"},
    {"GET", "/api/sessions/{session}/async-questions/{run}/{item}", "handle_get_async_question"},
    {"POST", "/api/sessions/{session}/async-questions/{run}/{item}", "answer_async_question"},
    {"POST", "/api/runs/{id}/questions/{request_id}", "answer_native_question"},
    {"GET", "/api/workspaces", "handle_list_workspaces"},
    {"POST", "/api/workspaces/{id}/cleanup/resolve", "handle_resolve_workspace_cleanup"},
    {"POST", "/api/sessions/{id}/cleanup/resolve", "handle_resolve_session_cleanup"},
    {"POST", "/api/workspaces/{workspace_id}/sessions/remove", "handle_remove_workspace_sessions"},
    {"GET", "/api/providers/{provider}/models", "load_model_catalog"},
    {"POST", "/api/providers/{provider}/test", "handle_test_provider"},
    {"GET", "/api/search", "handle_search"},
    {"POST", "/api/search/rebuild", "handle_rebuild_search"},
    {"GET", "/api/storage/stats", "handle_storage_stats"},
    {"POST", "/api/dev/history-fixture", "handle_dev_history_fixture"},
    {"GET", "/api/sessions/{id}/turns", "handle_list_turns"},
    {"GET", "/api/sessions/{id}/turns/{turn}", "handle_get_turn"},
    {"GET", "/api/sessions/{id}/messages/{message}/content", "handle_get_message_content"},
    {"POST", "/api/sessions/{id}/branches", "handle_create_branch"},
    {"POST", "/api/dev/recovery-sessions", "handle_dev_recovery_sessions"},
    {"POST", "/api/dev/sessions/{id}/simulate-missing", "handle_dev_simulate_missing"},
    {"GET", "/api/archived-sessions", "handle_list_archived_sessions"},
    {"POST", "/api/archived-sessions/remove-group", "handle_remove_archived_group"},
    {"POST", "/api/sessions/{id}/archive", "handle_archive_session"},
    {"POST", "/api/sessions/{id}/restore", "handle_restore_session"},
    {"POST", "/api/sessions/{id}/remove", "handle_remove_session"},
    {"POST", "/api/workspace-gates/acquire", "handle_acquire_workspace_gate"},
    {"POST", "/api/workspace-gates/release", "handle_release_workspace_gate"},
    {"GET", "/api/sessions", "handle_list_sessions"},
    {"POST", "/api/sessions", "handle_create_session"},
    {"GET", "/api/sessions/{id}", "handle_get_session"},
    {"GET", "/api/sessions/{id}/events", "handle_session_events"},
    {"GET", "/api/sessions/{id}/history", "handle_session_history"},
    {"GET", "/api/sessions/{id}/git", "handle_session_git"},
    {"GET", "/api/sessions/{id}/image", "handle_session_image"},
    {"POST", "/api/sessions/{id}/attachments", "handle_upload_attachment"},
    {"POST", "/api/sessions/{id}/references", "handle_add_reference"},
    {"GET", "/api/sessions/{id}/attachments/{attachment}", "handle_get_attachment"},
    {"POST", "/api/sessions/{id}/runs", "handle_start_run"},
    {"GET", "/api/sessions/{id}/queue", "handle_list_queue"},
    {"POST", "/api/sessions/{id}/queue", "handle_enqueue_input"},
    {"POST", "/api/sessions/{id}/queue/resume", "handle_resume_queue"},
    {"POST", "/api/sessions/{id}/queue/{item}/hold", "handle_hold_queue_item"},
    {"POST", "/api/sessions/{id}/queue/{item}/steer", "handle_steer_queue_item"},
    {"POST", "/api/sessions/{id}/queue/{item}/edit", "handle_edit_queue_item"},
    {"POST", "/api/sessions/{id}/queue/{item}/remove", "handle_remove_queue_item"},
    {"POST", "/api/sessions/{id}/workspace", "handle_bind_workspace"},
    {"POST", "/api/sessions/{id}/provider", "handle_switch_provider"},
    {"POST", "/api/sessions/{id}/model", "handle_switch_model"},
    {"POST", "/api/sessions/{id}/reasoning-effort", "handle_set_reasoning_effort"},
    {"POST", "/api/sessions/{id}/permissions", "handle_set_permissions"},
    {"POST", "/api/sessions/{id}/continue", "handle_continue_session"},
    {"GET", "/api/sessions/{id}/commands", "handle_session_commands"},
    {"GET", "/api/providers/{provider}/commands", "handle_provider_commands"},
    {"GET", "/api/runs/{id}/input", "handle_get_run_input"},
    {"GET", "/api/runs/{id}", "handle_get_run"},
    {"GET", "/api/runs/{id}/events", "handle_run_events"},
    {"POST", "/api/runs/{id}/cancel", "handle_cancel_run"},
    {"POST", "/api/runs/{id}/steer", "handle_steer_run"},
    {"POST", "/api/runs/{id}/approvals/{request_id}", "answer_approval"},
    {"POST", "/api/runs/{id}/permission", "handle_switch_run_permission"},
}};

constexpr RouteRow kTransportRoute{"GET", "/api/transport/http", "handle_transport_http"};
//! The transport route's class in its `RouteOptions`: Main's route, which
//! judges Origin itself after its bearer check.
constexpr std::uint8_t kMainTransportKind = 1;

constexpr std::array<RouteRow, 5> kDeveloperRoutes{{
    {"GET", "/", "handle_dev_page"},
    {"GET", "/app.js", "handle_dev_app_js"},
    {"GET", "/style.css", "handle_dev_style_css"},
    {"GET", "/history.css", "handle_dev_history_css"},
    {"POST", "/dev/connect", "handle_dev_connect"},
}};

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob: https: http:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

//! Visible ASCII as HTTP header values allow it: tab and 0x20..0x7E.
bool is_visible_text(std::string_view value) {
  for (char c : value) {
    auto const byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

asio::awaitable<net::Response> not_implemented(net::Request&) { co_return api_error(501, "not_implemented"); }

asio::awaitable<net::Response> guard(std::shared_ptr<AgentHostState const> state, net::Request& request,
                                     net::Next const& next) {
  // Two Host fields would let a proxy and this daemon read different ones.
  if (request.headers().find_all("host").size() > 1) co_return api_error(400, "invalid_host");
  if (auto refusal = check_host_origin(request, state->listen_address, state->endpoint)) {
    co_return api_error(403, *refusal);
  }
  auto response = co_await next(request);
  set_security_headers(response);
  co_return response;
}

//! The guard's headers without its Host and Origin refusals.
asio::awaitable<net::Response> headers_only(net::Request& request, net::Next const& next) {
  auto response = co_await next(request);
  set_security_headers(response);
  co_return response;
}

asio::awaitable<net::Response> bearer_then(std::shared_ptr<AgentHostState const> state, net::Handler const& handler,
                                           net::Request& request) {
  if (!bearer_matches(request, state->config.token)) co_return api_error(401, "unauthorized");
  co_return co_await handler(request);
}

//! The developer API routes exist either way but answer 404 "not_found"
//! while the developer UI is off.
asio::awaitable<net::Response> dev_only(std::shared_ptr<AgentHostState const> state, net::Handler const& handler,
                                        net::Request& request) {
  if (!state->config.dev_ui) co_return api_error(404, "not_found");
  co_return co_await handler(request);
}

asio::awaitable<net::Response> place_tunnel(std::shared_ptr<net::Router const> tunnel, net::Request& request,
                                            net::Next const& next) {
  request.extensions().insert(TunnelRouter{std::move(tunnel)});
  co_return co_await next(request);
}

net::Handler handler_for(RouteRow const& row, HandlerTable const& handlers) {
  auto found = handlers.find(row.handler);
  if (found != handlers.end()) return found->second;
  return not_implemented;
}

}  // namespace

std::span<RouteRow const> api_routes() { return kApiRoutes; }
RouteRow transport_route() { return kTransportRoute; }
std::span<RouteRow const> developer_routes() { return kDeveloperRoutes; }

net::Response api_error(unsigned status, std::string_view code) {
  return net::json_response(status, platform::agent_error_body(code));
}

std::optional<std::string_view> check_host_origin(net::Request const& request, std::string_view listen_address,
                                                  std::string_view endpoint) {
  auto const host = request.headers().find("host");
  if (!host || !is_visible_text(*host) || *host != listen_address) return "invalid_host";
  if (auto const origin = request.headers().find("origin"); origin && *origin != endpoint) return "invalid_origin";
  if (auto const site = request.headers().find("sec-fetch-site"); site && *site != "same-origin" && *site != "none") {
    return "invalid_origin";
  }
  return std::nullopt;
}

void set_security_headers(net::Response& response) {
  response.headers.set("cache-control", "no-store");
  response.headers.set("x-content-type-options", "nosniff");
  response.headers.set("referrer-policy", "no-referrer");
  response.headers.set("content-security-policy", std::string(kContentSecurityPolicy));
}

bool bearer_matches(net::Request const& request, std::string_view token) {
  constexpr std::string_view kPrefix = "Bearer ";
  auto const header = request.headers().find("authorization");
  if (!header || !is_visible_text(*header) || !header->starts_with(kPrefix)) return false;
  auto const presented = header->substr(kPrefix.size());
  // Lengths may differ openly; equal lengths are compared over every byte.
  return presented.size() == token.size() && platform::crypto::constant_time_equal(presented, token);
}

net::Layer host_origin_guard(std::shared_ptr<AgentHostState const> state) {
  return [state = std::move(state)](net::Request& request, net::Next const& next) {
    return guard(state, request, next);
  };
}

net::Handler require_bearer(std::shared_ptr<AgentHostState const> state, net::Handler handler) {
  return [state = std::move(state), handler = std::move(handler)](net::Request& request) {
    return bearer_then(state, handler, request);
  };
}

namespace {

//! The API group; `listener_limit` puts the listener's body limit on every
//! route but the upload, which the tunnel's copy goes without (its bodies
//! then fall back to the main connection's limit).
net::Router api_group(std::shared_ptr<AgentHostState const> const& state, HandlerTable const& handlers,
                      bool listener_limit) {
  net::Router api;
  for (auto const& row : kApiRoutes) {
    auto handler = handler_for(row, handlers);
    if (row.pattern.starts_with("/api/dev/")) {
      handler = [state, inner = std::move(handler)](net::Request& request) { return dev_only(state, inner, request); };
    }
    bool const upload = row.method == "POST" && row.pattern == "/api/sessions/{id}/attachments";
    net::RouteOptions options;
    if (upload) options.body_limit = kAttachmentBodyLimit;
    else if (listener_limit) options.body_limit = kApiBodyLimit;
    // Main's question waits up to 300 s for the user; when Main gives up,
    // the question is retired at once instead of at the end of that wait.
    options.cancel_when_client_leaves = row.handler == "ask_question";
    api.route(row.method, row.pattern, require_bearer(state, std::move(handler)), options);
  }
  api.layer(host_origin_guard(state));
  return api;
}

}  // namespace

net::Router build_api_group(std::shared_ptr<AgentHostState const> state, HandlerTable const& handlers) {
  return api_group(state, handlers, false);
}

net::Router build_agent_router(std::shared_ptr<AgentHostState const> state, HandlerTable const& handlers) {
  net::Router transport;
  transport.route(kTransportRoute.method, kTransportRoute.pattern,
                  require_bearer(state, handler_for(kTransportRoute, handlers)),
                  net::RouteOptions{.body_limit = kApiBodyLimit, .kind = kMainTransportKind});

  net::Router listener;
  listener.merge(api_group(state, handlers, true));
  listener.merge(std::move(transport));

  // Every request that reaches the API group or the fallback carries the
  // tunnel router, so the transport route can serve Main's streams with it.
  auto tunnel = std::make_shared<net::Router const>(build_api_group(state, handlers));
  listener.layer([tunnel](net::Request& request, net::Next const& next) { return place_tunnel(tunnel, request, next); });

  if (state->config.dev_ui) {
    for (auto const& row : kDeveloperRoutes) {
      listener.route(row.method, row.pattern, handler_for(row, handlers), net::RouteOptions{kApiBodyLimit});
    }
  }
  // The transport route is Main's, not a browser's: it judges Origin itself
  // (any Origin is refused there) after its bearer check, so the outer guard
  // leaves it alone.
  listener.layer([guard = host_origin_guard(state)](net::Request& request, net::Next const& next) {
    if (request.route_options().kind == kMainTransportKind) {
      return headers_only(request, next);
    }
    return guard(request, next);
  });
  return listener;
}

}  // namespace agent::host
