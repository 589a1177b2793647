// What happens when a desktop client is revoked or replaced, or one of its
// views goes away: channels, toolbar state, DevTools leases, guests, the view
// record and, for a view, its surface at Main, released in a fixed order.
// No step stops the procedure: each does what it can and the next one runs.
// Nothing here holds a lock across a call to Main or the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/core/toolbars.hpp"
#include "workspace/host/clients/desktop_clients.hpp"
#include "workspace/host/clients/views.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host {

struct HostState;

//! After a revocation or replacement: channels, then each view's toolbar
//! state and DevTools leases, then the toolbar state of each token (the
//! client's own first). Nothing goes to Main.
boost::asio::awaitable<void> release_detached_resources(std::shared_ptr<HostState> host,
                                                        DetachedClientResources resources);

//! Releases one view; true when Main confirmed the release of its surface
//! (or the release was to be skipped).
boost::asio::awaitable<bool> release_view(std::shared_ptr<HostState> host, ViewRecord view, bool skip_desktop_release);

//! Releases the toolbar state of each guest of the view and revokes it, then
//! removes the channels bound to the view and those its revoked guests held.
boost::asio::awaitable<void> release_view_guests(std::shared_ptr<HostState> host, std::string token,
                                                 std::string view_id);

//! Tells the view's window that its runtime is gone ("WorkspaceViewsDisconnected"
//! while the engine holds the identity in phase "unknown", else
//! "WorkspaceViewsClosed") and releases the view (`release_view`).
boost::asio::awaitable<void> close_runtime_view(std::shared_ptr<HostState> host, ViewRecord view,
                                                bool skip_desktop_release = false);

//! "WorkspaceViewsClosed" to the view's client, target "view" then "toolbar".
void notify_view_closed(DesktopClients& clients, ViewRecord const& view);
//! "WorkspaceViewsDisconnected" (target "view") then "WorkspaceViewsClosed"
//! (target "toolbar").
void notify_view_disconnected(DesktopClients& clients, ViewRecord const& view);

//! The operations on the per-project toolbar records.
namespace toolbars {

//! The toolbar record of every registered workspace state.
std::vector<std::shared_ptr<core::Toolbars>> list_all(HostState& host);
//! The project's record, its workspace state created when absent.
std::shared_ptr<core::Toolbars> for_project(HostState& host, std::string const& project_id);

//! Takes the view's auth binding (a bound one's session released at Main,
//! `release_view_auth`), its preview and its production jobs (cancelled,
//! their builds cancelled once).
boost::asio::awaitable<void> release_view(std::shared_ptr<HostState> host, std::string client_token,
                                          std::string view_id);
//! Takes the client's auth sessions, bindings, previews and production
//! jobs. Its account sessions are forgotten, not released at Main: a
//! revoked or replaced window leaves the user's login there.
boost::asio::awaitable<void> release_client(std::shared_ptr<HostState> host, std::string client_token);

//! The project record whose auth sessions hold `session_id`, if any.
std::shared_ptr<core::Toolbars> find_auth_session(HostState& host, std::string_view session_id);

//! Ends an auth session of `client_token`: its release is queued at Main,
//! the session and every bound binding carrying it leave the record, and
//! the project's releases are flushed. {"released": true} once Main
//! confirmed it; "main_view_request_failed" while it stays pending (later
//! flushes send it again; the session is gone either way);
//! "auth_session_not_found" for a session unknown or of another client.
boost::asio::awaitable<ApiResult<boost::json::value>> release_auth_session(std::shared_ptr<HostState> host,
                                                                          std::string client_token,
                                                                          std::string session_id);

//! Takes the binding of (client token, view id) out of every project's
//! record; for a bound one, its session is released as above (awaited, the
//! outcome dropped).
boost::asio::awaitable<void> release_view_auth(std::shared_ptr<HostState> host, std::string client_token,
                                               std::string view_id);

//! "production.cancel" [{"buildId": id}] for the job's runtime, 120 s, sent
//! once per job; every caller gets the one outcome (an error code or none).
boost::asio::awaitable<std::optional<std::string>> cancel_toolbar_build(std::shared_ptr<HostState> host,
                                                                        std::shared_ptr<core::ToolbarJob> job,
                                                                        std::string build_id);

//! Sends every pending release of the project to Main at once, each bounded
//! by the release time limit; a confirmed one ({"released": true}) leaves
//! the set. One flush per project at a time.
boost::asio::awaitable<void> flush_releases(std::shared_ptr<HostState> host, std::shared_ptr<core::Toolbars> record);

//! Everything the toolbars hold for a runtime that ended, in order: the auth
//! sessions of its views, the stop of a fingerprint running for its scope,
//! its preview record, the jobs of the identity in every project (token
//! cancelled, build cancelled once under the job's build-id lock, their
//! previews dropped), and last its views, closed (`close_runtime_view`).
//! Every step's failure is dropped.
boost::asio::awaitable<void> release_runtime_sessions(std::shared_ptr<HostState> host,
                                                      protocol::RuntimeIdentity identity,
                                                      bool skip_desktop_release = false);

}  // namespace toolbars

namespace devtools {

//! Takes the leases of the scope owned by the view out of the project's
//! table and closes them.
std::size_t release_view_leases(HostState& host, std::string const& scope_key, std::string const& view_id);

}  // namespace devtools

}  // namespace workspace::host
