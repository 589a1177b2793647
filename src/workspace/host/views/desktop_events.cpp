#include "workspace/host/views/desktop_events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <utility>

#include "platform/json.hpp"
#include "platform/net/extract.hpp"
#include "workspace/core/toolbars.hpp"
#include "workspace/host/channels/channels.hpp"
#include "workspace/host/devtools/devtools_leases.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/devtools/devtools_host.hpp"
#include "workspace/host/channels/channels_host.hpp"
#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/clients/releases.hpp"
#include "workspace/host/toolbars/toolbar_auth.hpp"
#include "workspace/host/toolbars/toolbar_jobs.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace net = platform::net;

namespace {

json::value accepted() { return json::object{{"accepted", true}}; }

constexpr std::array<std::string_view, 4> kViewEvents{
    "WorkspaceDebugTargetsChanged", "WorkspaceDebugReconnecting", "WorkspaceDebugDisconnected",
    "WorkspaceDebugReconnectRequired"};

bool is_view_event(std::string_view event) {
  for (auto const candidate : kViewEvents) {
    if (candidate == event) return true;
  }
  return false;
}

//! The view `id` when it is bound to the client.
std::optional<ViewRecord> owned_view(HostState& host, MainEvent const& event) {
  auto view = part_of<ClientsHost>(host).desktop_clients.view_by_id(event.id);
  if (!view || view->client_token != event.client_token) return std::nullopt;
  return view;
}

//! Queues the event, unchanged, for its client (every target ends here).
ApiResult<json::value> queue_event(HostState& host, MainEvent event) {
  auto pushed = part_of<ClientsHost>(host).desktop_clients.push_client_event(event.client_token, event.target, event.id,
                                                                             event.event, std::move(event.data));
  if (!pushed) return api_refusal(400, pushed.error().code);
  return accepted();
}

//! The bootstrap after a debug-target change: an array replaces the
//! targets; an object may replace the targets and the current page.
json::value with_debug_targets(json::value const& bootstrap, json::value const& data) {
  json::object copy = bootstrap.is_object() ? bootstrap.get_object() : json::object{};
  if (data.is_array()) {
    copy["availableTargets"] = data;
  } else if (auto const* object = data.if_object()) {
    if (auto const* targets = object->if_contains("availableTargets")) copy["availableTargets"] = *targets;
  }
  if (auto const* object = data.if_object()) {
    if (auto const* page = object->if_contains("currentPageWebviewId")) copy["currentPageWebviewId"] = *page;
  }
  return copy;
}

asio::awaitable<ApiResult<json::value>> view_event(std::shared_ptr<HostState> host, MainEvent event) {
  auto view = owned_view(*host, event);
  if (!view) co_return api_refusal(404, "view_not_owned");
  auto refused =
      co_await check_view_command_target(part_of<ClientsHost>(*host), event.client_token, event.id, view->identity);
  if (refused) co_return api_refusal(refused->status, "view_binding_invalid");
  // Read again after the check's waits: the copy is of the bootstrap as
  // it is now. A view gone meanwhile stores nothing, and the event still goes.
  if (event.event == "WorkspaceDebugTargetsChanged") {
    if (auto now = part_of<ClientsHost>(*host).desktop_clients.view_by_id(event.id)) {
      (void)view_set_bootstrap(part_of<ClientsHost>(*host), event.id, with_debug_targets(now->bootstrap, event.data));
    }
  }
  co_return queue_event(*host, std::move(event));
}

//! Closes one view of the client and everything bound to it.
asio::awaitable<void> close_view(std::shared_ptr<HostState> host, ViewRecord view) {
  auto const& token = view.client_token;
  auto const& view_id = view.view_id;
  notify_view_closed(part_of<ClientsHost>(*host).desktop_clients, view);
  co_await toolbars::release_view(host, token, view_id);
  devtools::release_view_leases(*host, protocol::execution_scope_key(view.identity), view_id);
  (void)co_await part_of<ClientsHost>(*host).desktop_clients.detach_view(token, view_id);
  co_await release_view_guests(host, token, view_id);
}

asio::awaitable<ApiResult<json::value>> desktop_target_event(std::shared_ptr<HostState> host, MainEvent event) {
  if (event.event != "view.closed" && event.event != "lease.closed") {
    co_return api_refusal(403, "view_event_target_forbidden");
  }
  auto view = owned_view(*host, event);
  if (!view) co_return api_refusal(404, "view_not_owned");
  if (event.event == "view.closed") {
    co_await close_view(host, std::move(*view));
    co_return queue_event(*host, std::move(event));
  }
  auto const* data = event.data.if_object();
  auto const* lease = data != nullptr ? data->if_contains("leaseId") : nullptr;
  if (lease == nullptr || !lease->is_string()) co_return api_refusal(400, "invalid_devtools_lease");
  auto released =
      DevToolsLeases::release_view_lease(part_of<DevtoolsHost>(*host), protocol::execution_scope_key(view->identity),
                                         event.id, std::string(lease->get_string()));
  if (!released) co_return api_refusal(released.error().status, released.error().code);
  if (!*released) co_return api_refusal(404, "devtools_lease_not_found");
  co_return queue_event(*host, std::move(event));
}

ApiResult<json::value> channel_event(HostState& host, MainEvent event) {
  if (!part_of<ClientsHost>(host).desktop_clients.channel_binding_for_client(event.id, event.client_token)) {
    return api_refusal(403, "channel_not_owned");
  }
  if (event.event == "data") {
    if (!event.data.is_string() || event.data.get_string().size() > kChannelEventDataMax) {
      return api_refusal(400, "invalid_channel_event");
    }
    return queue_event(host, std::move(event));
  }
  if (event.event == "closed") {
    auto const* data = event.data.if_object();
    auto const* closed = data != nullptr ? data->if_contains("closed") : nullptr;
    if (closed == nullptr || !closed->is_bool() || !closed->get_bool()) {
      return api_refusal(400, "invalid_channel_event");
    }
    part_of<ClientsHost>(host).desktop_clients.unbind_channel(event.id, event.client_token);
    part_of<ChannelsHost>(host).channels.remove_channel(event.id);
    return queue_event(host, std::move(event));
  }
  return api_refusal(400, "invalid_channel_event");
}

asio::awaitable<net::Response> handle_desktop_event_route(std::shared_ptr<HostState> host, net::Request& request) {
  auto body = co_await net::json_body<MainEvent>(request);
  if (!body) co_return net::rejection(body.error());
  auto answer = co_await handle_desktop_event(std::move(host), std::move(*body));
  if (!answer) co_return net::json_response(answer.error().status, protocol::error_body(answer.error()));
  co_return net::json_response(200, std::move(*answer));
}

//! The fan-out as a detached task: nothing waits for its report.
asio::awaitable<void> run_fan_out(std::weak_ptr<HostState> weak, AuthFanOut change) {
  // co_spawn starts inline on the state thread: yield once, so the request
  // queues its event and answers before any view is told.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  auto host = weak.lock();
  if (!host) co_return;
  auto report = co_await fan_out_auth_state(std::move(host), std::move(change));
  (void)report;
}

}  // namespace

