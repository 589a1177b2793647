// What Main reports about the desktop side of one registered window: a view
// closed, a DevTools lease ended, a guest's channel delivered data or
// closed, a DevTools view's debug targets changed, the platform account's
// authorisation changed. POST "/api/v1/desktop/events" checks the event,
// applies its effect here and then queues it unchanged on the window's own
// event stream. Every effect is bounded to the client the body names.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "workspace/host/clients/views.hpp"
#include "workspace/host/common/workspace_routes.hpp"

namespace workspace::host {

struct HostState;

//! The body of a desktop event; an undeclared member is refused, an absent
//! "data" is null.
struct MainEvent {
  std::string client_token;
  std::string target;
  std::string id;
  std::string event;
  boost::json::value data;
};
platform::Result<MainEvent> tag_invoke(platform::json::decode_tag<MainEvent>, boost::json::value const& value);

//! The largest "data" text of a guest's channel event, in bytes.
inline constexpr std::size_t kChannelEventDataMax = 2'097'152;

//! Checks the event, applies its effect and queues it for the client:
//! {"accepted": true}, or the refusal with its status.
boost::asio::awaitable<ApiResult<boost::json::value>> handle_desktop_event(std::shared_ptr<HostState> host,
                                                                          MainEvent event);

// ---- account authorisation -------------------------------------------------

//! What an accepted authorisation change hands to its fan-out.
struct AuthFanOut {
  std::string client_token;
  std::string session_id;
  std::string state;
  std::string project_id;
  std::uint64_t counter = 0;
  //! The window's views bound to the session when the change arrived.
  std::vector<std::string> view_ids;
};

//! The request part of an authorisation change for an owner: the event and
//! its state, the session (it must be the client's and complete), the
//! counter raised by one, the bound views collected. Codes (all 400):
//! "invalid_auth_event", "auth_session_not_found", "auth_session_pending";
//! a refusal changes nothing.
platform::Result<AuthFanOut> accept_auth_event(HostState& host, std::string const& client_token,
                                               std::string const& session_id, std::string_view event,
                                               boost::json::value const& data);

//! What one fan-out did: the views that were told.
struct AuthFanOutReport {
  std::vector<std::string> told;
};

//! Tells each collected view that still qualifies (binding, view, runtime
//! re-checked just before) "WorkspaceToolbarEvent" {"args":[state],
//! "method":"cauth.onAuthStateChanged"}, then the project's plugins and
//! runtimes once (`notify_auth_state`, toolbar_auth.hpp, the same
//! notification a toolbar's "cauth.notifyPlugins" makes).
boost::asio::awaitable<AuthFanOutReport> fan_out_auth_state(std::shared_ptr<HostState> host, AuthFanOut change);

//! "WorkspaceToolbarEvent" {"args","method"} for the view, target "view"
//! then "toolbar"; the first refused push is reported.
platform::Result<void> send_view_toolbar_event(HostState& host, std::string const& client_token,
                                               std::string const& view_id, std::string_view method,
                                               boost::json::array args);

//! POST "/api/v1/desktop/events".
std::vector<RouteHandler> desktop_event_route_handlers(std::shared_ptr<HostState> const& host);

}  // namespace workspace::host