platform::Result<MainEvent> tag_invoke(platform::json::decode_tag<MainEvent>, json::value const& value) {
  MainEvent out;
  platform::json::ObjectReader reader(value, "MainEvent");
  reader.required("clientToken", out.client_token)
      .required("target", out.target)
      .required("id", out.id)
      .required("event", out.event)
      .optional("data", out.data);
  return reader.finish(std::move(out));
}

asio::awaitable<ApiResult<json::value>> handle_desktop_event(std::shared_ptr<HostState> host, MainEvent event) {
  if (event.target.size() > kMaxEventTarget || event.id.size() > kMaxEventId || event.event.size() > kMaxEventName) {
    co_return api_refusal(400, "invalid_view_event");
  }
  auto client = part_of<ClientsHost>(*host).desktop_clients.resolve_client(event.client_token);
  if (!client) co_return api_refusal(404, "workspace_client_not_registered");
  bool const owner = client->is_owner();
  client.reset();
  if (event.target == "channel") co_return channel_event(*host, std::move(event));
  bool const known = event.target == "projectAuth" || event.target == "view" || event.target == "desktop";
  if (!known || !owner) co_return api_refusal(403, "view_event_target_forbidden");
  if (event.target == "projectAuth") {
    auto change = accept_auth_event(*host, event.client_token, event.id, event.event, event.data);
    if (!change) co_return api_refusal(change.error().status, "project_auth_event_rejected");
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, run_fan_out(host, std::move(*change)), asio::detached);
    co_return queue_event(*host, std::move(event));
  }
  if (event.target == "view") {
    if (!is_view_event(event.event)) co_return api_refusal(403, "view_event_target_forbidden");
    auto answer = co_await view_event(std::move(host), std::move(event));
    co_return answer;
  }
  auto answer = co_await desktop_target_event(std::move(host), std::move(event));
  co_return answer;
}

// ---- account authorisation -------------------------------------------------

platform::Result<AuthFanOut> accept_auth_event(HostState& host, std::string const& client_token,
                                               std::string const& session_id, std::string_view event,
                                               json::value const& data) {
  bool const known_state = data.is_string() && (data.get_string() == "authorized" || data.get_string() == "unauthorized");
  if (event != "cauth.onAuthStateChanged" || !known_state) return platform::fail("invalid_auth_event", 400);
  auto holder = toolbars::find_auth_session(host, session_id);
  if (!holder) return platform::fail("auth_session_not_found", 400);
  auto found = holder->auth_sessions.find(session_id);
  if (found == holder->auth_sessions.end() || found->second.client_token != client_token) {
    return platform::fail("auth_session_not_found", 400);
  }
  auto& session = found->second;
  if (!session.canonical_root) return platform::fail("auth_session_pending", 400);
  if (session.notification_counter < UINT64_MAX) ++session.notification_counter;
  AuthFanOut change{client_token, session_id, std::string(data.get_string()), session.project_id,
                    session.notification_counter, {}};
  for (auto const& [key, binding] : holder->auth_bindings) {
    if (key.first == client_token && binding->auth_bound && binding->session_id == session_id) {
      change.view_ids.push_back(key.second);
    }
  }
  return change;
}

asio::awaitable<AuthFanOutReport> fan_out_auth_state(std::shared_ptr<HostState> host, AuthFanOut change) {
  AuthFanOutReport report;
  auto const& token = change.client_token;
  for (auto const& view_id : change.view_ids) {
    auto holder = toolbars::find_auth_session(*host, change.session_id);
    if (!holder) continue;
    auto binding = holder->auth_bindings.find({token, view_id});
    if (binding == holder->auth_bindings.end() || !binding->second->auth_bound ||
        binding->second->session_id != change.session_id) {
      continue;
    }
    auto view = part_of<ClientsHost>(*host).desktop_clients.view_by_id(view_id);
    if (!view || view->client_token != token) continue;
    auto refused = co_await check_view_command_target(part_of<ClientsHost>(*host), token, view_id, view->identity);
    if (refused) continue;
    (void)send_view_toolbar_event(*host, token, view_id, "cauth.onAuthStateChanged",
                                  json::array{json::value(change.state)});
    report.told.push_back(view_id);
  }
  // The plugins and runtimes, once; it checks the session before each delivery.
  AuthStateChange told{token, change.session_id, change.project_id, change.state};
  co_await notify_auth_state(host, std::move(told));
  co_return report;
}

platform::Result<void> send_view_toolbar_event(HostState& host, std::string const& client_token,
                                               std::string const& view_id, std::string_view method, json::array args) {
  // The one payload of the toolbar's events.
  json::value payload = args.empty() ? json::value(nullptr) : std::move(args.front());
  auto sent =
      emit_toolbar_event(part_of<ClientsHost>(host).desktop_clients, client_token, view_id, method, std::move(payload));
  if (!sent) return platform::fail(sent.error().code, sent.error().status);
  return {};
}

std::vector<RouteHandler> desktop_event_route_handlers(std::shared_ptr<HostState> const& host) {
  std::weak_ptr<HostState> weak = host;
  return {{"POST", "/api/v1/desktop/events", with_host(weak, handle_desktop_event_route)}};
}

}  // namespace workspace::host
